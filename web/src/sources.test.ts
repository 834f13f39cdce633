// @vitest-environment node
// Outside text (device names, file names, error texts) and the unescaped
// translations are safe only while the page renders them as React text.

import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, it } from 'vitest';

const srcDir = fileURLToPath(new URL('.', import.meta.url));
const sources = (readdirSync(srcDir, { recursive: true }) as string[])
  .filter((f) => /\.(ts|tsx)$/.test(f) && !/\.test\.tsx?$/.test(f));

it('no page source writes markup from text', () => {
  expect(sources.length).toBeGreaterThan(0);
  const offenders = sources.filter((f) =>
    /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write/.test(
      readFileSync(`${srcDir}${f}`, 'utf8'),
    ),
  );
  expect(offenders).toEqual([]);
});

it('no module but the bridge spells a shell message', () => {
  const offenders = sources.filter(
    (f) => !f.startsWith('bridge/') && /['"`]plugin:[a-z]+\||postMessage\(|messageHandlers/.test(readFileSync(`${srcDir}${f}`, 'utf8')),
  );
  expect(offenders).toEqual([]);
});

it('no screen or component styles inline but with a value computed at run time', () => {
  // The one computed value: the progress bar's filled share. The test-only style page lays out its samples inline.
  const allowed = new Map([['screens/ProgressScreen.tsx', ["style={view.enumerating ? undefined : { '--fill': view.percent }}"]]]);
  const found = sources
    .filter((f) => f.endsWith('.tsx') && !f.startsWith('styles/style-page/'))
    .flatMap((f) => {
      const text = readFileSync(`${srcDir}${f}`, 'utf8');
      const uses = [...text.matchAll(/\bstyle=\{.*\}(?=\s*\/?>)|\bstyle=\{[^}]*\}|CSSProperties/g)].map((m) => m[0]);
      return uses.filter((u) => !(allowed.get(f) ?? []).includes(u)).map((u) => `${f}: ${u}`);
    });
  expect(found).toEqual([]);
  expect(readFileSync(`${srcDir}screens/ProgressScreen.tsx`, 'utf8')).toContain([...allowed.values()][0]![0]);
});
