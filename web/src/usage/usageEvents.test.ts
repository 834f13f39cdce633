import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTestTransport, installTestTransport, resetEventHandlers, uninstallTestTransport, type TestTransport } from '../bridge/testing';
import { useNavigationStore } from '../stores/navigationStore';
import { configureUsage, TEST_ORIGIN, TEST_SITE_ID, unconfigureUsage } from './testing';
import {
  ANONYMOUS_ID_KEY,
  deviceSourceOfId,
  initUsageEvents,
  resetUsageForTests,
  setUsageEnabled,
  trackAppLaunched,
  trackEvent,
} from './usageEvents';

let tt: TestTransport;
let debug: { mock: { calls: unknown[][] } };
const analyticsLines = () => debug.mock.calls.map((c) => String(c[0])).filter((l) => l.startsWith('[analytics]'));
const flush = () => new Promise<void>((r) => setTimeout(r, 0));

beforeEach(() => {
  resetEventHandlers();
  tt = installTestTransport(createTestTransport());
  localStorage.clear();
  useNavigationStore.setState({ currentScreen: 'devicePicker', history: [] });
  debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
  unconfigureUsage();
  uninstallTestTransport();
  localStorage.clear();
  vi.useRealTimers();
});

describe('deviceSourceOfId', () => {
  it.each([
    ['mtp:usb#vid_18d1&pid_4ee1#ABC', 'android'],
    ['mtp:', 'android'],
    ['vol:1A2B3C4D', 'sdcard'],
    ['00008110-000A1B2C3D4E5F60', 'ios'],
    ['MTP:usb#vid_18d1', 'ios'],
    ['Vol:1A2B3C4D', 'ios'],
    ['vol1A2B3C4D', 'ios'],
    ['x-mtp:abc', 'ios'],
    ['', 'ios'],
  ])('%j is %s', (id, source) => {
    expect(deviceSourceOfId(id)).toBe(source);
  });
});

describe('switched off', () => {
  it.each([
    ['no origin', { origin: '' }],
    ['no site id', { siteId: '' }],
    ['an origin of slashes', { origin: '///' }],
  ])('with %s nothing is ever requested', async (_what, settings) => {
    const usage = await configureUsage(settings);
    trackAppLaunched();
    trackEvent('transfer_started', { source: 'ios' });
    setUsageEnabled(true);
    trackEvent('transfer_failed', { source: 'ios', reason: 'generic' });
    await flush();
    expect(usage.fetch).not.toHaveBeenCalled();
    expect(tt.callsTo('plugin:app|version')).toEqual([]);
  });

  it('a test build reports nothing unless the test asks for it', async () => {
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    vi.stubEnv('KV_USAGE_ORIGIN', TEST_ORIGIN);
    vi.stubEnv('KV_USAGE_SITE_ID', TEST_SITE_ID);
    resetUsageForTests();
    await initUsageEvents();
    setUsageEnabled(true);
    trackAppLaunched();
    trackEvent('transfer_started', { source: 'ios' });
    expect(fetch).not.toHaveBeenCalled();
  });

  it('nothing is sent before consent is given; consent off at launch means no app_launched in this page load', async () => {
    const usage = await configureUsage({ consent: false });
    trackEvent('transfer_started', { source: 'ios' });
    trackAppLaunched();
    setUsageEnabled(true);
    trackAppLaunched();
    trackEvent('transfer_started', { source: 'sdcard' });
    setUsageEnabled(false);
    trackEvent('transfer_started', { source: 'android' });
    expect(usage.eventNames()).toEqual(['transfer_started']);
    expect(usage.sent()[0]?.properties.source).toBe('sdcard');
  });

  it('app_launched goes once per page load, with the locale', async () => {
    const usage = await configureUsage();
    trackAppLaunched();
    trackAppLaunched();
    expect(usage.eventNames()).toEqual(['app_launched']);
    expect(usage.sent()[0]?.properties).toEqual({ locale: navigator.language, version: '0.4.1', edition: 'store' });
  });
});

describe('the request', () => {
  it('POSTs JSON to <origin>/api/track, keep-alive, with the body keys in order', async () => {
    useNavigationStore.setState({ currentScreen: 'progress' });
    const usage = await configureUsage({ origin: `${TEST_ORIGIN}//` });
    trackEvent('transfer_started', { source: 'ios' });
    const [request] = usage.sent();
    expect(request?.url).toBe(`${TEST_ORIGIN}/api/track`);
    expect(request?.init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' }, keepalive: true });
    expect(request?.init.signal).toBeInstanceOf(AbortSignal);
    expect(Object.keys(request!.body)).toEqual([
      'site_id',
      'type',
      'event_name',
      'properties',
      'hostname',
      'pathname',
      'querystring',
      'screenWidth',
      'screenHeight',
      'language',
      'page_title',
      'referrer',
      'anonymous_id',
    ]);
    expect(request?.body).toMatchObject({
      site_id: TEST_SITE_ID,
      type: 'custom_event',
      event_name: 'transfer_started',
      properties: '{"source":"ios","version":"0.4.1","edition":"store"}',
      hostname: 'com.kestrovan.windows',
      pathname: '/progress',
      querystring: '',
      screenWidth: screen.width,
      screenHeight: screen.height,
      language: navigator.language,
      page_title: 'Kestrovan',
      referrer: '',
    });
  });

  it('properties: nulls dropped, version and edition replace the caller’s, over 2048 characters only those two', async () => {
    const usage = await configureUsage();
    trackEvent('transfer_failed', { source: 'ios', reason: null, extra: undefined, version: 'mine', edition: 'x' });
    trackEvent('transfer_started', { source: 'a'.repeat(2048) });
    const fits = 'b'.repeat(2048 - '{"source":"","version":"0.4.1","edition":"store"}'.length);
    trackEvent('transfer_started', { source: fits });
    const [first, second, third] = usage.sent();
    expect(first?.body.properties).toBe('{"source":"ios","version":"0.4.1","edition":"store"}');
    expect(second?.body.properties).toBe('{"version":"0.4.1","edition":"store"}');
    expect(String(third?.body.properties)).toHaveLength(2048);
    expect(third?.properties.source).toBe(fits);
  });

  it('the version is "unknown" when the shell cannot tell', async () => {
    tt.fail('plugin:app|version', 'not allowed');
    const usage = await configureUsage();
    trackEvent('transfer_started', { source: 'ios' });
    expect(usage.sent()[0]?.properties.version).toBe('unknown');
  });

  it('the anonymous id is made once, stored, and reused; without local storage the key is left out', async () => {
    const usage = await configureUsage();
    trackEvent('transfer_started', { source: 'ios' });
    const id = localStorage.getItem(ANONYMOUS_ID_KEY);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    trackEvent('transfer_started', { source: 'ios' });
    expect(usage.sent().map((r) => r.body.anonymous_id)).toEqual([id, id]);

    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    trackEvent('transfer_started', { source: 'ios' });
    expect(Object.hasOwn(usage.sent()[2]!.body, 'anonymous_id')).toBe(false);
  });

  it('a storage that cannot be written gives no id rather than a new one each time', async () => {
    const usage = await configureUsage();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    trackEvent('transfer_started', { source: 'ios' });
    expect(Object.hasOwn(usage.sent()[0]!.body, 'anonymous_id')).toBe(false);
  });
});

describe('the first failure switches usage off for the page load', () => {
  it.each([
    ['a 404', async () => new Response('nope', { status: 404 }), 'HTTP 404'],
    ['a 500', async () => new Response(null, { status: 500 }), 'HTTP 500'],
    ['a network error', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
  ])('%s: one console line, then silence whatever the consent', async (_what, answer, reason) => {
    const usage = await configureUsage({ answer });
    trackEvent('transfer_started', { source: 'ios' });
    trackEvent('transfer_failed', { source: 'ios', reason: 'generic' }); // already in flight: not withdrawn
    await flush();
    expect(analyticsLines()).toEqual([`[analytics] disabled for this session: ${reason}`]);
    setUsageEnabled(false);
    setUsageEnabled(true);
    trackEvent('transfer_started', { source: 'ios' });
    await initUsageEvents();
    trackEvent('transfer_started', { source: 'ios' });
    await flush();
    expect(usage.fetch).toHaveBeenCalledTimes(2);
    expect(analyticsLines()).toHaveLength(1);
  });

  it('a collector that does not answer within 3000 ms is aborted, with one console line', async () => {
    const usage = await configureUsage({
      answer: (_url, init) =>
        new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(init.signal?.reason))),
    });
    vi.useFakeTimers();
    trackEvent('transfer_started', { source: 'ios' });
    await vi.advanceTimersByTimeAsync(2999);
    expect(analyticsLines()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect((usage.fetch.mock.calls[0]?.[1] as RequestInit).signal?.aborted).toBe(true);
    expect(analyticsLines()).toEqual(['[analytics] disabled for this session: no answer within 3000 ms']);
    trackEvent('transfer_started', { source: 'ios' });
    expect(usage.fetch).toHaveBeenCalledTimes(1);
  });

  it('a 2xx answer keeps usage on and is not read', async () => {
    const body = { json: vi.fn(), text: vi.fn() };
    const usage = await configureUsage({ answer: async () => Object.assign(new Response(null, { status: 202 }), body) });
    trackEvent('transfer_started', { source: 'ios' });
    await flush();
    trackEvent('transfer_started', { source: 'ios' });
    expect(usage.fetch).toHaveBeenCalledTimes(2);
    expect(body.json).not.toHaveBeenCalled();
    expect(body.text).not.toHaveBeenCalled();
    expect(analyticsLines()).toEqual([]);
  });

  it('a body that cannot be built switches off with "payload build failed"', async () => {
    const usage = await configureUsage();
    trackEvent('transfer_started', { source: 'ios', size: 10n });
    expect(usage.fetch).not.toHaveBeenCalled();
    expect(analyticsLines()).toHaveLength(1);
    expect(analyticsLines()[0]).toMatch(/^\[analytics\] disabled for this session: payload build failed: .*BigInt/);
  });

  it('a fetch that throws at once is caught the same way', async () => {
    await configureUsage();
    vi.stubGlobal('fetch', () => {
      throw new TypeError('Request with keepalive is not allowed');
    });
    expect(() => trackEvent('transfer_started', { source: 'ios' })).not.toThrow();
    expect(analyticsLines()).toEqual(['[analytics] disabled for this session: Request with keepalive is not allowed']);
  });
});
