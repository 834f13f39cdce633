// The product web site's origin, filled in by the build (see siteBuildSetting.ts).
interface ImportMetaEnv {
  readonly KV_SITE_ORIGIN?: string;
}
