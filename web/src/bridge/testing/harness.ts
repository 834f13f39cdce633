// Browser tests: a test build calls installHarnessFromWindow() before the
// page renders. When the test's init script has left a set-up in
// window.__kestrovanTestSetup, a test transport built from it carries every
// call, window.__kestrovanTest exposes it to page.evaluate, and
// window.__kestrovanTexts gives the text module (to show a language before
// its file exists, or to format a count in the browser's own locale).

import * as texts from '../../texts/i18n';
import { createTestTransport, installTestTransport, type TestTransportSetup } from './testTransport';

export const SETUP_GLOBAL = '__kestrovanTestSetup';
export const HANDLE_GLOBAL = '__kestrovanTest';
export const TEXTS_GLOBAL = '__kestrovanTexts';

export function installHarnessFromWindow(): void {
  const globals = window as unknown as Record<string, unknown>;
  const setup = globals[SETUP_GLOBAL] as TestTransportSetup | undefined;
  if (!setup) return;
  globals[HANDLE_GLOBAL] = installTestTransport(createTestTransport(setup));
  globals[TEXTS_GLOBAL] = texts;
}
