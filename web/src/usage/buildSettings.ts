// The collector origin and site id are build settings (KV_USAGE_ORIGIN,
// KV_USAGE_SITE_ID in the build's environment). Left empty, usage events stay
// off. This module runs inside vite.config.ts, in Node, so it touches neither
// the DOM nor import.meta.env.

export interface UsageSettings {
  origin: string;
  siteId: string;
}

export const ORIGIN_VARIABLE = 'KV_USAGE_ORIGIN';
export const SITE_ID_VARIABLE = 'KV_USAGE_SITE_ID';

/** What test builds report to when the build is given no settings: a loopback collector the browser tests intercept. */
export const TEST_USAGE_SETTINGS: UsageSettings = {
  origin: 'http://127.0.0.1:47913',
  siteId: 'a1b2c3d4e5f6',
};

const SITE_ID = /^[0-9a-f]{12}$/;

function isLoopback(hostname: string): boolean {
  if (hostname === 'localhost' || hostname === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

/**
 * Checks the settings and answers them normalised (the origin without
 * trailing "/"). Both empty is the module switched off. Throws with the reason
 * when the origin is not an https origin (plain http only for a loopback
 * address in test builds), the site id is not 12 lower-case hexadecimal
 * characters, or only one of the two is given.
 */
export function checkUsageSettings(raw: { origin?: string; siteId?: string }, testBuild: boolean): UsageSettings {
  const origin = (raw.origin ?? '').trim().replace(/\/+$/, '');
  const siteId = (raw.siteId ?? '').trim();
  if (origin === '' && siteId === '') return { origin: '', siteId: '' };
  if (origin === '' || siteId === '') {
    throw new Error(`${ORIGIN_VARIABLE} and ${SITE_ID_VARIABLE} must be given together`);
  }
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    throw new Error(`${ORIGIN_VARIABLE} is not a URL: ${origin}`);
  }
  if (url.origin !== origin) {
    throw new Error(`${ORIGIN_VARIABLE} must be an origin alone (scheme, host, optional port): ${origin}`);
  }
  const httpsOk = url.protocol === 'https:';
  const loopbackHttpOk = testBuild && url.protocol === 'http:' && isLoopback(url.hostname);
  if (!httpsOk && !loopbackHttpOk) {
    throw new Error(
      `${ORIGIN_VARIABLE} must use https (plain http only for a loopback address in test builds): ${origin}`,
    );
  }
  if (!SITE_ID.test(siteId)) {
    throw new Error(`${SITE_ID_VARIABLE} must be 12 lower-case hexadecimal characters: ${siteId}`);
  }
  return { origin, siteId };
}

/**
 * The build's `define` entries for the page: the checked settings from the
 * environment, or, for a test build given none, the loopback test collector.
 */
export function usageDefines(env: Record<string, string | undefined>, mode: string): Record<string, string> {
  const testBuild = mode === 'test';
  const given = { origin: env[ORIGIN_VARIABLE], siteId: env[SITE_ID_VARIABLE] };
  const noneGiven = !given.origin && !given.siteId;
  const settings = checkUsageSettings(testBuild && noneGiven ? TEST_USAGE_SETTINGS : given, testBuild);
  return {
    'import.meta.env.KV_USAGE_ORIGIN': JSON.stringify(settings.origin),
    'import.meta.env.KV_USAGE_SITE_ID': JSON.stringify(settings.siteId),
  };
}
