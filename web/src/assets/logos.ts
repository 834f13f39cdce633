// The product logo, rasterised from our SVG drawings at build time (tools/build-assets.mjs).
// Both are decorative: shown with an empty text alternative, hidden from assistive technology.
import logo64 from './generated/kestrovan-icon-64.png';
import logo128 from './generated/kestrovan-icon-128.png';

/** kestrovan-icon-64: the title bar's badge (class "badge-logo", drawn 18 × 18). */
export const LOGO_64_URL: string = logo64;
/** kestrovan-icon-128: the rail's logo (class "logo" inside "rail-brand", drawn 32 × 32). */
export const LOGO_128_URL: string = logo128;

export const PRODUCT_LOGOS: Readonly<Record<64 | 128, string>> = Object.freeze({ 64: logo64, 128: logo128 });
