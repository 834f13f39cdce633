import { act, cleanup } from '@testing-library/react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installTestTransport, TestTransport, uninstallTestTransport } from './bridge/testing';
import type { Prefs } from './bridge/types';
import { DEFAULT_PREFS, usePrefsStore } from './stores/prefsStore';
import { setUiLanguage } from './texts/i18n';
import { appInfo } from './testing/fixtures';
import { resetPageStateForTests } from './testing/resetPage';
import { startPage } from './startPage';
import he from './texts/he.json';
import en from './texts/en.json';

const saved: Prefs = { ...DEFAULT_PREFS, theme: 'dark', language: 'he', destination: '/home/u/Pictures' };

/** The document as it is when the page first puts anything into its element. */
interface FirstDrawing {
  theme: string | null;
  dir: string | null;
  lang: string | null;
  text: string;
}

let tt: TestTransport;
let element: HTMLElement;
let root: Root | null = null;
let first: FirstDrawing | null = null;
let observer: MutationObserver;

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function start(limitMs?: number): Promise<void> {
  root = await act(() => startPage(element, limitMs));
  await settle();
}

beforeEach(() => {
  resetPageStateForTests();
  tt = installTestTransport(
    new TestTransport({
      answers: { discover_devices: [], check_apple_drivers_cmd: 'installed', app_info: appInfo(), prefs_set: null },
      deferred: ['prefs_get'],
    }),
  );
  element = document.createElement('div');
  document.body.append(element);
  first = null;
  observer = new MutationObserver(() => {
    const html = document.documentElement;
    first ??= {
      theme: html.getAttribute('data-theme'),
      dir: html.getAttribute('dir'),
      lang: html.getAttribute('lang'),
      text: element.textContent ?? '',
    };
  });
  observer.observe(element, { childList: true, subtree: true, characterData: true });
});

afterEach(async () => {
  observer.disconnect();
  const mounted = root;
  root = null;
  if (mounted) act(() => mounted.unmount());
  element.remove();
  cleanup();
  uninstallTestTransport();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-reduce-motion');
  await setUiLanguage('en');
});

describe('the page’s start', () => {
  it('draws nothing until the preferences answer, and its first drawing is in their theme, language and direction', async () => {
    const started = startPage(element);
    await settle();
    expect(element.childElementCount).toBe(0);
    // The load is the first command: nothing else waits in front of it.
    expect(tt.commandCalls().map((c) => c.cmd)).toEqual(['prefs_get']);

    tt.resolveNext('prefs_get', saved);
    await act(async () => {
      root = await started;
    });
    await settle();
    expect(first).not.toBeNull();
    expect(first).toMatchObject({ theme: 'dark', dir: 'rtl', lang: 'he' });
    expect(first!.text).toContain(he['rail.brand.tag']);
    expect(first!.text).not.toContain(en['rail.brand.tag']);
    // The shell joins the load the start made instead of asking again.
    const sent = tt.commandCalls().map((c) => c.cmd);
    expect(sent.filter((c) => c === 'prefs_get')).toHaveLength(1);
    expect(sent).toContain('discover_devices');
    expect(usePrefsStore.getState()).toMatchObject({ loaded: true, prefs: saved });
  });

  it('when the preferences fail to load, draws on the defaults and saves nothing over the stored record', async () => {
    const started = startPage(element);
    await settle();
    tt.rejectNext('prefs_get', 'prefs_get: the back-end is gone');
    await act(async () => {
      root = await started;
    });
    await settle();
    expect(first).toMatchObject({ theme: null, dir: 'ltr', lang: 'en' });
    expect(first!.text).toContain(en['rail.brand.tag']);
    expect(usePrefsStore.getState()).toMatchObject({ hydrated: true, loaded: false });
    expect(tt.commandCalls().map((c) => c.cmd)).not.toContain('prefs_set');
  });

  it('when the preferences never answer, draws on the defaults after the limit and follows them once they come', async () => {
    await start(20);
    expect(first).toMatchObject({ theme: null, dir: 'ltr' });
    expect(usePrefsStore.getState().hydrated).toBe(false);

    tt.resolveNext('prefs_get', saved);
    await settle();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.getAttribute('dir')).toBe('rtl');
    expect(element.textContent).toContain(he['rail.brand.tag']);
    expect(tt.commandCalls().filter((c) => c.cmd === 'prefs_get')).toHaveLength(1);
  });
});
