import { expect, test, type Page } from '@playwright/test';
import type { StoreApi, UseBoundStore } from 'zustand';
import type { DeviceInfo } from '../src/bridge/types';
import type { DeviceState } from '../src/stores/deviceStore';
import { appInfo, connectedDevice, savedPrefs, transferProgress as progress, transferResult as result } from '../src/testing/fixtures';
import { emitEvent, installBridge, isListening, pendingCount, resolveNext } from './bridge';

// A tooltip belongs to the element under the pointer: it goes when the
// element goes (a click that changes the screen, a line that is removed),
// even though the pointer has not moved, and never labels what took its place.

const OUT = 'test-results/tooltips';
const IPHONE: DeviceInfo = connectedDevice({ id: '00008110-000A1B2C3D4E5F60', name: 'Anna’s iPhone' });

async function open(page: Page) {
  await installBridge(page, {
    answers: {
      discover_devices: [],
      check_apple_drivers_cmd: 'installed',
      app_info: appInfo(),
      prefs_get: savedPrefs({ reduceMotion: true }),
      prefs_set: null,
      copied_count: 0,
      cancel_transfer: null,
      count_media_in_folder: { photos: 10, videos: 2, total: 12 },
      list_known_devices: [],
      'plugin:notification|is_permission_granted': true,
    },
    deferred: ['start_transfer'],
  });
  await page.goto('/index.html');
  await expect.poll(() => isListening(page, 'kestrovan://close-requested')).toBe(true);
  await page.evaluate(() => document.fonts.ready);
}

const tip = (page: Page) => page.getByRole('tooltip');
/** The web view's own tooltips come from `title` attributes; the page uses none. */
const nativeTooltips = (page: Page) => page.locator('[title]');

/** Rests the pointer on the middle of the element. */
async function restOn(page: Page, selector: ReturnType<Page['locator']>) {
  const box = (await selector.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  return box;
}

/** Long enough for a tooltip to have shown, were one due. */
const pastTheDelay = (page: Page) => page.waitForTimeout(1_000);

test.use({ viewport: { width: 960, height: 720 } });

test('the Settings tooltip goes with the click that opens settings, and Back’s goes with the way back', async ({ page }) => {
  await open(page);
  await expect(nativeTooltips(page)).toHaveCount(0);
  const gear = page.locator('.canvas-head-actions').getByRole('button', { name: 'Settings' });
  const at = await restOn(page, gear);
  await expect(tip(page)).toHaveText('Settings');
  // Under the pointer, inside the window.
  const shown = (await tip(page).boundingBox())!;
  expect(shown.y).toBeGreaterThan(at.y);
  expect(shown.x + shown.width).toBeLessThanOrEqual(960);
  await page.screenshot({ path: `${OUT}/settings-tooltip.png` });

  await page.mouse.down();
  await page.mouse.up();
  const back = page.locator('.canvas-head-actions').getByRole('button', { name: 'Back' });
  await expect(back).toBeVisible();
  // The Back button sits where the gear was: nothing may call it "Settings".
  const backBox = (await back.boundingBox())!;
  expect(Math.abs(backBox.x - at.x)).toBeLessThan(2);
  await expect(tip(page)).toHaveCount(0);
  await expect(nativeTooltips(page)).toHaveCount(0);
  await pastTheDelay(page);
  await expect(page.getByRole('tooltip', { name: 'Settings' })).toHaveCount(0);

  // Moving onto Back shows its own; clicking it goes back and takes the tooltip along.
  await restOn(page, back);
  await page.mouse.move(backBox.x + backBox.width / 2 + 2, backBox.y + backBox.height / 2);
  await expect(tip(page)).toHaveText('Back');
  await page.mouse.down();
  await page.mouse.up();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Connect a device');
  await expect(tip(page)).toHaveCount(0);
  await pastTheDelay(page);
  await expect(page.getByRole('tooltip', { name: 'Back' })).toHaveCount(0);
});

test('a finished file’s name tooltip goes when the transfer ends and the summary replaces the row', async ({ page }) => {
  await open(page);
  await emitEvent(page, 'device-change', [IPHONE]);
  await page.getByRole('button', { name: 'Start Transfer' }).click();
  await expect.poll(() => pendingCount(page, 'start_transfer')).toBe(1);
  await emitEvent(page, 'transfer-progress', progress({ enumerating: false, total: 2, completed: 1, lastFinished: { filename: 'IMG_0001.HEIC', outcome: 'copied' } }));
  await restOn(page, page.locator('.activity-row .nm'));
  await expect(tip(page)).toHaveText('IMG_0001.HEIC');
  await expect(nativeTooltips(page)).toHaveCount(0);

  await resolveNext(page, 'start_transfer', result({ completed: 2, bytesTransferred: 4_000_000 }));
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Done!');
  await expect(tip(page)).toHaveCount(0);
  await expect(nativeTooltips(page)).toHaveCount(0);
  await pastTheDelay(page);
  await expect(tip(page)).toHaveCount(0);
});

test('a tooltip goes the moment its element is removed, with the pointer still on the spot', async ({ page }) => {
  await open(page);
  await page.evaluate(() => {
    const stores = (window as unknown as { __kestrovanTestStores: { device: UseBoundStore<StoreApi<DeviceState>> } }).__kestrovanTestStores;
    stores.device.setState({ lastError: 'libimobiledevice ffi error: usbmuxd is not running' });
  });
  const line = page.getByRole('alert').getByText(/^Device: /);
  await restOn(page, line);
  await expect(tip(page)).toHaveText('Device: libimobiledevice ffi error: usbmuxd is not running');
  await page.evaluate(() => {
    const stores = (window as unknown as { __kestrovanTestStores: { device: UseBoundStore<StoreApi<DeviceState>> } }).__kestrovanTestStores;
    stores.device.setState({ lastError: null });
  });
  await expect(page.getByRole('alert')).toHaveCount(0);
  await expect(tip(page)).toHaveCount(0);
});

test('a key press hides a window button’s tooltip', async ({ page }) => {
  await open(page);
  await restOn(page, page.getByRole('button', { name: 'Maximize' }));
  await expect(tip(page)).toHaveText('Maximize');
  await page.keyboard.press('Shift');
  // Any key press hides it, as the desktop's tooltips do.
  await expect(tip(page)).toHaveCount(0);
});
