#!/usr/bin/env node
// Checks a built page folder: index.html with no inline script or style, one
// stylesheet, every asset under a hashed name, nothing inlined as a data URL,
// no source maps, and (for a production build) no test hook.
// Usage: node tools/check-dist.mjs [folder] [--test-build]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const args = process.argv.slice(2);
const testBuild = args.includes('--test-build');
const dist = args.find((a) => !a.startsWith('--')) ?? 'dist';
const problems = [];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path).split('\\').join('/')];
  });
}

const files = walk(dist).sort();
const HASHED = /^assets\/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.(js|css|woff2|png|svg)$/;

if (!files.includes('index.html')) problems.push('index.html missing');
for (const file of files) {
  if (file === 'index.html') continue;
  if (file.endsWith('.map')) problems.push(`source map ${file}`);
  else if (!HASHED.test(file)) problems.push(`not a hashed asset name: ${file}`);
}
const css = files.filter((f) => f.endsWith('.css'));
if (css.length !== 1) problems.push(`expected one stylesheet, found ${css.length}`);

if (files.includes('index.html')) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (!/\bsrc=/.test(m[1]) || m[2].trim() !== '') problems.push('inline script in index.html');
  }
  if (/<style\b/i.test(html)) problems.push('inline <style> in index.html');
  if (/\sstyle\s*=/i.test(html)) problems.push('style attribute in index.html');
  if (/data:/i.test(html)) problems.push('data URL in index.html');
  if (/sourceMappingURL/.test(html)) problems.push('source map reference in index.html');
}
for (const file of files.filter((f) => /\.(js|css)$/.test(f))) {
  const text = readFileSync(join(dist, file), 'utf8');
  if (/sourceMappingURL=/.test(text)) problems.push(`source map reference in ${file}`);
  if (file.endsWith('.css') && /url\(\s*["']?data:/i.test(text)) problems.push(`data URL in ${file}`);
  if (!testBuild && text.includes('__kestrovanTest')) problems.push(`test hook in ${file}`);
}

if (problems.length > 0) {
  console.error(`built page ${dist} is not fit to embed:\n  ${problems.join('\n  ')}`);
  process.exit(1);
}
console.log(`built page ${dist}: ${files.length} files fit to embed`);
