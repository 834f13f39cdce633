import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test, type Page } from '@playwright/test';
import AxeBuilder from '@axe-core/playwright';

// The stylesheet in a real browser, on the test build's style page.
const SHOTS = 'test-results/style';
const STYLE_PAGE = '/index.html#style-page';

/** Opens the style page with the given document attributes in place before anything renders. */
async function openStylePage(page: Page, attrs: Record<string, string | null> = {}) {
  await page.addInitScript((a) => {
    document.addEventListener('readystatechange', () => {
      for (const [name, value] of Object.entries(a)) {
        if (value === null) document.documentElement.removeAttribute(name);
        else document.documentElement.setAttribute(name, value);
      }
    }, { once: true });
  }, attrs);
  await page.goto(STYLE_PAGE);
  await expect(page.getByTestId('style-page')).toBeVisible();
  await setRootAttributes(page, attrs);
}

function setRootAttributes(page: Page, attrs: Record<string, string | null>) {
  return page.evaluate((a) => {
    for (const [name, value] of Object.entries(a)) {
      if (value === null) document.documentElement.removeAttribute(name);
      else document.documentElement.setAttribute(name, value);
    }
  }, attrs);
}

/** The colour a value resolves to on a probe element (so oklch literals and tokens compare alike). */
function resolvedColour(page: Page, value: string): Promise<string> {
  return page.evaluate((v) => {
    const probe = document.createElement('div');
    probe.style.backgroundColor = v;
    document.body.append(probe);
    const out = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return out;
  }, value);
}

const LIGHT_BG_APP = 'oklch(96.5% .003 250)';
const DARK_BG_APP = 'oklch(20% .011 250)';

/** Every class the program's own stylesheet files style, read from their sources. */
function styledClasses(): string[] {
  const dir = fileURLToPath(new URL('../src/styles/', import.meta.url));
  const found = new Set<string>();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.css') && f !== 'index.css')) {
    const css = readFileSync(dir + file, 'utf8')
      .replace(/\/\*[\s\S]*?\*\//g, '')
      .replace(/url\([^)]*\)/g, '');
    for (const [, selector] of css.matchAll(/([^{}@]+)\{/g)) {
      for (const [, name] of selector!.matchAll(/\.([A-Za-z][\w-]*)/g)) found.add(name!);
    }
  }
  return [...found].sort();
}

test('the style page shows every class the stylesheet styles', async ({ page }) => {
  const classes = styledClasses();
  expect(classes.length).toBeGreaterThan(100);
  await openStylePage(page);
  const absent = await page.evaluate((names) => names.filter((n) => document.getElementsByClassName(n).length === 0), classes);
  expect(absent).toEqual([]);
});

test.describe('themes', () => {
  test('without data-theme the page follows the system colour scheme, live', async ({ page }) => {
    await page.emulateMedia({ colorScheme: 'dark' });
    await openStylePage(page);
    await expect(page.locator('html')).not.toHaveAttribute('data-theme', /.*/);
    const dark = await resolvedColour(page, DARK_BG_APP);
    const light = await resolvedColour(page, LIGHT_BG_APP);
    expect(dark).not.toEqual(light);
    expect(await resolvedColour(page, 'var(--bg-app)')).toEqual(dark);
    await expect(page.getByTestId('window')).toHaveCSS('background-color', dark);

    await page.emulateMedia({ colorScheme: 'light' });
    expect(await resolvedColour(page, 'var(--bg-app)')).toEqual(light);
    await expect(page.getByTestId('window')).toHaveCSS('background-color', light);
  });

  for (const [theme, scheme, expected] of [
    ['light', 'dark', LIGHT_BG_APP],
    ['dark', 'light', DARK_BG_APP],
  ] as const) {
    test(`data-theme="${theme}" ignores a ${scheme} system preference`, async ({ page }) => {
      await page.emulateMedia({ colorScheme: scheme });
      await openStylePage(page, { 'data-theme': theme });
      const want = await resolvedColour(page, expected);
      expect(await resolvedColour(page, 'var(--bg-app)')).toEqual(want);
      await page.emulateMedia({ colorScheme: theme });
      expect(await resolvedColour(page, 'var(--bg-app)')).toEqual(want);
    });
  }

  test('aliases follow the theme; the program wins over the framework for --font-mono and the body', async ({ page }) => {
    await openStylePage(page, { 'data-theme': 'dark' });
    for (const [alias, token] of [
      ['--bg-base', '--bg-app'],
      ['--text-primary', '--fg-strong'],
      ['--text-secondary', '--fg-muted'],
      ['--text-tertiary', '--fg-faint'],
      ['--border-default', '--border'],
      ['--error', '--danger'],
    ]) {
      expect(await resolvedColour(page, `var(${alias})`), alias).toEqual(await resolvedColour(page, `var(${token})`));
    }
    const root = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--font-mono'));
    expect(root).toMatch(/^\s*["']?JetBrains Mono["']?,\s*["']?Cascadia Code["']?,\s*Consolas,\s*monospace\s*$/);
    // The body carries the framework's background class, yet stays transparent.
    await expect(page.locator('body')).toHaveClass(/bg-\[var\(--bg-base\)\]/);
    await expect(page.locator('body')).toHaveCSS('background-color', 'rgba(0, 0, 0, 0)');
    // A framework-styled element resolves the aliases in the current theme.
    await expect(page.getByRole('dialog')).toHaveCSS('background-color', await resolvedColour(page, 'var(--bg-surface)'));
  });
});

test.describe('motion', () => {
  // Elements (and pseudo-elements) that animate, with their normal timing:
  // the searching dots, the cable, the badge's dot and the summary's rings
  // run a few times and rest; the progress bar's held steps run for as long
  // as it is shown.
  const ANIMATED = [
    { testId: 'searching', selector: '.blip', pseudo: null, duration: 1.4, iterations: '6' },
    { testId: 'led', selector: null, pseudo: '::after', duration: 1.6, iterations: '3' },
    { testId: 'bar-fill', selector: null, pseudo: '::before', duration: 1.2, iterations: 'infinite' },
    { testId: 'badge-done', selector: null, pseudo: '::after', duration: 2.6, iterations: '3' },
    { testId: null, selector: '.cable-flow', pseudo: null, duration: 2.8, iterations: '3' },
  ];

  async function timings(page: Page) {
    return page.evaluate((items) => {
      const seconds = (v: string) => Math.max(...v.split(',').map((s) => (s.trim().endsWith('ms') ? parseFloat(s) / 1000 : parseFloat(s))));
      const rows = items.map((it) => {
        const el = it.testId
          ? it.selector
            ? document.querySelector(`[data-testid="${it.testId}"] ${it.selector}`)
            : document.querySelector(`[data-testid="${it.testId}"]`)
          : document.querySelector(it.selector!);
        const cs = getComputedStyle(el!, it.pseudo);
        return {
          name: it.testId ?? it.selector,
          duration: seconds(cs.animationDuration),
          iterations: cs.animationIterationCount,
        };
      });
      const btn = getComputedStyle(document.querySelector('.btn')!);
      const inline = document.createElement('div');
      inline.style.animation = 'blip 3s linear infinite';
      inline.style.transition = 'opacity 2s';
      document.body.append(inline);
      const ics = getComputedStyle(inline);
      const inlineRow = { duration: seconds(ics.animationDuration), iterations: ics.animationIterationCount, transition: seconds(ics.transitionDuration) };
      inline.remove();
      return { rows, buttonTransition: seconds(btn.transitionDuration), inline: inlineRow };
    }, ANIMATED);
  }

  function expectNormal(t: Awaited<ReturnType<typeof timings>>) {
    for (const [i, row] of t.rows.entries()) {
      expect(row.duration, row.name!).toBeCloseTo(ANIMATED[i]!.duration, 5);
      expect(row.iterations, row.name!).toBe(ANIMATED[i]!.iterations);
    }
    expect(t.buttonTransition).toBeCloseTo(0.12, 5);
    expect(t.inline).toEqual({ duration: 3, iterations: 'infinite', transition: 2 });
  }

  function expectReduced(t: Awaited<ReturnType<typeof timings>>) {
    for (const row of t.rows) {
      expect(row.duration, row.name!).toBeLessThan(0.001);
      expect(row.iterations, row.name!).toBe('1');
    }
    expect(t.buttonTransition).toBeLessThan(0.001);
    expect(t.inline.duration).toBeLessThan(0.001);
    expect(t.inline.iterations).toBe('1');
    expect(t.inline.transition).toBeLessThan(0.001);
  }

  test('animations run at their own timing by default', async ({ page }) => {
    await openStylePage(page);
    expectNormal(await timings(page));
  });

  test('the searching dots and the cable move in held steps, a few distinct frames per cycle', async ({ page }) => {
    await openStylePage(page);
    // Sampled every 50 ms over 1.8 s: a whole cycle of the dots (1.4 s), five steps of the cable.
    const samples = await page.evaluate(async () => {
      const dots = [...document.querySelectorAll('[data-testid="searching"] .blip')];
      const flow = document.querySelector('.cable-flow')!;
      const seen: { dots: string[]; offset: string }[] = [];
      for (let i = 0; i < 36; i++) {
        seen.push({
          dots: dots.map((d) => {
            const cs = getComputedStyle(d);
            return `${cs.backgroundColor} ${cs.scale} ${cs.opacity} ${cs.transform}`;
          }),
          offset: getComputedStyle(flow).strokeDashoffset,
        });
        await new Promise((r) => setTimeout(r, 50));
      }
      return seen;
    });
    expect(samples[0]!.dots).toHaveLength(3);
    // Each dot brightens and fades (several looks), but in held steps: a continuous
    // animation would show a new look at nearly every sample.
    for (let k = 0; k < 3; k++) {
      const looks = new Set(samples.map((s) => s.dots[k])).size;
      expect(looks, `dot ${k}`).toBeGreaterThanOrEqual(3);
      expect(looks, `dot ${k}`).toBeLessThanOrEqual(6);
    }
    const offsets = new Set(samples.map((s) => s.offset)).size;
    expect(offsets).toBeGreaterThanOrEqual(3);
    expect(offsets).toBeLessThanOrEqual(9);
  });

  test('the system asking for reduced motion cuts every animation and transition to one near-instant run', async ({ page }) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await openStylePage(page);
    expectReduced(await timings(page));
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    expectNormal(await timings(page));
  });

  test('data-reduce-motion does the same on its own, and removing it starts them again', async ({ page }) => {
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await openStylePage(page, { 'data-reduce-motion': 'true' });
    expectReduced(await timings(page));
    await setRootAttributes(page, { 'data-reduce-motion': null });
    expectNormal(await timings(page));
  });
});

test.describe('right to left', () => {
  async function layout(page: Page) {
    return page.evaluate(() => {
      const transform = (name: string) => getComputedStyle(document.querySelector(`[data-testid="window"] [data-icon="${name}"]`)!).transform;
      const rail = document.querySelector('[data-testid="rail"]')!;
      const body = document.querySelector('[data-testid="frame-body"]')!;
      const railBox = rail.getBoundingClientRect();
      const bodyBox = body.getBoundingClientRect();
      const grid = getComputedStyle(body, '::before');
      const noRailGrid = getComputedStyle(document.querySelector('[data-testid="frame-body-no-rail"]')!, '::before');
      const line = getComputedStyle(document.querySelector('[data-testid="steps"]')!, '::before');
      const bar = document.querySelector('[data-testid="result-info"] .accent-bar')!.getBoundingClientRect();
      const card = document.querySelector('[data-testid="result-info"]')!.getBoundingClientRect();
      return {
        back: transform('Back'),
        arrow: document.querySelector('[data-icon="ArrowRight"]') && getComputedStyle(document.querySelector('[data-icon="ArrowRight"]')!).transform,
        settings: transform('Settings'),
        railAtStart: railBox.left - bodyBox.left < 1,
        railAtEnd: bodyBox.right - railBox.right < 1,
        railLeftBorder: getComputedStyle(rail).borderLeftWidth,
        railRightBorder: getComputedStyle(rail).borderRightWidth,
        gridLeft: grid.left,
        gridRight: grid.right,
        noRailLeft: noRailGrid.left,
        noRailRight: noRailGrid.right,
        lineLeft: line.left,
        lineRight: line.right,
        barAtLeft: Math.abs(bar.left - card.left) < 2,
        barAtRight: Math.abs(card.right - bar.right) < 2,
        pctAlign: getComputedStyle(document.querySelector('[data-testid="xfer-r"]')!).textAlign,
      };
    });
  }

  test('dir="rtl" mirrors Back and ArrowRight and moves the rail, its line, the dot grid and the result bars', async ({ page }) => {
    await openStylePage(page, { dir: 'ltr' });
    const ltr = await layout(page);
    expect(ltr).toMatchObject({
      back: 'none',
      arrow: 'none',
      settings: 'none',
      railAtStart: true,
      railLeftBorder: '0px',
      railRightBorder: '1px',
      gridLeft: '220px',
      noRailLeft: '0px',
      lineLeft: '17.5px',
      barAtLeft: true,
      pctAlign: 'end',
    });

    await setRootAttributes(page, { dir: 'rtl' });
    const rtl = await layout(page);
    expect(rtl).toMatchObject({
      back: 'matrix(-1, 0, 0, 1, 0, 0)',
      arrow: 'matrix(-1, 0, 0, 1, 0, 0)',
      settings: 'none',
      railAtEnd: true,
      railLeftBorder: '1px',
      railRightBorder: '0px',
      gridRight: '220px',
      noRailRight: '0px',
      lineRight: '17.5px',
      barAtRight: true,
    });
    // "end" under rtl is the left side.
    const pct = await page.getByTestId('xfer-r').evaluate((el) => {
      const r = el.getBoundingClientRect();
      const text = el.querySelector('.of')!;
      const range = document.createRange();
      range.selectNodeContents(text);
      return Math.abs(range.getBoundingClientRect().left - r.left) < 2;
    });
    expect(pct).toBe(true);
  });
});

test('every font file the stylesheet names is in the build, and the fonts load from it', async ({ page }) => {
  const outside: string[] = [];
  page.on('request', (r) => {
    if (!r.url().startsWith('http://127.0.0.1:')) outside.push(r.url());
  });
  await openStylePage(page);
  const faces = await page.evaluate(async () => {
    const sheet = document.querySelector<HTMLLinkElement>('link[rel="stylesheet"]')!;
    const css = await (await fetch(sheet.href)).text();
    const out: Array<{ family: string; weight: string; url: string; range: boolean; status: number; magic: string }> = [];
    for (const block of css.match(/@font-face\s*{[^}]*}/g) ?? []) {
      const family = /font-family:\s*([^;]+)/.exec(block)![1]!.replace(/["']/g, '').trim();
      const weight = /font-weight:\s*([^;]+)/.exec(block)![1]!.trim();
      const rel = /url\(\s*["']?([^"')]+)["']?\s*\)/.exec(block)![1]!;
      const url = new URL(rel, sheet.href).href;
      const res = await fetch(url);
      const bytes = new Uint8Array(await res.arrayBuffer());
      out.push({ family, weight, url, range: /unicode-range/.test(block), status: res.status, magic: String.fromCharCode(...bytes.slice(0, 4)) });
    }
    return out;
  });
  const names = faces.map((f) => f.url.split('/').pop()!.replace(/-[A-Za-z0-9_-]{8}\.woff2$/, ''));
  expect(names.sort()).toEqual(
    [
      ...[400, 500, 600, 700].flatMap((w) => [`inter-latin-${w}-normal`, `inter-latin-ext-${w}-normal`]),
      'JetBrainsMono-Bold',
      'JetBrainsMono-Medium',
      'JetBrainsMono-Regular',
      'JetBrainsMono-SemiBold',
    ].sort(),
  );
  for (const face of faces) {
    expect(face.status, face.url).toBe(200);
    expect(face.magic, face.url).toBe('wOF2');
    expect(face.range, face.url).toBe(face.family === 'Inter');
  }
  const loaded = await page.evaluate(async () => {
    const probes = ['400 13px Inter', '700 13px Inter', '400 13px "JetBrains Mono"', '700 13px "JetBrains Mono"'];
    await Promise.all(probes.map((p) => document.fonts.load(p, 'Aé→')));
    return probes.map((p) => document.fonts.check(p, 'Aé'));
  });
  expect(loaded).toEqual([true, true, true, true]);
  expect(outside).toEqual([]);
});

test('forced colours paint the active step, the chosen card and the pills in system colours', async ({ page }) => {
  await page.emulateMedia({ forcedColors: 'active' });
  await openStylePage(page, { 'data-theme': 'light' });
  const seen = await page.evaluate(() => {
    const probe = (value: string, prop: 'color' | 'backgroundColor' = 'backgroundColor') => {
      const el = document.createElement('div');
      el.style.forcedColorAdjust = 'none';
      el.style[prop] = value;
      document.body.append(el);
      const out = getComputedStyle(el)[prop];
      el.remove();
      return out;
    };
    const node = getComputedStyle(document.querySelector('[data-testid="steps"] .step.active .node')!);
    const card = getComputedStyle(document.querySelector('.radio-card.selected')!);
    const pills = ['.pill:not([class*="pill-"])', '.pill-success', '.pill-warn'].map((sel) => {
      const cs = getComputedStyle(document.querySelector(sel)!);
      return { color: cs.color, background: cs.backgroundColor, border: cs.borderTopColor };
    });
    return {
      highlight: probe('Highlight'),
      highlightText: probe('HighlightText', 'color'),
      canvas: probe('Canvas'),
      canvasText: probe('CanvasText', 'color'),
      node: { background: node.backgroundColor, color: node.color, outline: `${node.outlineStyle} ${node.outlineWidth} ${node.outlineColor}`, offset: node.outlineOffset },
      card: { outline: `${card.outlineStyle} ${card.outlineWidth} ${card.outlineColor}`, offset: card.outlineOffset },
      pills,
    };
  });
  expect(seen.node).toEqual({
    background: seen.highlight,
    color: seen.highlightText,
    outline: `solid 2px ${seen.highlight}`,
    offset: '2px',
  });
  expect(seen.card).toEqual({ outline: `solid 2px ${seen.highlight}`, offset: '-1px' });
  for (const pill of seen.pills) {
    expect(pill).toEqual({ color: seen.canvasText, background: seen.canvas, border: seen.canvasText });
  }
});

test('Latin text is set in Inter, monospaced text in JetBrains Mono, Japanese and Arabic in the system fallbacks', async ({ page }) => {
  await openStylePage(page);
  await page.evaluate(() => {
    const add = (id: string, text: string, mono = false) => {
      const el = document.createElement('p');
      el.id = id;
      el.textContent = text;
      if (mono) el.className = 'mono';
      document.querySelector('[data-testid="style-page"]')!.append(el);
    };
    add('font-latin', 'Photos and videos, déjà vu, Łódź');
    add('font-mono', '/media/card/DCIM/IMG_0001.HEIC', true);
    add('font-ja', '写真とビデオ');
    add('font-ar', 'الصور ومقاطع الفيديو');
  });
  await page.evaluate(() => document.fonts.ready);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const fontsOf = async (id: string) => {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `#${id}` });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts;
  };
  const latin = await fontsOf('font-latin');
  expect(latin.map((f) => [f.familyName, f.isCustomFont])).toEqual([['Inter', true]]);
  const mono = await fontsOf('font-mono');
  expect(mono.map((f) => [f.familyName, f.isCustomFont])).toEqual([['JetBrains Mono', true]]);
  for (const id of ['font-ja', 'font-ar']) {
    const fonts = await fontsOf(id);
    expect(fonts.length, id).toBeGreaterThan(0);
    // Only spaces may come from Inter; the script itself from a system font.
    const script = fonts.filter((f) => f.familyName !== 'Inter');
    expect(script.length, id).toBeGreaterThan(0);
    expect(script.every((f) => !f.isCustomFont), id).toBe(true);
  }
});

test('no element is letter-spaced in Arabic or Hindi, while English keeps the tracked capitals', async ({ page }) => {
  await openStylePage(page, { lang: 'en' });
  // Every element that sets its own tracking, with the value it has.
  const tracked = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="style-page"] *')]
        .map((el) => ({ el, spacing: getComputedStyle(el).letterSpacing }))
        .filter(({ spacing }) => spacing !== 'normal' && parseFloat(spacing) !== 0)
        .map(({ el, spacing }) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}: ${spacing}`),
    );
  const english = await tracked();
  // The capitals styles at 0.08 to 0.14 em are there to be switched off.
  expect(english.some((e) => /\.section-label[.:]/.test(e))).toBe(true);
  expect(english.length).toBeGreaterThan(10);
  for (const lang of ['ar', 'hi']) {
    await setRootAttributes(page, { lang });
    expect(await tracked(), lang).toEqual([]);
  }
});

// One test per variant: a whole axe run over the style page takes seconds on
// a loaded two-core machine, and three of them in one test outran its time.
for (const attrs of [
  { 'data-theme': 'light', dir: 'ltr' },
  { 'data-theme': 'dark', dir: 'ltr' },
  { 'data-theme': 'light', dir: 'rtl' },
]) {
  test(`no serious or critical accessibility violation: ${attrs['data-theme']}, ${attrs.dir}`, async ({ page }) => {
    // axe walks every node of the style page: allow it time for that alone.
    test.slow();
    await openStylePage(page, { ...attrs, 'data-reduce-motion': 'true' });
    const results = await new AxeBuilder({ page }).analyze();
    const bad = results.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((node) => `${v.id} ${node.target.join(' ')}: ${node.failureSummary}`));
    expect(bad, JSON.stringify(attrs)).toEqual([]);
  });
}

// axe leaves text over the dot grid and the accent glow unmeasured, and sees the glow's
// strongest corner nowhere; the faint labels (eyebrows, rail and stage labels, the
// settings footer) sit there, so their contrast is measured here on the painted
// background. The grid's dots are single pixels 22 apart, not a background of text.
for (const theme of ['light', 'dark'] as const) {
  test(`faint text holds 4.5:1 on the rail, the canvas and the glow's strongest corner: ${theme}`, async ({ page }) => {
    await openStylePage(page, { 'data-theme': theme });
    const ratios = await page.evaluate(() => {
      const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true })!;
      // Paints the layers bottom to top on one pixel and reads back the sRGB result.
      const paint = (...layers: string[]) => {
        ctx.clearRect(0, 0, 1, 1);
        for (const layer of layers) {
          const probe = document.createElement('div');
          probe.style.color = layer;
          document.body.append(probe);
          ctx.fillStyle = getComputedStyle(probe).color;
          probe.remove();
          ctx.fillRect(0, 0, 1, 1);
        }
        return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
      };
      const luminance = (rgb: number[]) => {
        const [r, g, b] = rgb.map((v) => {
          const c = v / 255;
          return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
      };
      const ratio = (fg: number[], bg: number[]) => {
        const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
        return (hi! + 0.05) / (lo! + 0.05);
      };
      const faint = paint('var(--fg-faint)');
      const backgrounds: Record<string, string[]> = {
        rail: ['var(--bg-rail)'],
        canvas: ['var(--bg-app)'],
        glow: ['var(--bg-app)', 'color-mix(in oklch, var(--accent) 8%, transparent)'],
        card: ['var(--bg-surface)'],
      };
      return Object.fromEntries(Object.entries(backgrounds).map(([name, layers]) => [name, ratio(faint, paint(...layers))]));
    });
    for (const [where, value] of Object.entries(ratios)) expect(value, where).toBeGreaterThanOrEqual(4.5);
  });
}

for (const [name, attrs] of [
  ['light', { 'data-theme': 'light', dir: 'ltr' }],
  ['dark', { 'data-theme': 'dark', dir: 'ltr' }],
  ['rtl', { 'data-theme': 'light', dir: 'rtl' }],
  ['rtl-dark', { 'data-theme': 'dark', dir: 'rtl' }],
] as const) {
  test(`screenshot of the style page: ${name}`, async ({ page }) => {
    await page.setViewportSize({ width: 960, height: 720 });
    await openStylePage(page, { ...attrs, 'data-reduce-motion': 'true' });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: `${SHOTS}/style-${name}.png`, fullPage: true });
    await page.getByTestId('window').screenshot({ path: `${SHOTS}/window-${name}.png` });
    const sections = page.locator('[data-testid="style-page"] > section');
    for (let i = 0; i < (await sections.count()); i++) {
      const id = (await sections.nth(i).getAttribute('aria-labelledby'))!.replace(/^sp-/, '');
      await sections.nth(i).screenshot({ path: `${SHOTS}/${name}/${id}.png` });
    }
  });
}
