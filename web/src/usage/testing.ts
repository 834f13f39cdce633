// Vitest support: usage events switched on against a stubbed fetch, so a test
// can read every request the page would have sent. Not part of any build.

import { vi } from 'vitest';
import { initUsageEvents, resetUsageForTests, setUsageEnabled, TEST_OPT_IN_GLOBAL } from './usageEvents';

export const TEST_ORIGIN = 'https://collector.test';
export const TEST_SITE_ID = 'a1b2c3d4e5f6';

export interface SentRequest {
  url: string;
  init: RequestInit;
  body: Record<string, unknown>;
  properties: Record<string, unknown>;
}

export interface UsageProbe {
  fetch: ReturnType<typeof vi.fn>;
  sent(): SentRequest[];
  eventNames(): string[];
}

/** A fresh page load's usage module with the given build settings; fetch answers `status` unless `answer` says otherwise. */
export async function configureUsage(
  options: {
    origin?: string;
    siteId?: string;
    consent?: boolean;
    answer?: (url: string, init: RequestInit) => Promise<Response>;
  } = {},
): Promise<UsageProbe> {
  resetUsageForTests();
  (globalThis as Record<string, unknown>)[TEST_OPT_IN_GLOBAL] = true;
  vi.stubEnv('KV_USAGE_ORIGIN', options.origin ?? TEST_ORIGIN);
  vi.stubEnv('KV_USAGE_SITE_ID', options.siteId ?? TEST_SITE_ID);
  const answer = options.answer ?? (async () => new Response(null, { status: 204 }));
  const fetch = vi.fn((url: string, init: RequestInit) => answer(url, init));
  vi.stubGlobal('fetch', fetch);
  await initUsageEvents();
  if (options.consent ?? true) setUsageEnabled(true);
  const sent = () =>
    fetch.mock.calls.map(([url, init]) => {
      const body = JSON.parse(String((init as RequestInit).body)) as Record<string, unknown>;
      return { url: String(url), init: init as RequestInit, body, properties: JSON.parse(String(body.properties)) };
    });
  return { fetch, sent, eventNames: () => sent().map((r) => String(r.body.event_name)) };
}

export function unconfigureUsage(): void {
  resetUsageForTests();
  delete (globalThis as Record<string, unknown>)[TEST_OPT_IN_GLOBAL];
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
}
