// Where the privacy page of the product web site is, for the page's language.

/** The site's origin compiled into this build; empty when the build has none. */
export function siteOrigin(): string {
  return String(import.meta.env.KV_SITE_ORIGIN ?? '').replace(/\/+$/, '');
}

/** `<origin>/<language before "-">/privacy/`; "en" stands in for a missing language. */
export function privacyPolicyUrl(origin: string, language: string | null | undefined): string {
  const code = (language || 'en').split('-')[0] ?? '';
  return `${origin}/${encodeURIComponent(code)}/privacy/`;
}
