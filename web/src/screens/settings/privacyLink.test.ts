import { afterEach, expect, it, vi } from 'vitest';
import { privacyPolicyUrl, siteOrigin } from './privacyLink';

afterEach(() => vi.unstubAllEnvs());

it.each([
  ['pt', 'https://s.example/pt/privacy/'],
  ['en', 'https://s.example/en/privacy/'],
  ['pt-BR', 'https://s.example/pt/privacy/'],
  ['zh-Hant-TW', 'https://s.example/zh/privacy/'],
  ['', 'https://s.example/en/privacy/'],
  [null, 'https://s.example/en/privacy/'],
  // The language part never escapes its path segment.
  ['a/../b', 'https://s.example/a%2F..%2Fb/privacy/'],
  ['x?y#z', 'https://s.example/x%3Fy%23z/privacy/'],
])('language %j opens %s', (language, url) => {
  expect(privacyPolicyUrl('https://s.example', language)).toBe(url);
});

it('the origin is what the build compiled in, empty when it compiled none', () => {
  vi.stubEnv('KV_SITE_ORIGIN', 'https://s.example/');
  expect(siteOrigin()).toBe('https://s.example');
  vi.stubEnv('KV_SITE_ORIGIN', '');
  expect(siteOrigin()).toBe('');
});
