// Every text of the page by key: the current language, then English, then
// the key itself. All language files are compiled in; nothing is fetched.

import i18next from 'i18next';
import { initReactI18next, useTranslation } from 'react-i18next';
import { LANGUAGE_FILE_PATTERN, LANGUAGE_TABLE, RTL_LANGUAGES, type LanguageOption } from './languages';

export { LANGUAGE_FILE_PATTERN, LANGUAGE_TABLE, RTL_LANGUAGES, type LanguageOption } from './languages';

export type TextTable = Record<string, string>;
export type TextValues = Record<string, string | number>;

const files = import.meta.glob<TextTable>('./*.json', { eager: true, import: 'default' });

/** The language files present, by code; English first. */
export const LANGUAGE_FILES: ReadonlyMap<string, TextTable> = (() => {
  const byCode = new Map<string, TextTable>();
  for (const [path, table] of Object.entries(files)) {
    const code = LANGUAGE_FILE_PATTERN.exec(path.slice(path.lastIndexOf('/') + 1))?.[1];
    if (code) byCode.set(code, table);
  }
  const en = byCode.get('en');
  if (!en) throw new Error('en.json missing');
  return new Map([['en', en], ...[...byCode].filter(([code]) => code !== 'en')]);
})();

const supported: LanguageOption[] = LANGUAGE_TABLE.filter((l) => LANGUAGE_FILES.has(l.code));

/** The languages the page can show: the table filtered to the files present. */
export const SUPPORTED_LANGUAGES: readonly LanguageOption[] = supported;

const resources = Object.fromEntries([...LANGUAGE_FILES].map(([code, table]) => [code, { translation: table }]));

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources,
  lng: 'en',
  fallbackLng: 'en',
  keySeparator: false,
  nsSeparator: false,
  interpolation: { escapeValue: false },
  initAsync: false,
  returnNull: false,
});

function applyDocumentLanguage(code: string): void {
  const root = document.documentElement;
  root.setAttribute('lang', code);
  root.setAttribute('dir', RTL_LANGUAGES.includes(code) ? 'rtl' : 'ltr');
}

applyDocumentLanguage('en');

/** Looks a text up; `values` fill its {{name}} placeholders, unescaped. */
export function t(key: string, values?: TextValues): string {
  return i18n.t(key, values ?? {}) as string;
}

/** Switches the whole page; a code outside SUPPORTED_LANGUAGES (exact match) gives English. */
export async function setUiLanguage(code: string | null | undefined): Promise<void> {
  const use = supported.some((l) => l.code === code) ? (code as string) : 'en';
  await i18n.changeLanguage(use);
  applyDocumentLanguage(use);
}

/** The language in effect ("en" until another is set). */
export function getUiLanguage(): string {
  return i18n.language || 'en';
}

/** `t` for components: re-renders them when the language changes. */
export function useT(): (key: string, values?: TextValues) => string {
  const { t: hookT } = useTranslation();
  return (key, values) => hookT(key, values ?? {}) as string;
}

/** A count as the system's locale groups its digits, whatever the page language. */
export function formatCount(n: number): string {
  return new Intl.NumberFormat(systemLocale()).format(n);
}

export function systemLocale(): string | undefined {
  if (typeof navigator === 'undefined') return undefined;
  return navigator.languages?.[0] ?? navigator.language ?? undefined;
}

/**
 * Registers a language file at run time. Test builds only, for showing a
 * language before its file exists; other builds refuse.
 */
export function addLanguageForTests(code: string, table: TextTable): void {
  if (import.meta.env.MODE !== 'test') throw new Error('test builds only');
  i18n.addResourceBundle(code, 'translation', table, true, true);
  if (!supported.some((l) => l.code === code)) {
    const entry = LANGUAGE_TABLE.find((l) => l.code === code) ?? { code, label: code };
    supported.push(entry);
  }
}

/** Removes what addLanguageForTests added. */
export function removeLanguageForTests(code: string): void {
  if (import.meta.env.MODE !== 'test') throw new Error('test builds only');
  if (LANGUAGE_FILES.has(code)) return;
  i18n.removeResourceBundle(code, 'translation');
  const at = supported.findIndex((l) => l.code === code);
  if (at >= 0) supported.splice(at, 1);
}
