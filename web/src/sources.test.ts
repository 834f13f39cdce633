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
