// Checks a language file against the English one: the same flat keys, the
// same placeholders in every text, no plural variants, no markup. Used by the
// tests over every language file, so a translation cannot drift unnoticed.

export type Table = Record<string, unknown>;

export const KEY_PATTERN = /^[a-z][A-Za-z0-9]*(\.[A-Za-z][A-Za-z0-9]*)+$/;
const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;
const PLACEHOLDER = /\{\{\s*(\w+)\s*\}\}/g;
const MARKUP = /<\/?[A-Za-z][^>]*>/;

/** The placeholder names of a text, sorted, repeats kept. */
export function placeholders(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((m) => m[1] as string).sort();
}

function count(text: string, part: string): number {
  return text.split(part).length - 1;
}

/** Every problem of `table` measured against `english`; empty when it is sound. */
export function checkLanguage(table: unknown, english: Table): string[] {
  if (typeof table !== 'object' || table === null || Array.isArray(table)) return ['not a flat object of texts'];
  const problems: string[] = [];
  const entries = Object.entries(table as Table);
  const keys = new Set(entries.map(([k]) => k));
  for (const key of Object.keys(english)) if (!keys.has(key)) problems.push(`missing key ${key}`);
  for (const [key, value] of entries) {
    if (!Object.hasOwn(english, key)) problems.push(`extra key ${key}`);
    if (PLURAL_SUFFIX.test(key)) problems.push(`plural-suffixed key ${key}`);
    if (!KEY_PATTERN.test(key)) problems.push(`malformed key ${key}`);
    if (typeof value !== 'string') {
      problems.push(`not a text: ${key}`);
      continue;
    }
    if (value.trim() === '') problems.push(`empty text: ${key}`);
    const names = placeholders(value);
    if (count(value, '{{') !== names.length || count(value, '}}') !== names.length) {
      problems.push(`broken braces in ${key}`);
    }
    const reference = english[key];
    if (typeof reference === 'string') {
      const expected = placeholders(reference);
      if (names.join(',') !== expected.join(',')) {
        problems.push(`placeholders of ${key}: expected {${expected.join(', ')}}, found {${names.join(', ')}}`);
      }
    }
    if (MARKUP.test(value)) problems.push(`markup in ${key}`);
  }
  return problems;
}

/** Keys written twice in a file's text (JSON.parse would silently keep the last). */
export function duplicateKeys(source: string): string[] {
  const seen = new Set<string>();
  const dupes: string[] = [];
  for (const m of source.matchAll(/^\s*"((?:[^"\\]|\\.)*)"\s*:/gm)) {
    const key = JSON.parse(`"${m[1]}"`) as string;
    if (seen.has(key)) dupes.push(key);
    seen.add(key);
  }
  return dupes;
}
