// @vitest-environment node
// A few texts whose wording is fixed in every listed language: the step
// eyebrow, the failed-items header (a count rephrased, not pluralised) and the
// date pattern of the by-date choice, translated as text.

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const textsDir = fileURLToPath(new URL('.', import.meta.url));
const table = (code: string) =>
  JSON.parse(readFileSync(`${textsDir}${code}.json`, 'utf8')) as Record<string, string>;

const samples: Record<string, Record<string, string>> = {
  'flow.stepOf': {
    ar: 'الخطوة {{n}} من {{total}}',
    he: 'שלב {{n}} מתוך {{total}}',
    de: 'Schritt {{n}} von {{total}}',
    ja: 'ステップ {{n}} / {{total}}',
    ru: 'Шаг {{n}} из {{total}}',
  },
  'done.failedItems.count': {
    ar: '{{count}} عناصر فاشلة',
    he: '{{count}} פריטים שנכשלו',
    de: '{{count}} fehlgeschlagene Elemente',
    ja: '失敗{{count}}件',
    ru: 'Не удалось: {{count}}',
  },
  'configure.organization.byDate.desc': {
    ar: 'YYYY/MM/photo.jpg',
    he: 'YYYY/MM/photo.jpg',
    de: 'JJJJ/MM/foto.jpg',
    ja: 'YYYY/MM/photo.jpg',
    ru: 'ГГГГ/ММ/photo.jpg',
  },
};

const rows = Object.entries(samples).flatMap(([key, byCode]) =>
  Object.entries(byCode).map(([code, text]) => [code, key, text] as const),
);

describe('sample texts', () => {
  it('cover five languages and three keys', () => {
    expect(rows).toHaveLength(15);
  });

  it.each(rows)('%s %s is "%s"', (code, key, text) => {
    expect(table(code)[key]).toBe(text);
  });
});
