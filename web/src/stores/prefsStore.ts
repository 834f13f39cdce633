// The page's copy of the user's preferences. The back-end replaces its file
// with whatever record it is sent, so nothing is saved before a load has
// succeeded: a change made while the stored record is unknown stays in the
// page and is merged into the record once it loads.

import { create } from 'zustand';
import * as BackendApi from '../bridge/BackendApi';
import type { Prefs } from '../bridge/types';
import { errorText } from '../bridge/transport';

/** The back-end's own defaults, in effect until a load succeeds. */
export const DEFAULT_PREFS: Readonly<Prefs> = Object.freeze({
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
});

export interface PrefsState {
  /** The preferences in effect in the page, always all ten keys. */
  prefs: Prefs;
  /** A load has been attempted and has ended, successfully or not. */
  hydrated: boolean;
  /** A load has succeeded. */
  loaded: boolean;
  /** The error text of the last failed load or save; cleared only by a successful load. */
  lastError: string | null;
  /** Loads with prefs_get. Never rejects. */
  hydrate(): Promise<void>;
  /** Changes one preference: in the page at once, then saved. Never rejects. */
  set<K extends keyof Prefs>(key: K, value: Prefs[K]): Promise<void>;
  /** Changes several preferences in one save. Never rejects. */
  setMany(changes: Partial<Prefs>): Promise<void>;
}

export const initialPrefsState = {
  prefs: { ...DEFAULT_PREFS },
  hydrated: false,
  loaded: false,
  lastError: null,
} satisfies Partial<PrefsState>;

// Changes made while no load had succeeded: applied in the page, not saved.
let unsaved: Partial<Prefs> = {};
let loading: Promise<void> | null = null;

export const usePrefsStore = create<PrefsState>()((set, get) => {
  async function save(prefs: Prefs): Promise<void> {
    try {
      await BackendApi.prefsSet(prefs);
    } catch (err) {
      set({ lastError: errorText(err) });
    }
  }

  // One load at a time: a change that comes while the start-up load is still
  // out waits for that load instead of racing it with a second one.
  function load(saveUnsaved: boolean): Promise<void> {
    loading ??= (async () => {
      try {
        const answer = await BackendApi.prefsGet();
        const kept = unsaved;
        unsaved = {};
        const prefs: Prefs = { ...DEFAULT_PREFS, ...answer, ...kept };
        set({ prefs, hydrated: true, loaded: true, lastError: null });
        if (saveUnsaved && Object.keys(kept).length > 0) await save(prefs);
      } catch (err) {
        set({ hydrated: true, lastError: errorText(err) });
      } finally {
        loading = null;
      }
    })();
    return loading;
  }

  return {
    ...initialPrefsState,

    hydrate() {
      return load(true);
    },

    set(key, value) {
      return get().setMany({ [key]: value } as Partial<Prefs>);
    },

    async setMany(changes) {
      // The caller's own save below carries the kept changes too.
      if (!get().loaded) await load(false);
      const prefs: Prefs = { ...get().prefs, ...changes };
      set({ prefs });
      if (!get().loaded) {
        unsaved = { ...unsaved, ...changes };
        return;
      }
      await save(prefs);
    },
  };
});

/** Forgets changes kept from failed loads; for tests that start from a fresh page. */
export function resetPrefsStoreForTests(): void {
  unsaved = {};
  loading = null;
  usePrefsStore.setState({ ...initialPrefsState, prefs: { ...DEFAULT_PREFS } });
}
