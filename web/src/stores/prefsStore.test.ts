import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  createTestTransport,
  installTestTransport,
  resetEventHandlers,
  uninstallTestTransport,
  type TestTransport,
} from '../bridge/testing';
import type { Prefs } from '../bridge/types';
import { DEFAULT_PREFS, resetPrefsStoreForTests, usePrefsStore } from './prefsStore';

let tt: TestTransport;
const state = () => usePrefsStore.getState();

// What prefs.json holds: every key away from its default.
const stored: Prefs = {
  destination: '/media/Photos',
  organizationStyle: 'flat',
  convertHeic: true,
  smartCopy: false,
  deleteAfterTransfer: true,
  theme: 'dark',
  language: 'de',
  checkUpdatesOnLaunch: false,
  reduceMotion: true,
  shareUsageData: false,
};

const saved = () => tt.callsTo('prefs_set').map((a) => a.prefs as Prefs);

beforeEach(() => {
  resetEventHandlers();
  tt = installTestTransport(createTestTransport());
  resetPrefsStoreForTests();
});

afterEach(() => uninstallTestTransport());

describe('defaults and hydrate', () => {
  it('starts on the back-end’s defaults, not hydrated, not loaded', () => {
    expect(state()).toMatchObject({
      prefs: {
        destination: '',
        organizationStyle: 'dateFolders',
        convertHeic: false,
        smartCopy: true,
        deleteAfterTransfer: false,
        theme: 'system',
        language: 'en',
        checkUpdatesOnLaunch: true,
        reduceMotion: false,
        shareUsageData: true,
      },
      hydrated: false,
      loaded: false,
      lastError: null,
    });
    expect(Object.keys(DEFAULT_PREFS)).toHaveLength(10);
  });

  it('a successful load takes the record and sets hydrated and loaded in one update', async () => {
    tt.answer('prefs_get', stored);
    const seen: object[] = [];
    const stop = usePrefsStore.subscribe((s) => seen.push({ prefs: s.prefs, hydrated: s.hydrated, loaded: s.loaded }));
    await state().hydrate();
    stop();
    expect(seen).toEqual([{ prefs: stored, hydrated: true, loaded: true }]);
    expect(saved()).toEqual([]);
  });

  it('a failed load keeps the defaults and sets hydrated and lastError only', async () => {
    tt.fail('prefs_get', 'bridge: prefs_get refused');
    await state().hydrate();
    expect(state()).toMatchObject({
      prefs: DEFAULT_PREFS,
      hydrated: true,
      loaded: false,
      lastError: 'bridge: prefs_get refused',
    });
  });
});

describe('set and setMany', () => {
  it('after a load, a change is in the page before the save is answered, and the save carries all ten keys', async () => {
    tt.answer('prefs_get', stored);
    await state().hydrate();
    tt.defer('prefs_set');
    const done = state().set('theme', 'light');
    expect(state().prefs.theme).toBe('light');
    expect(saved()).toEqual([{ ...stored, theme: 'light' }]);
    tt.resolveNext('prefs_set', null);
    await done;
    expect(state().lastError).toBeNull();
  });

  it('two quick changes both reach the back-end, the later save carrying both', async () => {
    tt.answer('prefs_get', stored);
    await state().hydrate();
    tt.defer('prefs_set');
    const a = state().set('theme', 'light');
    const b = state().setMany({ language: 'fr', reduceMotion: false });
    expect(saved()).toEqual([
      { ...stored, theme: 'light' },
      { ...stored, theme: 'light', language: 'fr', reduceMotion: false },
    ]);
    tt.resolveNext('prefs_set', null);
    tt.resolveNext('prefs_set', null);
    await Promise.all([a, b]);
  });

  it('a change before the load finishes waits for it and merges into what was loaded', async () => {
    tt.defer('prefs_get');
    const startup = state().hydrate();
    tt.answer('prefs_set', null);
    const change = state().set('convertHeic', false);
    expect(saved()).toEqual([]);
    expect(tt.pendingCount('prefs_get')).toBe(1); // the change waits for the start-up load, it does not race it
    tt.resolveNext('prefs_get', stored);
    await Promise.all([startup, change]);
    expect(saved()).toEqual([{ ...stored, convertHeic: false }]);
    expect(state()).toMatchObject({ prefs: { ...stored, convertHeic: false }, loaded: true });
  });

  it('a change while not loaded loads first, then saves the loaded record with the change', async () => {
    tt.answer('prefs_get', stored).answer('prefs_set', null);
    await state().set('destination', '/home/u/Pictures');
    expect(tt.commandCalls().map((c) => c.cmd)).toEqual(['prefs_get', 'prefs_set']);
    expect(saved()).toEqual([{ ...stored, destination: '/home/u/Pictures' }]);
  });

  it('a failed save keeps the change in the page and sets lastError; a later good save keeps it, a good load clears it', async () => {
    tt.answer('prefs_get', stored);
    await state().hydrate();
    tt.fail('prefs_set', 'Permission denied (os error 13)');
    await state().set('theme', 'light');
    expect(state()).toMatchObject({ prefs: { theme: 'light' }, lastError: 'Permission denied (os error 13)' });
    expect(saved()).toHaveLength(1);

    tt.answer('prefs_set', null);
    await state().set('language', 'it');
    expect(state()).toMatchObject({ prefs: { theme: 'light', language: 'it' }, lastError: 'Permission denied (os error 13)' });
    expect(saved()).toHaveLength(2); // the failed save was not retried on its own

    await state().hydrate();
    expect(state().lastError).toBeNull();
  });

  it('while loads fail no prefs_set is sent; the kept changes are saved over the loaded record once a load succeeds', async () => {
    tt.fail('prefs_get', 'bridge: prefs_get refused').answer('prefs_set', null);
    await state().hydrate();
    await state().set('theme', 'light');
    expect(state()).toMatchObject({ prefs: { ...DEFAULT_PREFS, theme: 'light' }, loaded: false });
    await state().setMany({ reduceMotion: true, destination: '/media/New' });
    expect(state().prefs).toEqual({ ...DEFAULT_PREFS, theme: 'light', reduceMotion: true, destination: '/media/New' });
    expect(tt.callsTo('prefs_get')).toHaveLength(3); // each change tried to load first
    expect(saved()).toEqual([]);
    expect(state().lastError).toBe('bridge: prefs_get refused');

    tt.answer('prefs_get', stored);
    await state().set('language', 'pt');
    const merged = { ...stored, theme: 'light', reduceMotion: true, destination: '/media/New', language: 'pt' };
    expect(saved()).toEqual([merged]);
    expect(state()).toMatchObject({ prefs: merged, loaded: true, lastError: null });
  });

  it('a later hydrate that succeeds saves the kept changes by itself', async () => {
    tt.fail('prefs_get', 'bridge: prefs_get refused').answer('prefs_set', null);
    await state().hydrate();
    await state().set('theme', 'dark');
    expect(saved()).toEqual([]);
    tt.answer('prefs_get', { ...stored, theme: 'light' });
    await state().hydrate();
    expect(saved()).toEqual([{ ...stored, theme: 'dark' }]);
    expect(state().prefs).toEqual({ ...stored, theme: 'dark' });

    await state().hydrate(); // nothing kept any more: a plain load saves nothing
    expect(saved()).toHaveLength(1);
  });

  it('set and setMany never reject, whatever fails', async () => {
    tt.fail('prefs_get', 'a').fail('prefs_set', 'b');
    await expect(state().set('smartCopy', false)).resolves.toBeUndefined();
    tt.answer('prefs_get', stored);
    await expect(state().setMany({ smartCopy: true })).resolves.toBeUndefined();
    expect(state().lastError).toBe('b');
  });
});
