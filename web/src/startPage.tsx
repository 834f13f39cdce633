// The page's start: the saved preferences are on the document before the
// page draws anything of its own, so that the first screen the user sees is
// already in their theme, language and direction. Until then the window shows
// only the background, which the shell paints in the saved theme's colour.

import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { App } from './App';
import { applyReduceMotion, applyTheme } from './components/AppShell';
import { usePrefsStore } from './stores/prefsStore';
import { setUiLanguage } from './texts/i18n';

/**
 * How long the page waits for the preferences before it draws on its
 * defaults. The load is the page's first command and answers within
 * milliseconds; the limit only keeps a back-end that never answers from
 * leaving the window blank. A load that answers later still takes effect.
 */
export const PREFS_WAIT_MS = 5000;

/** Loads the preferences and applies theme, reduced motion and language to the document. */
export async function applySavedPrefs(limitMs: number = PREFS_WAIT_MS): Promise<void> {
  const prefs = usePrefsStore.getState();
  // Nothing else has been asked of the back-end yet, so the load is the
  // first command in its queue and waits behind no device discovery.
  const load = prefs.hydrated ? Promise.resolve() : prefs.hydrate();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  await Promise.race([load, limit]);
  clearTimeout(timer);
  const { theme, reduceMotion, language } = usePrefsStore.getState().prefs;
  applyTheme(theme);
  applyReduceMotion(reduceMotion);
  await setUiLanguage(language);
}

/** Applies the saved preferences, then mounts the application into `element`. */
export async function startPage(element: HTMLElement, limitMs: number = PREFS_WAIT_MS): Promise<Root> {
  await applySavedPrefs(limitMs);
  const root = createRoot(element);
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  return root;
}
