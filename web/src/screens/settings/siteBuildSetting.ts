// The product web site's origin (KV_SITE_ORIGIN in the build's environment),
// from which the settings screen opens the privacy page. Left empty, the page
// shows no privacy link. This module runs inside vite.config.ts, in Node, so
// it touches neither the DOM nor import.meta.env.

export const SITE_ORIGIN_VARIABLE = 'KV_SITE_ORIGIN';

/** What test builds compile when the build is given no origin, so the privacy link can be tested. */
export const TEST_SITE_ORIGIN = 'https://kestrovan.test';

/**
 * Checks the origin and answers it without trailing "/"; empty (or blanks)
 * is no site at all. Throws with the reason when it is not an https origin
 * alone (scheme, host, optional port).
 */
export function checkSiteOrigin(raw: string | undefined): string {
  const origin = (raw ?? '').trim().replace(/\/+$/, '');
  if (origin === '') return '';
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    throw new Error(`${SITE_ORIGIN_VARIABLE} is not a URL: ${origin}`);
  }
  if (url.protocol !== 'https:') throw new Error(`${SITE_ORIGIN_VARIABLE} must use https: ${origin}`);
  if (url.origin !== origin) {
    throw new Error(`${SITE_ORIGIN_VARIABLE} must be an origin alone (scheme, host, optional port): ${origin}`);
  }
  return origin;
}

/** The build's `define` entry: the checked origin from the environment, or, for a test build given none, the test site. */
export function siteDefines(env: Record<string, string | undefined>, mode: string): Record<string, string> {
  const given = env[SITE_ORIGIN_VARIABLE];
  const origin = checkSiteOrigin(mode === 'test' && !given ? TEST_SITE_ORIGIN : given);
  return { 'import.meta.env.KV_SITE_ORIGIN': JSON.stringify(origin) };
}
