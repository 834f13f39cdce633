// Usage events in the built page, with the collector intercepted: the test
// build reports to a loopback origin that page.route answers, so no request
// leaves the browser. Each test opts in to reporting (see TEST_OPT_IN_GLOBAL).

import { expect, test, type Page, type Route } from '@playwright/test';
import type { DeviceInfo, Prefs, StartTransferArgs, TransferResult } from '../src/bridge/types';
import { TEST_USAGE_SETTINGS } from '../src/usage/buildSettings';
import { connectedDevice } from '../src/testing/fixtures';
import { answer, emitEvent, fail, installBridge, pendingCount, rejectNext, resolveNext } from './bridge';

const ORIGIN = TEST_USAGE_SETTINGS.origin;
const TRACK_URL = `${ORIGIN}/api/track`;
const ID_KEY = 'kestrovan.analytics.anonymousId';

const PREFS: Prefs = {
  destination: '/media/Photos',
  organizationStyle: 'dateFolders',
  convertHeic: false,
  smartCopy: true,
  deleteAfterTransfer: false,
  theme: 'system',
  language: 'en',
  checkUpdatesOnLaunch: true,
  reduceMotion: false,
  shareUsageData: true,
};

const device = (id: string, name: string, source: DeviceInfo['source']): DeviceInfo => connectedDevice({ id, name, source });
const IPHONE = device('00008110-000A1B2C3D4E5F60', 'Anna’s iPhone', 'ios');
const PIXEL = device('mtp:usb#vid_18d1&pid_4ee1#R5CT30XYZ', 'Pixel 7 Pro', 'mtp');
const CARD = device('vol:1A2B3C4D', 'Canon (sdb1)', 'storage');

const RESULT: TransferResult = {
  completed: 41,
  skipped: 2,
  failed: [{ assetId: 42, filename: 'IMG_0042.HEIC', attempts: 1, error: 'disk full: /media/Photos/2024/IMG_0042.HEIC' }],
  deleteFailures: [],
  bytesTransferred: 123_456_789,
};

interface Sent {
  raw: string;
  body: Record<string, unknown>;
  properties: Record<string, unknown>;
  contentType: string | undefined;
}

interface Collector {
  sent: Sent[];
  held: Route[];
  names(): string[];
}

/** Intercepts the collector; `status` null holds every request unanswered. */
async function collector(page: Page, status: number | null = 204): Promise<Collector> {
  const col: Collector = { sent: [], held: [], names: () => col.sent.map((s) => String(s.body.event_name)) };
  await page.route(TRACK_URL, async (route) => {
    const raw = route.request().postData() ?? '';
    const body = JSON.parse(raw) as Record<string, unknown>;
    col.sent.push({
      raw,
      body,
      properties: JSON.parse(String(body.properties)) as Record<string, unknown>,
      contentType: route.request().headers()['content-type'],
    });
    if (status === null) {
      col.held.push(route);
      return;
    }
    await route.fulfill({ status, headers: { 'access-control-allow-origin': '*' } });
  });
  return col;
}

function analyticsLines(page: Page): string[] {
  const lines: string[] = [];
  page.on('console', (m) => {
    if (m.text().startsWith('[analytics]')) lines.push(`${m.type()} ${m.text()}`);
  });
  return lines;
}

async function optIn(page: Page): Promise<void> {
  await page.addInitScript(() => {
    (window as unknown as Record<string, unknown>).__kestrovanTestUsage = true;
  });
}

async function open(page: Page, prefs: Prefs | null = PREFS): Promise<void> {
  await installBridge(page, {
    answers: {
      ...(prefs ? { prefs_get: prefs } : {}),
      discover_devices: [IPHONE, PIXEL, CARD],
      check_apple_drivers_cmd: 'installed',
      app_info: {
        name: 'Kestrovan',
        version: '0.4.1',
        identifier: 'com.kestrovan.windows',
        logDir: '/home/anna/.local/share/Kestrovan/logs',
        dataDir: '/home/anna/.local/share/Kestrovan',
        deviceBackend: 'libimobiledevice; storage; wpd',
      },
      cancel_transfer: null,
      prefs_set: null,
    },
    failures: prefs ? {} : { prefs_get: 'bridge: prefs_get refused' },
    deferred: ['start_transfer'],
  });
  await page.goto('/index.html');
}

const args = (udid: string): StartTransferArgs => ({
  udid,
  destinationRoot: '/media/Photos',
  destinationStyle: 'dateFolders',
  convertHeicToJpeg: false,
  deleteSourceAfterTransfer: false,
});

/** Starts a transfer through the store, as the Start button does; waits until start_transfer is out. */
async function startTransfer(page: Page, udid: string): Promise<void> {
  const before = await pendingCount(page, 'start_transfer');
  await page.evaluate((a) => {
    const stores = (window as unknown as { __kestrovanTestStores: { transfer: { getState(): { start(a: unknown): Promise<void> } } } })
      .__kestrovanTestStores;
    void stores.transfer.getState().start(a);
  }, args(udid));
  await expect.poll(() => pendingCount(page, 'start_transfer')).toBe(before + 1);
}

async function cancelTransfer(page: Page): Promise<void> {
  await page.evaluate(() =>
    (window as unknown as { __kestrovanTestStores: { transfer: { getState(): { cancel(): Promise<void> } } } })
      .__kestrovanTestStores.transfer.getState()
      .cancel(),
  );
}

async function setPref(page: Page, key: keyof Prefs, value: unknown): Promise<void> {
  await page.evaluate(
    ([k, v]) =>
      (window as unknown as { __kestrovanTestStores: { prefs: { getState(): { set(k: unknown, v: unknown): Promise<void> } } } })
        .__kestrovanTestStores.prefs.getState()
        .set(k, v),
    [key, value] as const,
  );
}

/** Lets anything the page might still send reach the route before a test says nothing came. */
const settle = (page: Page) => page.waitForTimeout(400);

test.describe('with a collector configured', () => {
  test.beforeEach(async ({ page }) => optIn(page));

  test('app_launched goes once after the preferences loaded; the body keys are in order', async ({ page }) => {
    const col = await collector(page);
    await open(page);
    await expect.poll(() => col.names()).toEqual(['app_launched']);
    const [launch] = col.sent;
    expect(Object.keys(launch!.body)).toEqual([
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
    const screen = await page.evaluate(() => ({ w: window.screen.width, h: window.screen.height, lang: navigator.language }));
    expect(launch!.body).toMatchObject({
      site_id: TEST_USAGE_SETTINGS.siteId,
      type: 'custom_event',
      event_name: 'app_launched',
      hostname: 'com.kestrovan.windows',
      pathname: '/devicePicker',
      querystring: '',
      screenWidth: screen.w,
      screenHeight: screen.h,
      language: screen.lang,
      page_title: 'Kestrovan',
      referrer: '',
    });
    expect(launch!.properties).toEqual({ locale: screen.lang, version: '0.4.1', edition: 'store' });
    expect(launch!.contentType).toBe('application/json');
    await settle(page);
    expect(col.names()).toEqual(['app_launched']);
  });

  test('consent off at start-up: no app_launched, even after turning it on; transfer events then go', async ({ page }) => {
    const col = await collector(page);
    await open(page, { ...PREFS, shareUsageData: false });
    await startTransfer(page, IPHONE.id);
    await setPref(page, 'shareUsageData', true);
    await startTransfer(page, CARD.id); // the first is superseded: its answer is never needed
    await expect.poll(() => col.names()).toEqual(['transfer_started']);
    expect(col.sent[0]!.properties.source).toBe('sdcard');
    await settle(page);
    expect(col.names()).toEqual(['transfer_started']);
  });

  test('a failed preference load sends nothing, until a later change loads them; then the consent applies', async ({ page }) => {
    const col = await collector(page);
    await open(page, null);
    await startTransfer(page, IPHONE.id);
    await rejectNext(page, 'start_transfer', 'disk full: /media/Photos');
    await settle(page);
    expect(col.sent).toEqual([]);

    await answer(page, 'prefs_get', PREFS);
    await setPref(page, 'theme', 'dark');
    await startTransfer(page, PIXEL.id);
    await expect.poll(() => col.names()).toEqual(['transfer_started']);
    expect(col.sent[0]!.properties.source).toBe('android');
  });

  test('a transfer reports started and completed; a failure its class; a cancellation only its start', async ({ page }) => {
    const col = await collector(page);
    await open(page);
    await expect.poll(() => col.names()).toEqual(['app_launched']);

    await startTransfer(page, IPHONE.id);
    await resolveNext(page, 'start_transfer', RESULT);
    await startTransfer(page, PIXEL.id);
    await rejectNext(page, 'start_transfer', 'device unavailable: Pixel 7 Pro went away');
    await startTransfer(page, CARD.id);
    await cancelTransfer(page);
    await rejectNext(page, 'start_transfer', 'device: device unavailable: vol:1A2B3C4D');
    await startTransfer(page, CARD.id);
    await rejectNext(page, 'start_transfer', 'device: OPERATION CANCELLED');
    await startTransfer(page, IPHONE.id); // a barrier: everything before it has been sent
    await expect.poll(() => col.names()).toEqual([
      'app_launched',
      'transfer_started',
      'transfer_completed',
      'transfer_started',
      'transfer_failed',
      'transfer_started',
      'transfer_started',
      'transfer_started',
    ]);
    const props = col.sent.map((s) => s.properties);
    expect(props[2]).toMatchObject({ source: 'ios', files: 41, skipped: 2, failed: 1, megabytes: 123 });
    expect(typeof props[2]!.seconds).toBe('number');
    expect(props[4]).toEqual({ source: 'android', reason: 'disconnect', version: '0.4.1', edition: 'store' });
  });

  test('the source comes from the device id prefix alone, case-sensitively', async ({ page }) => {
    const col = await collector(page);
    await open(page);
    await expect.poll(() => col.names()).toEqual(['app_launched']);
    const table: [string, string][] = [
      [PIXEL.id, 'android'],
      [CARD.id, 'sdcard'],
      [IPHONE.id, 'ios'],
      ['MTP:usb#vid_18d1&pid_4ee1#R5CT30XYZ', 'ios'],
      ['VOL:1A2B3C4D', 'ios'],
      ['volume:1A2B3C4D', 'ios'],
    ];
    for (const [udid] of table) await startTransfer(page, udid);
    await expect.poll(() => col.sent.length).toBe(1 + table.length);
    expect(col.sent.slice(1).map((s) => s.properties.source)).toEqual(table.map(([, source]) => source));
  });

  test('no body carries a device name, device id, file name or path', async ({ page }) => {
    const col = await collector(page);
    await open(page);
    await emitEvent(page, 'device-change', [IPHONE, PIXEL, CARD]);
    await startTransfer(page, IPHONE.id);
    await emitEvent(page, 'transfer-progress', {
      total: 3,
      completed: 1,
      failed: 1,
      skipped: 0,
      bytesTransferred: 1000,
      bytesSkipped: 0,
      inFlightFilename: 'IMG_0043.HEIC',
      inFlightAssetId: 43,
      attempt: 1,
      lastFinished: { filename: 'IMG_0042.HEIC', outcome: 'failed' },
      enumerating: true,
    });
    await emitEvent(page, 'transfer-progress', {
      udid: IPHONE.id,
      remotePath: '/DCIM/100APPLE/IMG_0044.HEIC',
      bytesDownloaded: 1,
      totalBytes: 2,
    });
    await resolveNext(page, 'start_transfer', RESULT);
    await startTransfer(page, PIXEL.id);
    await rejectNext(page, 'start_transfer', 'disk full: /media/Photos/2024/IMG_0045.JPG (Pixel 7 Pro)');
    await startTransfer(page, CARD.id);
    await rejectNext(page, 'start_transfer', 'device: Canon (sdb1) /DCIM/100CANON/IMG_0046.JPG unreadable');
    await expect.poll(() => col.sent.length).toBe(7);
    const forbidden = [
      IPHONE.name,
      'Anna',
      IPHONE.id,
      '000A1B2C3D4E5F60',
      PIXEL.name,
      PIXEL.id,
      'R5CT30XYZ',
      CARD.name,
      CARD.id,
      '1A2B3C4D',
      'sdb1',
      'IMG_004',
      '.HEIC',
      '.JPG',
      '/media',
      'Photos',
      'DCIM',
      '/home',
    ];
    for (const s of col.sent) {
      for (const word of forbidden) expect(s.raw, `${word} in ${s.raw}`).not.toContain(word);
    }
    expect(col.names()).toEqual([
      'app_launched',
      'transfer_started',
      'transfer_completed',
      'transfer_started',
      'transfer_failed',
      'transfer_started',
      'transfer_failed',
    ]);
  });

  test('null properties are dropped; properties over 2048 characters shrink to version and edition', async ({ page }) => {
    const col = await collector(page);
    await open(page);
    await expect.poll(() => col.names()).toEqual(['app_launched']);
    await page.evaluate(() => {
      const usage = (window as unknown as { __kestrovanTestUsageApi: { trackEvent(n: string, p: object): void } })
        .__kestrovanTestUsageApi;
      usage.trackEvent('transfer_failed', { source: 'ios', reason: null, edition: 'mine' });
      usage.trackEvent('transfer_started', { source: 'x'.repeat(2100) });
    });
    await expect.poll(() => col.sent.length).toBe(3);
    expect(col.sent[1]!.body.properties).toBe('{"source":"ios","edition":"store","version":"0.4.1"}');
    expect(col.sent[2]!.body.properties).toBe('{"version":"0.4.1","edition":"store"}');
  });

  test('the anonymous id is made on the first event and kept across reloads', async ({ page }) => {
    const col = await collector(page);
    await open(page);
    await expect.poll(() => col.sent.length).toBe(1);
    const stored = await page.evaluate((key) => localStorage.getItem(key), ID_KEY);
    expect(stored).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await page.reload();
    await expect.poll(() => col.sent.length).toBe(2);
    await page.reload();
    await expect.poll(() => col.sent.length).toBe(3);
    expect(col.sent.map((s) => s.body.anonymous_id)).toEqual([stored, stored, stored]);
    expect(col.names()).toEqual(['app_launched', 'app_launched', 'app_launched']);
  });

  test('a 404 switches usage off with exactly one console line', async ({ page }) => {
    const lines = analyticsLines(page);
    const col = await collector(page, 404);
    await open(page);
    await expect.poll(() => lines).toEqual(['debug [analytics] disabled for this session: HTTP 404']);
    await startTransfer(page, IPHONE.id);
    await resolveNext(page, 'start_transfer', RESULT);
    await startTransfer(page, CARD.id);
    await rejectNext(page, 'start_transfer', 'disk full: x');
    await settle(page);
    expect(col.names()).toEqual(['app_launched']);
    expect(lines).toHaveLength(1);
  });

  test('a request held past 3000 ms is aborted and switches usage off with exactly one console line', async ({ page }) => {
    await page.clock.install();
    const lines = analyticsLines(page);
    const col = await collector(page, null);
    await open(page);
    await expect.poll(() => col.held.length).toBe(1);
    expect(lines).toEqual([]);
    await page.clock.runFor(3000);
    await expect.poll(() => lines).toEqual(['debug [analytics] disabled for this session: no answer within 3000 ms']);
    await startTransfer(page, IPHONE.id);
    await resolveNext(page, 'start_transfer', RESULT);
    await settle(page);
    expect(col.names()).toEqual(['app_launched']);
    expect(lines).toHaveLength(1);
    for (const route of col.held) await route.abort().catch(() => undefined);
  });
});

test('with no collector configured nothing is ever requested', async ({ page }) => {
  // No opt-in: the page runs as a build without an origin does.
  const requested: string[] = [];
  page.on('request', (r) => requested.push(r.url()));
  const seen: string[] = [];
  await page.route(`${ORIGIN}/**`, async (route) => {
    seen.push(route.request().url());
    await route.fulfill({ status: 204, headers: { 'access-control-allow-origin': '*' } });
  });
  await open(page);
  await fail(page, 'prefs_set', 'never mind');
  await setPref(page, 'shareUsageData', true);
  await startTransfer(page, IPHONE.id);
  await resolveNext(page, 'start_transfer', RESULT);
  await startTransfer(page, PIXEL.id);
  await rejectNext(page, 'start_transfer', 'disk full: x');
  await page.reload();
  await settle(page);
  expect(seen).toEqual([]);
  expect(requested.filter((u) => u.startsWith(ORIGIN))).toEqual([]);
  expect(await page.evaluate((key) => localStorage.getItem(key), ID_KEY)).toBeNull();
});
