import { describe, expect, it } from 'vitest';
import { BADGE_MARKS, ICON_DRAWINGS, ICON_NAMES, ICON_PATHS, type IconName } from './icons';

// Default size and stroke of every icon of the set, and which ones mirror right to left.
const TABLE: Array<[IconName, number, number, boolean]> = [
  ['Settings', 18, 1.5, false],
  ['Back', 18, 1.5, true],
  ['Close', 12, 1.4, false],
  ['Min', 12, 1.4, false],
  ['Max', 12, 1.4, false],
  ['Restore', 12, 1.4, false],
  ['Check', 18, 2.2, false],
  ['Folder', 18, 1.5, false],
  ['FolderOpen', 18, 1.5, false],
  ['Calendar', 18, 1.5, false],
  ['Layers', 18, 1.5, false],
  ['Trash', 18, 1.5, false],
  ['Convert', 18, 1.5, false],
  ['Skip', 18, 1.5, false],
  ['ArrowRight', 18, 1.5, true],
  ['ExternalLink', 16, 1.5, false],
  ['Sun', 18, 1.5, false],
  ['Moon', 18, 1.5, false],
  ['Globe', 18, 1.5, false],
  ['Zap', 18, 1.5, false],
  ['Chart', 18, 1.5, false],
  ['X', 14, 2, false],
  ['AlertTriangle', 18, 1.5, false],
];

// Every coordinate a path visits, by a small reader of the commands these drawings use.
function points(d: string): Array<[number, number]> {
  const tokens = d.match(/[MmLlHhVvCcSsQqTtAaZz]|-?(?:\d+\.?\d*|\.\d+)(?:e-?\d+)?/g) ?? [];
  const rebuilt = tokens.join('');
  expect(rebuilt.replace(/[\s,]/g, '')).toBe(d.replace(/[\s,]/g, ''));
  const out: Array<[number, number]> = [];
  let x = 0;
  let y = 0;
  let startX = 0;
  let startY = 0;
  let cmd = '';
  const arity: Record<string, number> = { m: 2, l: 2, h: 1, v: 1, c: 6, s: 4, q: 4, t: 2, a: 7, z: 0 };
  let i = 0;
  while (i < tokens.length) {
    if (/[A-Za-z]/.test(tokens[i]!)) cmd = tokens[i++]!;
    const lower = cmd.toLowerCase();
    const rel = cmd === lower;
    if (lower === 'z') {
      x = startX;
      y = startY;
      continue;
    }
    const n = arity[lower];
    expect(n, `command ${cmd}`).toBeDefined();
    const args = tokens.slice(i, i + n!).map(Number);
    expect(args.length, `arguments of ${cmd} in ${d}`).toBe(n);
    expect(args.every(Number.isFinite)).toBe(true);
    i += n!;
    if (lower === 'h') x = rel ? x + args[0]! : args[0]!;
    else if (lower === 'v') y = rel ? y + args[0]! : args[0]!;
    else {
      const ex = args[n! - 2]!;
      const ey = args[n! - 1]!;
      x = rel ? x + ex : ex;
      y = rel ? y + ey : ey;
    }
    if (lower === 'm') {
      startX = x;
      startY = y;
      if (cmd === 'm') cmd = 'l';
      else if (cmd === 'M') cmd = 'L';
    }
    out.push([x, y]);
  }
  return out;
}

describe('icon drawings', () => {
  it('hold exactly the icons of the set', () => {
    expect([...ICON_NAMES].sort()).toEqual(TABLE.map(([n]) => n).sort());
    expect(Object.keys(ICON_PATHS).sort()).toEqual([...ICON_NAMES].sort());
  });

  it.each(TABLE)('%s draws at %i with stroke %d, mirrored right to left: %s', (name, size, stroke, flip) => {
    const icon = ICON_DRAWINGS[name];
    expect({ size: icon.size, stroke: icon.stroke, flipRtl: icon.flipRtl }).toEqual({ size, stroke, flipRtl: flip });
    expect(ICON_PATHS[name]).toBe(icon.d);
  });

  it.each([...TABLE.map(([n]) => [n, ICON_DRAWINGS[n].d] as const), ...Object.entries(BADGE_MARKS).map(([n, m]) => [n, m.d] as const)])(
    '%s is well-formed path data that stays on the 24-unit grid',
    (_name, d) => {
      const visited = points(d);
      expect(visited.length).toBeGreaterThan(1);
      for (const [x, y] of visited) {
        expect(x).toBeGreaterThanOrEqual(0.5);
        expect(x).toBeLessThanOrEqual(23.5);
        expect(y).toBeGreaterThanOrEqual(0.5);
        expect(y).toBeLessThanOrEqual(23.5);
      }
    },
  );

  it('draws a picture of its own for every icon', () => {
    const byPath = new Map<string, IconName[]>();
    for (const n of ICON_NAMES) byPath.set(ICON_DRAWINGS[n].d, [...(byPath.get(ICON_DRAWINGS[n].d) ?? []), n]);
    const shared = [...byPath.values()].filter((names) => names.length > 1);
    expect(shared).toEqual([]);
  });
});
