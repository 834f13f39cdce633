// Playwright side of the test transport: the set-up goes in before the page's
// scripts run; events, answers and recorded calls go through page.evaluate.
// Only JSON crosses into the page, so answers here are values, not functions.

import type { Page } from '@playwright/test';
import type { TestTransport, TestTransportSetup } from '../src/bridge/testing/testTransport';
import type { BridgeMessage } from '../src/bridge/transport';
import type * as Texts from '../src/texts/i18n';

declare global {
  interface Window {
    __kestrovanTestSetup?: TestTransportSetup;
    __kestrovanTest?: TestTransport;
    __kestrovanTexts?: typeof Texts;
  }
}

/** Call before page.goto: every bridge call of the page then goes to a test transport. */
export async function installBridge(page: Page, setup: TestTransportSetup = {}): Promise<void> {
  await page.addInitScript((s) => {
    window.__kestrovanTestSetup = s;
  }, setup);
}

export function emitEvent(page: Page, event: string, payload: unknown): Promise<boolean> {
  return page.evaluate(([e, p]) => window.__kestrovanTest!.emit(e as string, p), [event, payload] as const);
}

export function recordedCalls(page: Page): Promise<BridgeMessage[]> {
  return page.evaluate(() => window.__kestrovanTest!.calls);
}

export function answer(page: Page, cmd: string, value: unknown): Promise<void> {
  return page.evaluate(([c, v]) => void window.__kestrovanTest!.answer(c as string, v), [cmd, value] as const);
}

export function fail(page: Page, cmd: string, text: string): Promise<void> {
  return page.evaluate(([c, t]) => void window.__kestrovanTest!.fail(c, t), [cmd, text] as const);
}

export function resolveNext(page: Page, cmd: string, value: unknown): Promise<void> {
  return page.evaluate(([c, v]) => window.__kestrovanTest!.resolveNext(c as string, v), [cmd, value] as const);
}

export function rejectNext(page: Page, cmd: string, text: string): Promise<void> {
  return page.evaluate(([c, t]) => window.__kestrovanTest!.rejectNext(c, t), [cmd, text] as const);
}

export function pendingCount(page: Page, cmd: string): Promise<number> {
  return page.evaluate((c) => window.__kestrovanTest!.pendingCount(c), cmd);
}

export function isListening(page: Page, event: string): Promise<boolean> {
  return page.evaluate((e) => window.__kestrovanTest!.listening(e), event);
}
