// The program paints its window in the saved theme's background before the
// page has drawn anything; if the two colours drifted apart, every start
// would flash from one to the other. The program's colours live in C++, the
// page's in the design tokens, so this holds them together.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const read = (rel: string) => readFileSync(fileURLToPath(new URL(rel, import.meta.url)), 'utf8');
const tokens = read('./tokens.css');
const shell = read('../../../src/platform/gtk/gtk_shell.cpp');

/** OKLCH (lightness in %, chroma, hue in degrees) as 8-bit sRGB. */
function oklchToSrgb(lightnessPercent: number, chroma: number, hue: number): number[] {
  const L = lightnessPercent / 100;
  const a = chroma * Math.cos((hue * Math.PI) / 180);
  const b = chroma * Math.sin((hue * Math.PI) / 180);
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
  return linear.map((x) => {
    const c = Math.min(1, Math.max(0, x));
    return Math.round(255 * (c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055));
  });
}

/** The `--bg-app` of the rule whose selector is `selector`. */
function pageBackground(selector: string): number[] {
  const rule = tokens.indexOf(`${selector} {`);
  expect(rule, `no rule ${selector}`).toBeGreaterThanOrEqual(0);
  const m = /--bg-app:\s*oklch\(([\d.]+)%\s+([\d.]+)\s+([\d.]+)\)/.exec(tokens.slice(rule));
  expect(m, `no --bg-app under ${selector}`).not.toBeNull();
  return oklchToSrgb(Number(m![1]), Number(m![2]), Number(m![3]));
}

function windowBackground(name: string): number[] {
  const m = new RegExp(`${name}\\s*=\\s*"rgb\\((\\d+),\\s*(\\d+),\\s*(\\d+)\\)"`).exec(shell);
  expect(m, `no ${name} in gtk_shell.cpp`).not.toBeNull();
  return [Number(m![1]), Number(m![2]), Number(m![3])];
}

describe("the window's first colour", () => {
  it.each([
    ['light', "[data-theme='light']", 'kLightBackground'],
    ['dark', ":root[data-theme='dark']", 'kDarkBackground'],
  ])('is the page background of the %s theme', (_theme, selector, constant) => {
    const page = pageBackground(selector);
    const window = windowBackground(constant);
    window.forEach((channel, i) => expect(Math.abs(channel - (page[i] ?? NaN))).toBeLessThanOrEqual(1));
  });
});
