import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import en from './en.json';
import {
  addLanguageForTests,
  formatCount,
  getUiLanguage,
  LANGUAGE_FILES,
  LANGUAGE_TABLE,
  removeLanguageForTests,
  setUiLanguage,
  SUPPORTED_LANGUAGES,
  t,
  useT,
} from './i18n';

const added: string[] = [];
function addLanguage(code: string, table: Record<string, string>) {
  addLanguageForTests(code, table);
  added.push(code);
}

afterEach(async () => {
  await setUiLanguage('en');
  for (const code of added.splice(0)) removeLanguageForTests(code);
});

const html = () => document.documentElement;

describe('lookup', () => {
  it('takes the current language, then English, then the key itself', async () => {
    // A language without a file of its own, so that it lacks every key but one.
    addLanguage('zz', { 'common.back': 'Zurück' });
    await setUiLanguage('zz');
    expect(t('common.back')).toBe('Zurück');
    expect(t('common.cancel')).toBe('Cancel');
    expect(t('no.such.key')).toBe('no.such.key');
  });

  it('fills placeholders as given, without escaping', () => {
    expect(t('errors.device', { message: '<img src=x> & "quotes"' })).toBe('Device: <img src=x> & "quotes"');
    expect(t('flow.stepOf', { n: 2, total: 3 })).toBe('Step 2 of 3');
  });

  it('keeps one sentence for every count, 1 included', () => {
    expect(t('done.failedItems.count', { count: 1 })).toBe('1 failed items');
    expect(t('done.failedItems.count', { count: 2 })).toBe('2 failed items');
  });

  it('reads dotted keys flat, not as nested paths', () => {
    expect(t('progress.cancelModal.title')).toBe('Cancel this transfer?');
    expect(t('progress.cancelModal')).toBe('progress.cancelModal');
  });
});

describe('setUiLanguage', () => {
  it.each(['PT', 'pt-BR', 'fa', 'ur', '', null, undefined, 'xx'])(
    '%s gives English, left to right',
    async (code) => {
      addLanguage('pt', { 'common.back': 'Voltar' });
      addLanguage('ar', { 'common.back': 'رجوع' });
      await setUiLanguage('ar');
      await setUiLanguage(code);
      expect(getUiLanguage()).toBe('en');
      expect(t('common.back')).toBe('Back');
      expect(html().getAttribute('lang')).toBe('en');
      expect(html().getAttribute('dir')).toBe('ltr');
    },
  );

  it.each([
    ['ar', 'rtl'],
    ['he', 'rtl'],
    ['de', 'ltr'],
  ])('%s sets lang and dir %s', async (code, dir) => {
    for (const c of ['ar', 'he', 'de']) addLanguage(c, { 'common.back': `back-${c}` });
    await setUiLanguage(code === 'de' ? 'ar' : 'de');
    await setUiLanguage(code);
    expect(getUiLanguage()).toBe(code);
    expect(t('common.back')).toBe(`back-${code}`);
    expect(html().getAttribute('lang')).toBe(code);
    expect(html().getAttribute('dir')).toBe(dir);
  });

  it('re-renders mounted components with the new language', async () => {
    addLanguage('de', { 'common.settings': 'Einstellungen' });
    function Label() {
      const tr = useT();
      return <button type="button">{tr('common.settings')}</button>;
    }
    render(<Label />);
    expect(screen.getByRole('button', { name: 'Settings' })).toBeInTheDocument();
    await act(() => setUiLanguage('de'));
    expect(screen.getByRole('button', { name: 'Einstellungen' })).toBeInTheDocument();
  });
});

describe('languages', () => {
  it('lists 30 languages, English first, the rest by code, each once', () => {
    const codes = LANGUAGE_TABLE.map((l) => l.code);
    expect(codes).toHaveLength(30);
    expect(new Set(codes).size).toBe(30);
    expect(codes[0]).toBe('en');
    expect(codes.slice(1)).toEqual([...codes.slice(1)].sort());
  });

  it('offers only languages with a file, English first', () => {
    expect(SUPPORTED_LANGUAGES[0]).toEqual({ code: 'en', label: 'English' });
    for (const l of SUPPORTED_LANGUAGES) expect(LANGUAGE_TABLE).toContainEqual(l);
  });

  it('registers a file for every listed language, so the selector offers all 30', () => {
    expect([...LANGUAGE_FILES.keys()].sort()).toEqual(LANGUAGE_TABLE.map((l) => l.code).sort());
    expect(SUPPORTED_LANGUAGES.map((l) => l.code)).toEqual(LANGUAGE_TABLE.map((l) => l.code));
  });
});

describe('formatCount', () => {
  const systemLocale = (locale: string) => {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue([locale]);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(locale);
  };

  it.each([
    ['en-US', 'en', '1,234'],
    ['en-US', 'de', '1,234'],
    ['de-DE', 'en', '1.234'],
    ['de-DE', 'ar', '1.234'],
  ])('groups by the system locale %s, page language %s: %s', async (locale, page, shown) => {
    addLanguage('de', {});
    addLanguage('ar', {});
    systemLocale(locale);
    await setUiLanguage(page);
    expect(formatCount(1234)).toBe(shown);
    // The page language's own sentence when its file exists, else English.
    const sentence = (LANGUAGE_FILES.get(page) ?? en)['setup.copiedHere'] as string;
    expect(t('setup.copiedHere', { n: formatCount(1234) })).toBe(sentence.replace('{{n}}', shown));
  });

  it.each(['C', 'c', ''])('falls back to the default grouping when the system locale is %j', (locale) => {
    systemLocale(locale);
    expect(formatCount(1234)).toBe(new Intl.NumberFormat().format(1234));
  });
});

describe('English table', () => {
  it('holds the texts with quotes as written', () => {
    expect(en['devicePicker.badge.trust']).toBe('Tap "Trust" on iPhone');
    expect(en['setup.hint.untrusted']).toBe('Tap "Trust" on the device, then we\'ll connect.');
  });

  it('has every group complete', () => {
    const groups: Record<string, number> = {};
    for (const key of Object.keys(en)) {
      const group = key.slice(0, key.indexOf('.'));
      groups[group] = (groups[group] ?? 0) + 1;
    }
    expect(groups).toEqual({
      close: 4, common: 5, configure: 21, devicePicker: 12, done: 29, drivers: 14,
      errors: 2, flow: 4, progress: 14, rail: 6, settings: 38, setup: 13,
    });
  });
});
