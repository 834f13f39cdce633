#!/usr/bin/env node
// Turns the built page folder into a C++ source holding the embedded asset
// table: one brotli stream per file (quality 11), the keys sorted by their
// bytes, and the SHA-256 hashes of the scripts. The output depends only on
// the folder's contents, so an unchanged page gives a byte-identical source.
//
//   node gen_assets.mjs <built page folder> <output .cpp>
//
// Refuses (exit status 1, one line on standard error) a key outside the key
// pattern, a source map, and an inline script, style or event handler in
// index.html: the page must be loadable under a strict script policy, and
// nothing of a development build may be shipped.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants as z } from 'node:zlib';

const KEY_PATTERN = /^\/index\.html$|^\/assets\/[A-Za-z0-9._-]+-[A-Za-z0-9_-]{8}\.[A-Za-z0-9]+$/;

function die(message) {
  process.stderr.write(`gen_assets: ${message}\n`);
  process.exit(1);
}

function walk(root, dir, out) {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    const st = statSync(full);
    if (st.isDirectory()) walk(root, full, out);
    else if (st.isFile()) out.push('/' + relative(root, full).split(sep).join('/'));
    else die(`not a regular file: ${full}`);
  }
  return out;
}

// Byte order of the UTF-8 form, the order the C++ look-up searches in.
function byteCompare(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function checkIndexHtml(html) {
  const scripts = html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi);
  for (const m of scripts) {
    if (!/\bsrc\s*=/i.test(m[1])) die('index.html holds an inline script');
    if (m[2].trim() !== '') die('index.html holds a script element with a body');
  }
  if (/<style\b/i.test(html)) die('index.html holds an inline style element');
  if (/<[^>]+\sstyle\s*=/i.test(html)) die('index.html holds an inline style attribute');
  if (/<[^>]+\son[a-z]+\s*=/i.test(html)) die('index.html holds an inline event handler');
  if (/javascript:/i.test(html)) die('index.html holds a javascript: address');
}

function compress(key, bytes) {
  const mode = key.endsWith('.woff2') || key.endsWith('.woff') ? z.BROTLI_MODE_FONT
    : /\.(html|js|css|svg|json|txt)$/.test(key) ? z.BROTLI_MODE_TEXT : z.BROTLI_MODE_GENERIC;
  return brotliCompressSync(bytes, {
    params: {
      [z.BROTLI_PARAM_QUALITY]: 11,
      [z.BROTLI_PARAM_LGWIN]: 22,
      [z.BROTLI_PARAM_MODE]: mode,
      [z.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function cppString(s) {
  let out = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    if (b === 0x22 || b === 0x5c) out += '\\' + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) out += String.fromCharCode(b);
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

function cppBytes(buf) {
  const lines = [];
  for (let i = 0; i < buf.length; i += 24) lines.push('    ' + Array.from(buf.subarray(i, i + 24)).join(',') + ',');
  return lines.join('\n');
}

const [, , distDir, outFile] = process.argv;
if (!distDir || !outFile) die('usage: gen_assets.mjs <built page folder> <output .cpp>');

const keys = walk(distDir, distDir, []).sort(byteCompare);
if (!keys.includes('/index.html')) die('the built page has no index.html');
for (const key of keys) {
  if (key.endsWith('.map')) die(`source map in the built page: ${key}`);
  if (!KEY_PATTERN.test(key)) die(`key outside the pattern: ${key}`);
}

const entries = keys.map((key) => {
  const plain = readFileSync(join(distDir, ...key.slice(1).split('/')));
  if (/\.(js|mjs|css)$/.test(key) && /[#@]\s*sourceMappingURL=/.test(plain.toString('latin1')))
    die(`source map reference in ${key}`);
  if (key === '/index.html') checkIndexHtml(plain.toString('utf8'));
  return { key, plain, stored: compress(key, plain) };
});

const hashes = entries
  .filter((e) => e.key.endsWith('.js'))
  .map((e) => `'sha256-${createHash('sha256').update(e.plain).digest('base64')}'`);

let src = '';
src += '// Generated from the built page by tools/page/gen_assets.mjs. Do not edit.\n';
src += '#include "assets/embedded.h"\n\nnamespace kv::assets {\nnamespace {\n\n';
entries.forEach((e, i) => {
  src += `// ${e.key.replace(/[^\x20-\x7e]/g, '?')}: ${e.plain.length} bytes, stored as ${e.stored.length}\n`;
  src += `const unsigned char kStored${i}[] = {\n${cppBytes(e.stored)}\n};\n\n`;
});
src += 'constexpr EmbeddedEntry kEntries[] = {\n';
entries.forEach((e, i) => {
  src += `    {${cppString(e.key)}, kStored${i}, sizeof(kStored${i}), ${e.plain.length}},\n`;
});
src += '};\n\n';
src += `constexpr std::string_view kScriptHashes[] = {\n`;
for (const h of hashes) src += `    ${cppString(h)},\n`;
if (hashes.length === 0) src += '    "",\n';
src += '};\n\n}  // namespace\n\n';
src += 'std::span<const EmbeddedEntry> embedded_entries() {\n    return kEntries;\n}\n\n';
src += `std::span<const std::string_view> embedded_script_hashes() {\n    return std::span<const std::string_view>(kScriptHashes, ${hashes.length});\n}\n\n`;
src += '}  // namespace kv::assets\n';

mkdirSync(dirname(outFile), { recursive: true });
let previous = null;
try { previous = readFileSync(outFile, 'utf8'); } catch { /* first run */ }
// An unchanged table keeps its file time, so nothing is recompiled.
if (previous !== src) {
  writeFileSync(outFile + '.tmp', src);
  renameSync(outFile + '.tmp', outFile);
}
