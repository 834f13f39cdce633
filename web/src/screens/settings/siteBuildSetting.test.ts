import { describe, expect, it } from 'vitest';
import { checkSiteOrigin, siteDefines, TEST_SITE_ORIGIN } from './siteBuildSetting';

describe('checkSiteOrigin', () => {
  it.each([
    [undefined, ''],
    ['', ''],
    ['  ', ''],
    ['https://kestrovan.example', 'https://kestrovan.example'],
    ['https://kestrovan.example/', 'https://kestrovan.example'],
    [' https://kestrovan.example:8443// ', 'https://kestrovan.example:8443'],
  ])('%j is taken as %j', (raw, origin) => {
    expect(checkSiteOrigin(raw)).toBe(origin);
  });

  it.each([
    ['http://kestrovan.example', /must use https/],
    ['http://127.0.0.1:4000', /must use https/],
    ['javascript:alert(1)', /must use https/],
    ['kestrovan.example', /not a URL/],
    ['https://kestrovan.example/en', /origin alone/],
    ['https://kestrovan.example?x=1', /origin alone/],
    ['https://kestrovan.example#top', /origin alone/],
    ['https://user@kestrovan.example', /origin alone/],
  ])('%s is refused', (raw, reason) => {
    expect(() => checkSiteOrigin(raw)).toThrow(reason);
  });
});

describe('siteDefines', () => {
  it('a production build given nothing compiles no site', () => {
    expect(siteDefines({}, 'production')).toEqual({ 'import.meta.env.KV_SITE_ORIGIN': '""' });
  });

  it('a test build given nothing compiles the test site; a given origin wins and is checked in every build', () => {
    expect(siteDefines({}, 'test')).toEqual({ 'import.meta.env.KV_SITE_ORIGIN': JSON.stringify(TEST_SITE_ORIGIN) });
    expect(siteDefines({ KV_SITE_ORIGIN: 'https://s.example/' }, 'test')).toEqual({
      'import.meta.env.KV_SITE_ORIGIN': '"https://s.example"',
    });
    expect(siteDefines({ KV_SITE_ORIGIN: 'https://s.example' }, 'production')).toEqual({
      'import.meta.env.KV_SITE_ORIGIN': '"https://s.example"',
    });
    for (const mode of ['production', 'test']) {
      expect(() => siteDefines({ KV_SITE_ORIGIN: 'http://s.example' }, mode)).toThrow(/must use https/);
    }
  });
});
