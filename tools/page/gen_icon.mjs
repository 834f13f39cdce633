#!/usr/bin/env node
// Turns a rasterised PNG of the application icon (8-bit RGBA, not
// interlaced, as rsvg-convert writes it) into a C++ source holding its raw
// RGBA pixels, rows top to bottom: the window's default icon.
//
//   node gen_icon.mjs <icon.png> <width> <height> <output .cpp>
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { inflateSync } from 'node:zlib';

function die(message) {
  process.stderr.write(`gen_icon: ${message}\n`);
  process.exit(1);
}

const [, , pngFile, w, h, outFile] = process.argv;
if (!outFile) die('usage: gen_icon.mjs <icon.png> <width> <height> <output .cpp>');
const png = readFileSync(pngFile);
if (png.subarray(0, 8).toString('hex') !== '89504e470d0a1a0a') die('not a PNG file');

let width = 0, height = 0;
const idat = [];
for (let off = 8; off < png.length;) {
  const len = png.readUInt32BE(off);
  const type = png.subarray(off + 4, off + 8).toString('latin1');
  const data = png.subarray(off + 8, off + 8 + len);
  if (type === 'IHDR') {
    width = data.readUInt32BE(0);
    height = data.readUInt32BE(4);
    const [depth, colour, , , interlace] = data.subarray(8, 13);
    if (depth !== 8 || colour !== 6 || interlace !== 0) die('expected 8-bit RGBA, not interlaced');
  } else if (type === 'IDAT') idat.push(data);
  off += 12 + len;
}
if (width !== Number(w) || height !== Number(h)) die(`expected ${w}x${h}, got ${width}x${height}`);

const raw = inflateSync(Buffer.concat(idat));
const stride = width * 4;
const out = Buffer.alloc(stride * height);
for (let y = 0; y < height; y++) {
  const filter = raw[y * (stride + 1)];
  const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
  for (let x = 0; x < stride; x++) {
    const a = x >= 4 ? out[y * stride + x - 4] : 0;
    const b = y > 0 ? out[(y - 1) * stride + x] : 0;
    const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
    let v = line[x];
    if (filter === 1) v += a;
    else if (filter === 2) v += b;
    else if (filter === 3) v += (a + b) >> 1;
    else if (filter === 4) {
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    } else if (filter !== 0) die(`unknown filter ${filter}`);
    out[y * stride + x] = v & 0xff;
  }
}

let src = '// Generated from data/icons/kestrovan.svg by tools/page/gen_icon.mjs. Do not edit.\n';
src += '#include "config/window_icon.h"\n\nnamespace kv {\nnamespace {\n\n';
src += `const unsigned char kIcon[${out.length}] = {\n`;
for (let i = 0; i < out.length; i += 32) src += '    ' + Array.from(out.subarray(i, i + 32)).join(',') + ',\n';
src += '};\n\n}  // namespace\n\n';
src += `std::span<const unsigned char> default_window_icon_rgba() {\n    return kIcon;\n}\n\n}  // namespace kv\n`;
mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(outFile + '.tmp', src);
renameSync(outFile + '.tmp', outFile);
