// @vitest-environment node
// The key and placeholder check over every language file present, and the
// proof on small fixture files that it catches each kind of fault.

import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { checkLanguage, duplicateKeys, keysInSource, placeholders } from './checkTexts';
import { LANGUAGE_FILE_PATTERN, LANGUAGE_TABLE } from './languages';

const textsDir = fileURLToPath(new URL('.', import.meta.url));
const fixturesDir = fileURLToPath(new URL('./checker-fixtures/', import.meta.url));
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

const languageFiles = readdirSync(textsDir).filter((f) => f.endsWith('.json')).sort();
const english = readJson(`${textsDir}en.json`);

// The 30 languages the page ships, written out here rather than read from
// the language table, so that neither a lost file nor a shortened table can
// silently drop a language.
const SHIPPED = [
  'en', 'ar', 'cs', 'da', 'de', 'el', 'es', 'fi', 'fr', 'he', 'hi', 'hu', 'id', 'it', 'ja',
  'ko', 'ms', 'nb', 'nl', 'pl', 'pt', 'ro', 'ru', 'sr', 'sv', 'th', 'tr', 'uk', 'vi', 'zh',
];

describe('language files', () => {
  it('are there for every shipped language, and the table lists exactly those', () => {
    expect(SHIPPED).toHaveLength(30);
    expect(languageFiles).toEqual(SHIPPED.map((code) => `${code}.json`).sort());
    expect(LANGUAGE_TABLE.map((l) => l.code)).toEqual(SHIPPED);
  });

  it('are named by a code of the language table', () => {
    const codes = new Set(LANGUAGE_TABLE.map((l) => l.code));
    for (const file of languageFiles) {
      const code = LANGUAGE_FILE_PATTERN.exec(file)?.[1];
      expect(code && codes.has(code), `${file} is not <code>.json of a listed language`).toBe(true);
    }
    expect(languageFiles).toContain('en.json');
  });

  it.each(languageFiles)('%s has the English keys and placeholders, nothing else', (file) => {
    const source = readFileSync(`${textsDir}${file}`, 'utf8');
    expect(duplicateKeys(source)).toEqual([]);
    expect(checkLanguage(JSON.parse(source), english)).toEqual([]);
  });
});

describe('the checker', () => {
  const reference = readJson(`${fixturesDir}reference.json`);
  const check = (name: string) => checkLanguage(readJson(`${fixturesDir}${name}.json`), reference);

  it('passes a sound translation, placeholders moved or spaced', () => {
    expect(check('sound')).toEqual([]);
  });

  it.each([
    ['missing-key', ['missing key done.failedItems.count']],
    ['extra-key', ['extra key common.forward']],
    ['renamed-placeholder', ['placeholders of done.failedItems.count: expected {count}, found {Anzahl}']],
    ['broken-braces', ['broken braces in flow.stepOf', 'placeholders of flow.stepOf: expected {n, total}, found {n}']],
    [
      'plural-key',
      [
        'extra key done.failedItems.count_one',
        'plural-suffixed key done.failedItems.count_one',
        'malformed key done.failedItems.count_one',
      ],
    ],
  ])('fails %s', (name, problems) => {
    expect(check(name)).toEqual(problems);
  });

  it.each([
    ['a nested object', { flow: { stepOf: 'x' } }],
    ['an array', ['x']],
    ['an empty text', { 'common.back': ' ' }],
    ['markup', { 'common.back': '<b>Back</b>' }],
    ['a number', { 'common.back': 3 }],
    ['a key off the pattern', { 'Common back': 'Back' }],
  ])('fails %s', (_name, table) => {
    expect(checkLanguage(table, { 'common.back': 'Back' }).length).toBeGreaterThan(0);
  });

  it('finds a key written twice', () => {
    expect(duplicateKeys('{\n  "a.b": "1",\n  "a.c": "2",\n  "a.b": "3"\n}')).toEqual(['a.b']);
  });

  it('reads placeholders with repeats and spacing', () => {
    expect(placeholders('{{b}} {{ a }} {{b}}')).toEqual(['a', 'b', 'b']);
  });
});

describe('keys used in the code', () => {
  // Screens call t('literal.key') or keep keys in small tables (badges, messages,
  // reasons) and pass them on; keys put together at run time are listed here by
  // the template that builds them, with every key it can give.
  const BUILT_KEYS: Record<string, string[]> = {};
  const srcDir = fileURLToPath(new URL('..', import.meta.url));
  const sources = (readdirSync(srcDir, { recursive: true }) as string[])
    .filter((f) => /\.(ts|tsx)$/.test(f) && !/\.test\.tsx?$/.test(f))
    .map((f) => keysInSource(readFileSync(`${srcDir}${f}`, 'utf8')));
  const called = new Set(sources.flatMap((s) => s.called));
  const named = new Set(sources.flatMap((s) => s.named));
  const built = new Set(sources.flatMap((s) => s.built));
  const groups = new Set(Object.keys(english).map((k) => k.split('.')[0]));
  const missing = (keys: Iterable<string>) => [...keys].filter((key) => !Object.hasOwn(english, key));

  it('passed to t exist in en.json', () => {
    expect(called.size).toBeGreaterThan(100);
    expect(missing(called)).toEqual([]);
  });

  it('kept in tables exist in en.json: a key-shaped literal of a text group names a real key', () => {
    expect(missing([...named].filter((k) => groups.has(k.split('.')[0])))).toEqual([]);
  });

  it('put together at run time are listed with the keys they give, each in en.json', () => {
    expect([...built].filter((template) => !Object.hasOwn(BUILT_KEYS, template))).toEqual([]);
    expect(missing(Object.values(BUILT_KEYS).flat())).toEqual([]);
  });

  it('of en.json are each used by a page source', () => {
    const used = new Set([...named, ...Object.values(BUILT_KEYS).flat()]);
    expect(Object.keys(english).filter((key) => !used.has(key))).toEqual([]);
  });

  it('are read the way the scan assumes', () => {
    const scanned = keysInSource(`
      // t('comment.only') is not a use
      /* nor is 'block.comment' */
      const url = 'https://example.org/a.b'; // a trailing 'note.key'
      const reason = locked ? 'setup.hint.locked' : "setup.hint.untrusted";
      t('common.back'); t( 'flow.stepOf', { n: 1 }); t(locked ? 'a.b' : 'c.d'); t(reason);
      t(\`done.error.\${kind}.title\`);
      const table = { key: 'devicePicker.badge.trust' };
    `);
    expect(scanned.called).toEqual(['common.back', 'flow.stepOf', 'a.b', 'c.d']);
    expect(scanned.named).toEqual([
      'setup.hint.locked', 'setup.hint.untrusted', 'common.back', 'flow.stepOf', 'a.b', 'c.d', 'devicePicker.badge.trust',
    ]);
    expect(scanned.built).toEqual(['done.error.${kind}.title']);
  });
});

// Rows whose translations are fixed; checked for each of these files once it exists.
const fixedRows: Record<string, Record<string, string>> = {
  ar: {
    'flow.stepOf': 'الخطوة {{n}} من {{total}}',
    'done.failedItems.count': '{{count}} عناصر فاشلة',
    'configure.organization.byDate.desc': 'YYYY/MM/photo.jpg',
  },
  he: {
    'flow.stepOf': 'שלב {{n}} מתוך {{total}}',
    'done.failedItems.count': '{{count}} פריטים שנכשלו',
    'configure.organization.byDate.desc': 'YYYY/MM/photo.jpg',
  },
  de: {
    'flow.stepOf': 'Schritt {{n}} von {{total}}',
    'done.failedItems.count': '{{count}} fehlgeschlagene Elemente',
    'configure.organization.byDate.desc': 'JJJJ/MM/foto.jpg',
  },
  ja: {
    'flow.stepOf': 'ステップ {{n}} / {{total}}',
    'done.failedItems.count': '失敗{{count}}件',
    'configure.organization.byDate.desc': 'YYYY/MM/photo.jpg',
  },
  ru: {
    'flow.stepOf': 'Шаг {{n}} из {{total}}',
    'done.failedItems.count': 'Не удалось: {{count}}',
    'configure.organization.byDate.desc': 'ГГГГ/ММ/photo.jpg',
  },
};
const withFixedRows = Object.keys(fixedRows).filter((code) => languageFiles.includes(`${code}.json`));
if (withFixedRows.length > 0) {
  describe.each(withFixedRows)('%s.json', (code) => {
    it('holds the fixed rows', () => {
      const table = readJson(`${textsDir}${code}.json`);
      for (const [key, text] of Object.entries(fixedRows[code] ?? {})) expect(table[key], key).toBe(text);
    });
  });
}
