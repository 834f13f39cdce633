import { expect, test, type Page } from '@playwright/test';
import type { StoreApi, UseBoundStore } from 'zustand';
import type { DeviceInfo } from '../src/bridge/types';
import type { DeviceState } from '../src/stores/deviceStore';
import type { NavigationState } from '../src/stores/navigationStore';
import type { TransferState } from '../src/stores/transferStore';
import { appInfo, connectedDevice, savedPrefs, transferProgress as progress, transferResult as result } from '../src/testing/fixtures';
import { emitEvent, installBridge, isListening, pendingCount, resolveNext } from './bridge';

// A keyboard user walks every screen with Tab: each stop must show a focus
// ring that is drawn and not cut off by the window or by any box that clips
// its content.

const OUT = 'test-results/focus';

interface TestStores {
  device: UseBoundStore<StoreApi<DeviceState>>;
  navigation: UseBoundStore<StoreApi<NavigationState>>;
  transfer: UseBoundStore<StoreApi<TransferState>>;
}

const IPHONE: DeviceInfo = connectedDevice({ id: '00008110-000A1B2C3D4E5F60', name: 'Anna’s iPhone' });
const PIXEL: DeviceInfo = connectedDevice({ id: 'mtp:usb-1-4', name: 'Pixel 8 Pro', source: 'mtp' });

const prefs = savedPrefs({ reduceMotion: true });

async function open(page: Page, driverStatus = 'installed') {
  await installBridge(page, {
    answers: {
      discover_devices: [],
      check_apple_drivers_cmd: driverStatus,
      app_info: appInfo({ deviceBackend: 'noop; storage' }),
      prefs_get: prefs,
      prefs_set: null,
      copied_count: 1234,
      cancel_transfer: null,
      open_folder: null,
      count_media_in_folder: { photos: 10, videos: 2, total: 12 },
      wait_for_apple_drivers_cmd: 'notInstalled',
      list_known_devices: [{ id: IPHONE.id, name: 'Anna’s iPhone', assetCount: 812, lastSeenAt: 1765800000000 }],
      db_health: { user_version: 6, devices: 1, assets: 812, transfers: 3, transferred: 800 },
      'plugin:notification|is_permission_granted': true,
    },
    deferred: ['start_transfer', 'install_apple_drivers_cmd'],
  });
  await page.goto('/index.html');
  await expect.poll(() => isListening(page, 'kestrovan://close-requested')).toBe(true);
  await page.evaluate(() => document.fonts.ready);
}

const stores = <R, A = null>(page: Page, fn: (s: TestStores, arg: A) => R, arg: A | null = null) =>
  page.evaluate(`(${fn.toString()})(window.__kestrovanTestStores, ${JSON.stringify(arg)})`) as Promise<R>;

interface Stop {
  what: string;
  /** Why the ring cannot be seen, or null when it can. */
  fault: string | null;
}

/** The focused element, and whether its ring is drawn and wholly visible. */
function inspectFocus(page: Page): Promise<Stop | null> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return null;
    const describe = (e: Element) => {
      const label = e.getAttribute('aria-label') ?? (e.textContent ?? '').trim().slice(0, 40);
      const cls = typeof e.className === 'string' && e.className ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
      return `${e.tagName.toLowerCase()}${cls} "${label}"`;
    };
    const what = describe(el);
    const cs = getComputedStyle(el);
    // The web view's own "auto" ring is the system's to draw, faint or absent on some: the page draws its own.
    if (cs.outlineStyle === 'auto') return { what, fault: "only the web view's built-in ring" };
    const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0;
    // A ring drawn as a box shadow: its widest spread.
    const spreads = [...cs.boxShadow.matchAll(/(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px/g)].map((m) => parseFloat(m[4]!));
    const shadow = cs.boxShadow !== 'none' && spreads.some((s) => s > 0);
    if (!outline && !shadow) return { what, fault: 'no focus ring' };
    const reach = outline
      ? Math.max(0, parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth))
      : Math.max(...spreads);
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return { what, fault: 'focused but not laid out' };
    const ring = { left: box.left - reach, top: box.top - reach, right: box.right + reach, bottom: box.bottom + reach };
    const SLACK = 0.5;
    const outside = (clip: { left: number; top: number; right: number; bottom: number }) =>
      ring.left < clip.left - SLACK || ring.top < clip.top - SLACK || ring.right > clip.right + SLACK || ring.bottom > clip.bottom + SLACK;
    if (outside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight })) return { what, fault: 'ring cut by the window' };
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const r = a.getBoundingClientRect();
      // The padding box: what the clipping keeps.
      const clip = {
        left: r.left + a.clientLeft,
        top: r.top + a.clientTop,
        right: r.left + a.clientLeft + a.clientWidth,
        bottom: r.top + a.clientTop + a.clientHeight,
      };
      if (outside(clip)) return { what, fault: `ring cut by ${describe(a).split(' ')[0]}` };
    }
    return { what, fault: null };
  });
}

/** Tabs from the top of the page through every stop until the first comes round again. */
async function walk(page: Page, screen: string): Promise<string[]> {
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  const faults: string[] = [];
  const seen: string[] = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    // Two frames: a ring that fades in (reduced motion: near at once) has then been drawn.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const stop = await inspectFocus(page);
    if (stop === null) continue;
    // Two stops can read alike; the element itself tells them apart.
    const key = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement & { __focusWalkId?: number };
      const w = window as unknown as { __focusWalkNext?: number };
      if (el.__focusWalkId === undefined) el.__focusWalkId = (w.__focusWalkNext = (w.__focusWalkNext ?? 0) + 1);
      return `${el.__focusWalkId}`;
    });
    if (seen.includes(key)) break;
    seen.push(key);
    if (stop.fault) faults.push(`${screen}: ${stop.what}: ${stop.fault}`);
  }
  // Every screen has at least the three window buttons and one control of its own.
  expect(seen.length, screen).toBeGreaterThan(3);
  return faults;
}

test.use({ viewport: { width: 880, height: 640 } });

test('every Tab stop of every screen shows a focus ring that nothing cuts off', async ({ page }) => {
  // Seven screens and states, some eighty key presses each on a loaded machine.
  test.slow();
  const faults: string[] = [];
  await open(page);

  // The connect view, with its troubleshooting list open.
  await expect(page.getByRole('heading', { level: 2 })).toHaveText('Waiting for a device…');
  await page.getByText('Troubleshooting').click();
  faults.push(...(await walk(page, 'connect')));
  await page.screenshot({ path: `${OUT}/connect.png` });

  // The set-up view with two devices.
  await emitEvent(page, 'device-change', [IPHONE, PIXEL]);
  await expect(page.locator('.device-choice')).toHaveCount(2);
  faults.push(...(await walk(page, 'set-up')));

  // Progress, with finished rows.
  await page.getByRole('button', { name: 'Start Transfer' }).click();
  await expect.poll(() => pendingCount(page, 'start_transfer')).toBe(1);
  await emitEvent(page, 'transfer-progress', progress({ enumerating: false, total: 10, completed: 2, lastFinished: { filename: 'IMG_0001.HEIC', outcome: 'copied' } }));
  faults.push(...(await walk(page, 'progress')));

  // The summary, with a failed file.
  await resolveNext(page, 'start_transfer', result({ completed: 9, bytesTransferred: 9_000_000, failed: [{ assetId: 1, filename: 'IMG_0002.HEIC', attempts: 1, error: 'io: Input/output error (os error 5)' }] }));
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Finished with problems');
  faults.push(...(await walk(page, 'summary')));

  // Settings, and the developer screen behind it.
  await stores(page, (s) => s.navigation.getState().navigate('settings'));
  await expect(page.getByRole('button', { name: 'Back' })).toBeVisible();
  faults.push(...(await walk(page, 'settings')));
  await stores(page, (s) => s.navigation.getState().navigate('devTools'));
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Kestrovan · Dev Tools');
  faults.push(...(await walk(page, 'developer tools')));

  // The driver screen.
  await stores(page, (s) => {
    s.device.setState({ devices: [], driverStatus: 'notInstalled' });
    s.navigation.getState().navigate('appleDriverSetup');
  });
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Apple USB Drivers Required');
  faults.push(...(await walk(page, 'driver set-up')));

  expect(faults).toEqual([]);
});
