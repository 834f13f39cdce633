// Browser tests: a test build calls installHarnessFromWindow() before the
// page renders. When the test's init script has left a set-up in
// window.__kestrovanTestSetup, a test transport built from it carries every
// call, and window.__kestrovanTest exposes it to page.evaluate.

import { createTestTransport, installTestTransport, type TestTransportSetup } from './testTransport';

export const SETUP_GLOBAL = '__kestrovanTestSetup';
export const HANDLE_GLOBAL = '__kestrovanTest';

export function installHarnessFromWindow(): void {
  const globals = window as unknown as Record<string, unknown>;
  const setup = globals[SETUP_GLOBAL] as TestTransportSetup | undefined;
  if (!setup) return;
  globals[HANDLE_GLOBAL] = installTestTransport(createTestTransport(setup));
}
