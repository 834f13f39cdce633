// Memory cards made of folders: real JPEG, HEIC (libheif's encoder), PNG and
// MOV files in DCIM folders with known dates, and files a transfer must leave
// alone. What a card holds is described by the returned manifest.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { deflateSync } from 'node:zlib';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

/** An RGB PNG of `width` × `height` with a pattern seeded by `seed`. */
export function pngImage(width, height, seed) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = (x * 255) / width + seed;
      row[2 + x * 3] = (y * 255) / height + seed * 3;
      row[3 + x * 3] = ((x ^ y) + seed * 7) & 0xff;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** A QuickTime movie's outer boxes around `size` bytes of media data. */
export function movFile(size) {
  const ftyp = Buffer.concat([
    Buffer.from([0, 0, 0, 20]),
    Buffer.from('ftypqt  ', 'latin1'),
    Buffer.from([0, 0, 0, 0]),
    Buffer.from('qt  ', 'latin1'),
  ]);
  const header = Buffer.alloc(8);
  header.writeUInt32BE(size + 8);
  header.write('mdat', 4, 'latin1');
  return Buffer.concat([ftyp, header, randomBytes(size)]);
}

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

export function sha256File(path) {
  return sha256(readFileSync(path));
}

/** Width and height of a JPEG from its first frame header. */
export function jpegSize(bytes) {
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < bytes.length) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    const len = bytes.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  return null;
}

/** The UTC year/month folder of a date. */
export function monthFolder(date) {
  return `${date.getUTCFullYear()}/${String(date.getUTCMonth() + 1).padStart(2, '0')}`;
}

function place(root, rel, bytes, date) {
  const path = join(root, rel);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
  if (date) utimesSync(path, date, date);
  return path;
}

/**
 * A card at `root` with the camera files every transfer test uses. The
 * manifest lists the camera files (relative path, date, hash unless made
 * long, image size of the HEIC) and the files that must not be copied.
 */
export function makeCard(root, { heifEnc, heifConvert, work, bigMovie = 0 }) {
  mkdirSync(work, { recursive: true });
  const png = (name, w, h, seed) => {
    const p = join(work, name);
    writeFileSync(p, pngImage(w, h, seed));
    return p;
  };
  // HEIC by libheif's encoder, JPEG by libheif's decoder from another HEIC:
  // both are real images a viewer opens.
  const heic = (name, w, h, seed) => {
    const out = join(work, name);
    execFileSync(heifEnc, ['-q', '60', '-o', out, png(`${name}.png`, w, h, seed)], { stdio: 'pipe' });
    return readFileSync(out);
  };
  const jpeg = (name, w, h, seed) => {
    const src = join(work, `${name}.heic`);
    writeFileSync(src, heic(`${name}.src.heic`, w, h, seed));
    const out = join(work, name);
    execFileSync(heifConvert, ['-q', '90', src, out], { stdio: 'pipe' });
    return readFileSync(out);
  };

  const camera = [
    { rel: 'DCIM/100APPLE/IMG_0001.JPG', date: '2023-03-14T09:26:53Z', bytes: jpeg('a.jpg', 640, 480, 1) },
    { rel: 'DCIM/100APPLE/IMG_0002.HEIC', date: '2023-03-14T10:00:00Z', bytes: heic('b.heic', 512, 384, 2), heic: { width: 512, height: 384 } },
    { rel: 'DCIM/100APPLE/IMG_0003.MOV', date: '2023-07-02T18:45:00Z', bytes: movFile(3 * 1024 * 1024) },
    { rel: 'DCIM/101APPLE/IMG_0101.PNG', date: '2024-12-31T23:30:00Z', bytes: pngImage(320, 200, 3) },
    { rel: 'DCIM/101APPLE/IMG_0102.JPG', date: '2024-01-01T00:10:00Z', bytes: jpeg('c.jpg', 800, 600, 4) },
    { rel: 'DCIM/101APPLE/CLIP_0103.mov', date: '2022-02-28T12:00:00Z', bytes: movFile(1024 * 1024 + 7) },
  ].map((f) => {
    const date = new Date(f.date);
    const path = place(root, f.rel, f.bytes, date);
    const out = { ...f, date, sha256: sha256(f.bytes), name: f.rel.split('/').pop(), size: f.bytes.length };
    delete out.bytes;
    // One movie can be made long (sparse after its own bytes), so that the
    // transfer lasts long enough to be watched.
    if (bigMovie > f.bytes.length && f.rel.endsWith('IMG_0003.MOV')) {
      truncateSync(path, bigMovie);
      utimesSync(path, date, date);
      delete out.sha256;
      out.size = bigMovie;
    }
    return out;
  });

  const ignored = [
    { rel: 'DCIM/100APPLE/.IMG_0004.JPG', why: 'hidden name', bytes: jpeg('d.jpg', 64, 64, 5) },
    { rel: 'DCIM/100APPLE/IMG_0005.XYZ', why: 'unknown extension', bytes: randomBytes(4096) },
    { rel: 'DCIM/100APPLE/IMG_0006.JPG', why: 'empty file', bytes: Buffer.alloc(0) },
    { rel: 'MISC/IMG_0007.JPG', why: 'outside DCIM', bytes: jpeg('e.jpg', 64, 64, 6) },
  ].map((f) => {
    place(root, f.rel, f.bytes, new Date('2023-05-05T12:00:00Z'));
    return { rel: f.rel, why: f.why, name: f.rel.split('/').pop() };
  });

  return { root, camera, ignored };
}

/**
 * A card of `count` movies of `size` bytes each, for a transfer that lasts:
 * each file starts with its own random megabyte and is sparse after it, so the
 * card costs little disk while every file still has content of its own. The
 * files are not hashed here (compare them with `sha256File`).
 */
export function makeLongCard(root, { count, size }) {
  const files = [];
  const date = new Date('2021-06-15T08:00:00Z');
  for (let i = 0; i < count; i++) {
    const rel = `DCIM/100LONG/MOV_${String(i).padStart(4, '0')}.MOV`;
    const path = place(root, rel, movFile(1024 * 1024 - 28), null);
    truncateSync(path, size);
    utimesSync(path, date, date);
    files.push({ rel, name: rel.split('/').pop(), date, size });
  }
  return { root, camera: files, ignored: [] };
}
