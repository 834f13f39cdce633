#!/usr/bin/env node
// Produces the page's generated assets before a build or a test run:
//  - JetBrains Mono (Regular, Medium, SemiBold, Bold) converted from Debian's
//    fonts-jetbrains-mono TTFs to woff2 with woff2_compress (package woff2);
//  - the two logo PNGs rasterised from our SVG drawings with rsvg-convert
//    (package librsvg2-bin).
// Output: src/assets/generated/ (ignored by git). A file is rewritten only when
// its source is newer, and always through a temporary name and a rename, so
// builds started at the same time in one tree never see a half-written file.
// Usage: node tools/build-assets.mjs [--force]
// KV_JETBRAINS_MONO_DIR overrides where the TTFs are looked for.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(web, 'src/assets/generated');
const force = process.argv.includes('--force');
const monoDir = process.env.KV_JETBRAINS_MONO_DIR ?? '/usr/share/fonts/truetype/jetbrains-mono';

export const MONO_FACES = ['Regular', 'Medium', 'SemiBold', 'Bold'];
export const LOGOS = [
  { svg: 'src/assets/logo/kestrovan-icon-small.svg', png: 'kestrovan-icon-64.png', size: 64 },
  { svg: 'src/assets/logo/kestrovan-icon.svg', png: 'kestrovan-icon-128.png', size: 128 },
];

function fail(message) {
  console.error(`build-assets: ${message}`);
  process.exit(1);
}

function upToDate(target, source) {
  return !force && existsSync(target) && statSync(target).mtimeMs >= statSync(source).mtimeMs;
}

function tool(name, pkg) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
  } catch {
    fail(`${name} not found: install the Debian package ${pkg} (scripts/setup.sh does)`);
  }
}

function place(tmpFile, target) {
  const staged = `${target}.${process.pid}.tmp`;
  copyFileSync(tmpFile, staged);
  renameSync(staged, target);
}

mkdirSync(join(out, 'fonts'), { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'kv-assets-'));
try {
  let made = 0;
  for (const face of MONO_FACES) {
    const ttf = join(monoDir, `JetBrainsMono-${face}.ttf`);
    const target = join(out, 'fonts', `JetBrainsMono-${face}.woff2`);
    if (!existsSync(ttf)) fail(`${ttf} missing: install the Debian package fonts-jetbrains-mono`);
    if (upToDate(target, ttf)) continue;
    tool('woff2_compress', 'woff2');
    const copy = join(work, `JetBrainsMono-${face}.ttf`);
    copyFileSync(ttf, copy);
    execFileSync('woff2_compress', [copy], { stdio: ['ignore', 'ignore', 'inherit'] });
    place(join(work, `JetBrainsMono-${face}.woff2`), target);
    made++;
  }
  for (const logo of LOGOS) {
    const svg = join(web, logo.svg);
    const target = join(out, logo.png);
    if (upToDate(target, svg)) continue;
    tool('rsvg-convert', 'librsvg2-bin');
    const png = join(work, logo.png);
    execFileSync('rsvg-convert', ['-w', String(logo.size), '-h', String(logo.size), '-f', 'png', '-o', png, svg], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    place(png, target);
    made++;
  }
  console.log(`build-assets: ${made} file(s) written, the rest up to date`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
