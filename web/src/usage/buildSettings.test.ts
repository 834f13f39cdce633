import { describe, expect, it } from 'vitest';
import { checkUsageSettings, TEST_USAGE_SETTINGS, usageDefines } from './buildSettings';

const SITE = 'a1b2c3d4e5f6';

describe('checkUsageSettings', () => {
  it('both empty (or only blanks) is the module switched off, in every build', () => {
    for (const testBuild of [false, true]) {
      expect(checkUsageSettings({}, testBuild)).toEqual({ origin: '', siteId: '' });
      expect(checkUsageSettings({ origin: ' ', siteId: '' }, testBuild)).toEqual({ origin: '', siteId: '' });
    }
  });

  it.each([
    ['https://stats.example.org', 'https://stats.example.org'],
    ['https://stats.example.org/', 'https://stats.example.org'],
    ['https://stats.example.org///', 'https://stats.example.org'],
    ['https://stats.example.org:8443', 'https://stats.example.org:8443'],
  ])('the https origin %s is taken as %s', (origin, normalised) => {
    expect(checkUsageSettings({ origin, siteId: SITE }, false)).toEqual({ origin: normalised, siteId: SITE });
  });

  it.each([
    ['http://stats.example.org', false, /must use https/],
    ['http://127.0.0.1:47913', false, /must use https/],
    ['http://stats.example.org', true, /must use https/],
    ['http://10.0.0.1', true, /must use https/],
    ['ftp://stats.example.org', false, /must use https/],
    ['stats.example.org', false, /not a URL/],
    ['https://stats.example.org/api', false, /origin alone/],
    ['https://stats.example.org?x=1', false, /origin alone/],
    ['https://user:pw@stats.example.org', false, /origin alone/],
  ])('the origin %s is refused (test build: %s)', (origin, testBuild, reason) => {
    expect(() => checkUsageSettings({ origin, siteId: SITE }, testBuild)).toThrow(reason);
  });

  it.each(['http://127.0.0.1:47913', 'http://127.8.9.10', 'http://localhost:8080', 'http://[::1]:9000'])(
    'plain http to the loopback address %s is allowed in test builds only',
    (origin) => {
      expect(checkUsageSettings({ origin, siteId: SITE }, true).origin).toBe(origin);
      expect(() => checkUsageSettings({ origin, siteId: SITE }, false)).toThrow(/must use https/);
    },
  );

  it.each(['A1B2C3D4E5F6', 'a1b2c3d4e5f', 'a1b2c3d4e5f67', 'g1b2c3d4e5f6', 'a1b2c3d4-5f6'])(
    'the site id %s is refused',
    (siteId) => {
      expect(() => checkUsageSettings({ origin: 'https://s.example', siteId }, false)).toThrow(/12 lower-case hexadecimal/);
    },
  );

  it('one setting without the other is refused', () => {
    expect(() => checkUsageSettings({ origin: 'https://s.example' }, false)).toThrow(/together/);
    expect(() => checkUsageSettings({ siteId: SITE }, false)).toThrow(/together/);
  });
});

describe('usageDefines', () => {
  it('a production build given nothing compiles empty settings', () => {
    expect(usageDefines({}, 'production')).toEqual({
      'import.meta.env.KV_USAGE_ORIGIN': '""',
      'import.meta.env.KV_USAGE_SITE_ID': '""',
    });
  });

  it('a test build given nothing compiles the loopback test collector', () => {
    expect(usageDefines({}, 'test')).toEqual({
      'import.meta.env.KV_USAGE_ORIGIN': JSON.stringify(TEST_USAGE_SETTINGS.origin),
      'import.meta.env.KV_USAGE_SITE_ID': JSON.stringify(TEST_USAGE_SETTINGS.siteId),
    });
  });

  it('given settings are checked and compiled as JSON text', () => {
    expect(usageDefines({ KV_USAGE_ORIGIN: 'https://s.example/', KV_USAGE_SITE_ID: SITE }, 'production')).toEqual({
      'import.meta.env.KV_USAGE_ORIGIN': '"https://s.example"',
      'import.meta.env.KV_USAGE_SITE_ID': `"${SITE}"`,
    });
    expect(() => usageDefines({ KV_USAGE_ORIGIN: TEST_USAGE_SETTINGS.origin, KV_USAGE_SITE_ID: SITE }, 'production')).toThrow(
      /must use https/,
    );
  });
});
