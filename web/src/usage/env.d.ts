// Build settings of usage events, filled in by the build (see buildSettings.ts).
interface ImportMetaEnv {
  readonly KV_USAGE_ORIGIN?: string;
  readonly KV_USAGE_SITE_ID?: string;
}
