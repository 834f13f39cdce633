// @vitest-environment node
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The rasterised logos as the page ships them: PNG, the named size, RGBA.
function pngHeader(file: string) {
  const bytes = readFileSync(fileURLToPath(new URL(`./generated/${file}`, import.meta.url)));
  const signature = bytes.subarray(0, 8).toString('hex');
  const chunk = bytes.subarray(12, 16).toString('latin1');
  return {
    signature,
    chunk,
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    bitDepth: bytes[24],
    colourType: bytes[25],
  };
}

describe('logos', () => {
  it.each([
    ['kestrovan-icon-64.png', 64],
    ['kestrovan-icon-128.png', 128],
  ])('%s is a %i × %i RGBA PNG', (file, size) => {
    expect(pngHeader(file)).toEqual({
      signature: '89504e470d0a1a0a',
      chunk: 'IHDR',
      width: size,
      height: size,
      bitDepth: 8,
      colourType: 6,
    });
  });
});
