// Anonymous usage events, sent only with a configured collector and the
// user's consent. Fire-and-forget: nothing here rejects, throws into a caller
// or reaches a store, and the first failure of any kind switches the module
// off until the page is loaded again.

import { getAppVersion } from '../bridge/BackendApi';
import { useNavigationStore } from '../stores/navigationStore';

export const APP_IDENTIFIER = 'com.kestrovan.windows';
export const PAGE_TITLE = 'Kestrovan';
export const EDITION = 'store';
export const REQUEST_TIMEOUT_MS = 3000;
export const PROPERTIES_LIMIT = 2048;
export const ANONYMOUS_ID_KEY = 'kestrovan.analytics.anonymousId';
export const TRACK_PATH = '/api/track';
export const DISABLED_LINE = '[analytics] disabled for this session:';

/**
 * Test builds carry the loopback test collector, but report to it only when
 * a test switches this on, so browser tests about other things never send.
 */
export const TEST_OPT_IN_GLOBAL = '__kestrovanTestUsage';

export type UsageEventName = 'app_launched' | 'transfer_started' | 'transfer_completed' | 'transfer_failed';
export type UsageProperties = Record<string, unknown>;
export type DeviceSourceName = 'android' | 'sdcard' | 'ios';

interface UsageConfig {
  host: string;
  siteId: string;
  version: string;
  edition: string;
}

let config: UsageConfig | null = null;
let disabledByUser = true;
let launchReported = false;
let dropped = false;
let initialising: Promise<void> | null = null;

function compiledSettings(): { origin: string; siteId: string } {
  if (import.meta.env.MODE === 'test' && (globalThis as Record<string, unknown>)[TEST_OPT_IN_GLOBAL] !== true) {
    return { origin: '', siteId: '' };
  }
  return {
    origin: String(import.meta.env.KV_USAGE_ORIGIN ?? '').replace(/\/+$/, ''),
    siteId: String(import.meta.env.KV_USAGE_SITE_ID ?? ''),
  };
}

function isActive(): boolean {
  return config !== null && !disabledByUser;
}

/** Reads the build settings and the application's version; without both settings the module stays off. */
export function initUsageEvents(): Promise<void> {
  initialising ??= (async () => {
    const { origin, siteId } = compiledSettings();
    if (origin === '' || siteId === '') return;
    const version = await getAppVersion().catch(() => 'unknown');
    if (dropped) return;
    config = { host: origin, siteId, version, edition: EDITION };
  })().catch(() => undefined);
  return initialising;
}

/** Follows the user's consent; never brings back a configuration a failure dropped. */
export function setUsageEnabled(enabled: boolean): void {
  disabledByUser = !enabled;
}

/** Sends `app_launched` once per page load, and never when consent is off at the first call. */
export function trackAppLaunched(extra: UsageProperties = {}): void {
  if (launchReported) return;
  launchReported = true;
  if (!isActive()) return;
  trackEvent('app_launched', { ...extra, locale: browserLanguage() });
}

export function trackEvent(name: UsageEventName, properties: UsageProperties = {}): void {
  if (!isActive() || config === null) return;
  const active = config;
  let url: string;
  let body: string;
  try {
    url = active.host + TRACK_PATH;
    body = buildBody(active, name, properties);
  } catch (err) {
    disableUsageForSession(`payload build failed: ${reasonText(err)}`);
    return;
  }
  send(url, body);
}

/** "android" for "mtp:" ids, "sdcard" for "vol:" ids, "ios" for every other id. */
export function deviceSourceOfId(id: string): DeviceSourceName {
  if (id.startsWith('mtp:')) return 'android';
  if (id.startsWith('vol:')) return 'sdcard';
  return 'ios';
}

/** Drops the configuration for the rest of the page load, with one console line. */
export function disableUsageForSession(reason: string): void {
  if (config === null) return;
  config = null;
  dropped = true;
  console.debug(`${DISABLED_LINE} ${reason}`);
}

// ---- the request -----------------------------------------------------------

export function propertiesText(config: Pick<UsageConfig, 'version' | 'edition'>, properties: UsageProperties): string {
  const merged: UsageProperties = { ...properties, version: config.version, edition: config.edition };
  const kept: UsageProperties = {};
  for (const [key, value] of Object.entries(merged)) {
    if (value !== null && value !== undefined) kept[key] = value;
  }
  const text = JSON.stringify(kept);
  if (text.length <= PROPERTIES_LIMIT) return text;
  return JSON.stringify({ version: config.version, edition: config.edition });
}

function buildBody(active: UsageConfig, name: UsageEventName, properties: UsageProperties): string {
  const body: Record<string, unknown> = {
    site_id: active.siteId,
    type: 'custom_event',
    event_name: name,
    properties: propertiesText(active, properties),
    hostname: APP_IDENTIFIER,
    pathname: currentPathname(),
    querystring: '',
    screenWidth: screenSize('width'),
    screenHeight: screenSize('height'),
    language: browserLanguage(),
    page_title: PAGE_TITLE,
    referrer: '',
  };
  const id = anonymousId();
  if (id !== null) body.anonymous_id = id;
  return JSON.stringify(body);
}

function send(url: string, body: string): void {
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)),
    REQUEST_TIMEOUT_MS,
  );
  let sent: Promise<Response>;
  try {
    sent = fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      keepalive: true,
      signal: controller.signal,
    });
  } catch (err) {
    clearTimeout(timer);
    disableUsageForSession(reasonText(err));
    return;
  }
  sent.then(
    (response) => {
      clearTimeout(timer);
      if (response.status < 200 || response.status > 299) disableUsageForSession(`HTTP ${response.status}`);
    },
    (err: unknown) => {
      clearTimeout(timer);
      disableUsageForSession(reasonText(controller.signal.aborted ? controller.signal.reason : err));
    },
  );
}

// ---- what the page knows of its surroundings -------------------------------

function currentPathname(): string {
  try {
    const screen = useNavigationStore.getState().currentScreen;
    return typeof screen === 'string' ? `/${screen}` : '/';
  } catch {
    return '/';
  }
}

function screenSize(side: 'width' | 'height'): number {
  try {
    const value = globalThis.screen?.[side];
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
  } catch {
    return 0;
  }
}

function browserLanguage(): string {
  try {
    return typeof navigator !== 'undefined' && typeof navigator.language === 'string' ? navigator.language : '';
  } catch {
    return '';
  }
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored id, or a new one stored for good; null when local storage cannot be used. */
function anonymousId(): string | null {
  const store = storage();
  if (store === null) return null;
  let existing: string | null;
  try {
    existing = store.getItem(ANONYMOUS_ID_KEY);
  } catch {
    return null;
  }
  if (existing) return existing;
  const id = crypto.randomUUID();
  try {
    store.setItem(ANONYMOUS_ID_KEY, id);
  } catch {
    return null;
  }
  return id;
}

function reasonText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

/** Back to the state of a fresh page load; for tests. */
export function resetUsageForTests(): void {
  config = null;
  disabledByUser = true;
  launchReported = false;
  dropped = false;
  initialising = null;
}

/** Test builds only: the module's calls, for browser tests of properties no screen sends. */
export const TEST_API_GLOBAL = '__kestrovanTestUsageApi';

if (import.meta.env.MODE === 'test') {
  (globalThis as Record<string, unknown>)[TEST_API_GLOBAL] = { trackEvent, trackAppLaunched, setUsageEnabled };
}
