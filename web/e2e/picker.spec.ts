import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';
import type { TestTransportSetup } from '../src/bridge/testing/testTransport';
import type { DeviceInfo, Prefs } from '../src/bridge/types';
import { appInfo as sampleAppInfo, connectedDevice, savedPrefs } from '../src/testing/fixtures';
import { answer, emitEvent, installBridge, isListening, recordedCalls, rejectNext, resolveNext } from './bridge';

const OUT = 'test-results/picker';

const appInfo = (deviceBackend = 'libimobiledevice; storage') => sampleAppInfo({ deviceBackend });

const prefs = (changes: Partial<Prefs> = {}) => savedPrefs({ reduceMotion: true, ...changes });

const device = (id: string, changes: Partial<DeviceInfo> = {}): DeviceInfo =>
  connectedDevice({ id, name: 'Anna’s iPhone', ...changes });
const iphone = device('00008110-000A1B2C3D4E5F60');
const pixel = device('mtp:usb-1-4', { name: 'Pixel 8 Pro', source: 'mtp' });
const sdCard = device('storage:/media/anna/EOS_DIGITAL', { name: 'EOS_DIGITAL', source: 'storage', kind: 'storage' });

test.use({ viewport: { width: 1100, height: 820 } });

/** `drawn` false: the page is left to wait, for preferences the test holds back. */
async function open(page: Page, setup: TestTransportSetup = {}, { drawn = true } = {}) {
  await installBridge(page, {
    ...setup,
    answers: {
      discover_devices: [],
      check_apple_drivers_cmd: 'installed',
      app_info: appInfo(),
      prefs_get: prefs(),
      prefs_set: null,
      copied_count: 0,
      open_folder: null,
      cancel_transfer: null,
      ...setup.answers,
    },
  });
  await page.goto('/index.html');
  if (!drawn) return;
  await expect.poll(() => isListening(page, 'device-change')).toBe(true);
  await page.evaluate(() => document.fonts.ready);
}

const h1 = (page: Page) => page.getByRole('heading', { level: 1 });
const start = (page: Page) => page.getByRole('button', { name: 'Start Transfer' });
const reason = (page: Page) => page.getByTestId('blocking-reason');
const calls = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);

async function shot(page: Page, name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: `${OUT}/${name}.png`, fullPage: false });
}

test('the connect view: fixed lines, the cable, searching, the noop card with the backend text, the error card, troubleshooting', async ({ page }) => {
  await open(page, {
    answers: { app_info: appInfo('noop; storage') },
    deferred: ['discover_devices'],
  });
  await expect(page.getByRole('heading', { level: 2 })).toHaveText('Loading…');
  await resolveNext(page, 'discover_devices', []);
  await expect(page.getByRole('heading', { level: 2 })).toHaveText('Waiting for a device…');
  await expect(h1(page)).toHaveText('Connect a device');
  await expect(page.getByText('Step 1 of 3')).toBeVisible();
  await expect(page.getByRole('status', { name: 'Searching' })).toBeVisible();
  const cable = page.locator('.cable-stage svg.cable');
  await expect(cable).toHaveAttribute('viewBox', '0 0 480 200');
  await expect(cable.locator('path')).toHaveCount(2);
  const noop = page.getByTestId('backend-card');
  await expect(noop).toContainText('iPhone support not loaded');
  await expect(noop.locator('.picker-card-mono')).toHaveText('backend: noop; storage');
  await page.getByText('Troubleshooting').click();
  await expect(page.getByText('Try a different USB cable')).toBeVisible();
  const axe = await new AxeBuilder({ page }).include('.canvas').analyze();
  expect(axe.violations.map((v) => v.id)).toEqual([]);
  await shot(page, 'connect-view');
});

test('the connect view with a failed refresh and a backend with the Apple library', async ({ page }) => {
  await open(page, { failures: { discover_devices: 'device: usbmuxd is not running <script>x</script>' } });
  await expect(page.getByTestId('connect-error')).toHaveText('device: usbmuxd is not running <script>x</script>');
  await expect(page.getByTestId('backend-card')).toHaveCount(0);
  await shot(page, 'connect-view-error');
});

test('until the preferences answer the page draws nothing of its own; its first screen is already in their theme, with their destination', async ({
  page,
}) => {
  await open(page, { answers: { discover_devices: [iphone] }, deferred: ['prefs_get'] }, { drawn: false });
  await expect.poll(async () => (await recordedCalls(page)).map((c) => c.cmd)).toEqual(['prefs_get']);
  // What the document holds when the page first puts anything on it.
  await page.evaluate(() => {
    const root = document.getElementById('root')!;
    const seen = new MutationObserver(() => {
      seen.disconnect();
      (window as unknown as { __first: unknown }).__first = {
        theme: document.documentElement.getAttribute('data-theme'),
        text: root.textContent,
      };
    });
    seen.observe(root, { childList: true, subtree: true });
  });
  await page.waitForTimeout(300);
  await expect(page.locator('#root > *')).toHaveCount(0);
  await resolveNext(page, 'prefs_get', prefs({ theme: 'dark' }));
  await expect(h1(page)).toHaveText('iPhone detected');
  await expect(start(page)).toBeEnabled();
  await expect(reason(page)).toHaveCount(0);
  await expect(page.getByTestId('path-crumbs').locator('.crumb')).toHaveText(['home', 'anna', 'Pictures', 'Phone']);
  const first = await page.evaluate(() => (window as unknown as { __first: { theme: string | null; text: string } }).__first);
  expect(first.theme).toBe('dark');
  expect(first.text).not.toContain('(no folder selected)');
  expect(first.text).not.toContain('Choose a destination folder to continue.');
});

test('a locked and untrusted phone: the badge names trust, hint and reason name the lock', async ({ page }) => {
  await open(page, { answers: { discover_devices: [device('locked', { isLocked: true, requiresUserTrust: true })] } });
  const card = page.getByTestId('device-card');
  await expect(card.locator('.pill')).toHaveText('Tap "Trust" on iPhone');
  await expect(card.locator('.pill')).toHaveClass(/pill-warn/);
  await expect(page.getByTestId('setup-hint')).toHaveText('Unlock the device to continue.');
  await expect(reason(page)).toHaveText('Unlock the device to continue.');
  await expect(start(page)).toBeDisabled();
  await shot(page, 'setup-locked-phone');
  // Unlocked, still untrusted.
  await emitEvent(page, 'device-change', [device('locked', { requiresUserTrust: true })]);
  await expect(page.getByTestId('setup-hint')).toHaveText('Tap "Trust" on the device, then we\'ll connect.');
  await expect(reason(page)).toHaveText('Tap "Trust" on the device to continue.');
  // Trusted: ready.
  await emitEvent(page, 'device-change', [device('locked')]);
  await expect(card.locator('.pill')).toHaveText('Trusted');
  await expect(page.getByTestId('setup-hint')).toHaveCount(0);
  await expect(start(page)).toBeEnabled();
});

test('two devices, the selected one unplugged: the other is selected and the single-device layout shows', async ({ page }) => {
  await open(page, { answers: { discover_devices: [iphone, sdCard], copied_count: 1234 } });
  await expect(h1(page)).toHaveText('Devices detected');
  const choices = page.getByRole('radiogroup', { name: 'Device' }).getByRole('radio');
  await expect(choices).toHaveCount(2);
  await expect(choices.first()).toHaveAttribute('aria-checked', 'true');
  await expect(page.getByTestId('copied-here')).toHaveText('1,234 already copied to this folder');
  await page.getByRole('radio', { name: 'EOS_DIGITAL' }).click();
  await expect(page.getByRole('radio', { name: 'EOS_DIGITAL' })).toHaveAttribute('aria-checked', 'true');
  await expect(page.getByRole('radio', { name: 'EOS_DIGITAL' }).locator('.pill')).toHaveText('Ready');
  await expect.poll(async () => (await calls(page, 'copied_count')).map((a) => a.udid)).toEqual([iphone.id, sdCard.id]);
  await page.mouse.move(0, 0);
  const axeTwo = await new AxeBuilder({ page }).include('.canvas').analyze();
  expect(axeTwo.violations.map((v) => v.id)).toEqual([]);
  await shot(page, 'setup-two-devices');
  await emitEvent(page, 'device-change', [iphone]);
  await expect(h1(page)).toHaveText('iPhone detected');
  await expect(page.getByRole('radio', { name: 'Anna’s iPhone' })).toHaveCount(0);
  await expect(page.getByTestId('device-card')).toContainText('Anna’s iPhone');
  await expect(page.getByTestId('device-card')).toContainText('Connected via USB');
  expect(await page.evaluate(() => window.__kestrovanTestStores!.device.getState().selectedUdid)).toBe(iphone.id);
  const axe = await new AxeBuilder({ page }).include('.canvas').analyze();
  expect(axe.violations.map((v) => v.id)).toEqual([]);
  await shot(page, 'setup-one-device');
});

test('a stale copied_count answer (the earlier one arriving last) is dropped; 0 is hidden', async ({ page }) => {
  await open(page, { answers: { discover_devices: [iphone] }, deferred: ['prefs_get'] }, { drawn: false });
  // Hold every copied_count so the test answers them in its own order.
  await page.evaluate(() => {
    const tt = window.__kestrovanTest!;
    const post = tt.post.bind(tt);
    const held: { resolve(v: unknown): void }[] = [];
    (window as unknown as { __held: typeof held }).__held = held;
    tt.post = (m) => {
      if (m.cmd !== 'copied_count') return post(m);
      tt.calls.push({ cmd: m.cmd, args: structuredClone(m.args) });
      return new Promise((resolve) => held.push({ resolve }));
    };
  });
  const settleHeld = (i: number, n: number) =>
    page.evaluate(([i, n]) => (window as unknown as { __held: { resolve(v: unknown): void }[] }).__held[i]!.resolve(n), [i, n] as const);
  await resolveNext(page, 'prefs_get', prefs());
  await expect.poll(async () => (await calls(page, 'copied_count')).length).toBe(1);
  await answer(page, 'plugin:dialog|open', 'D:\\Photos\\');
  await page.getByRole('button', { name: 'Change…' }).click();
  await expect(page.getByTestId('path-crumbs').locator('.crumb')).toHaveText(['D:', 'Photos']);
  await expect(page.getByTestId('path-crumbs').locator('.leaf')).toHaveText('Photos');
  await expect.poll(async () => (await calls(page, 'copied_count')).map((a) => a.destinationRoot)).toEqual([
    '/home/anna/Pictures/Phone',
    'D:\\Photos\\',
  ]);
  await settleHeld(1, 42);
  await expect(page.getByTestId('copied-here')).toHaveText('42 already copied to this folder');
  await settleHeld(0, 9000);
  await page.waitForTimeout(50);
  await expect(page.getByTestId('copied-here')).toHaveText('42 already copied to this folder');
  // A count of 0 is not shown.
  await answer(page, 'plugin:dialog|open', '/home/a/Pictures/');
  await page.getByRole('button', { name: 'Change…' }).click();
  await expect(page.getByTestId('path-crumbs').locator('.crumb')).toHaveText(['home', 'a', 'Pictures']);
  await settleHeld(2, 0);
  await expect(page.getByTestId('copied-here')).toHaveCount(0);
});

test('the driver jump: "notInstalled" with a card stays, without it jumps; a device leads back; the way on without an iPhone', async ({ page }) => {
  await open(page, { answers: { discover_devices: [sdCard], check_apple_drivers_cmd: 'notInstalled' } });
  await expect(h1(page)).toHaveText('SD Card detected');
  await emitEvent(page, 'device-change', []);
  await expect(h1(page)).toHaveText('Apple USB Drivers Required');
  await expect(page.locator('.rail')).toHaveCount(0);
  await emitEvent(page, 'device-change', [pixel]);
  await expect(h1(page)).toHaveText('Android phone detected');
  await emitEvent(page, 'device-change', []);
  await expect(h1(page)).toHaveText('Apple USB Drivers Required');
  await page.getByRole('button', { name: 'Continue without an iPhone' }).click();
  await expect(h1(page)).toHaveText('Connect a device');
  await emitEvent(page, 'device-change', [sdCard]);
  await expect(h1(page)).toHaveText('SD Card detected');
  await emitEvent(page, 'device-change', []);
  await page.waitForTimeout(100);
  await expect(h1(page)).toHaveText('Connect a device');
});

test('"inconclusive" with nothing connected never jumps', async ({ page }) => {
  await open(page, { answers: { check_apple_drivers_cmd: 'inconclusive' } });
  await expect(page.getByRole('heading', { level: 2 })).toHaveText('Waiting for a device…');
  await page.waitForTimeout(100);
  await expect(h1(page)).toHaveText('Connect a device');
});

test.describe('the driver screen', () => {
  const driverScreen = async (page: Page) => {
    await open(page, {
      answers: { check_apple_drivers_cmd: 'notInstalled' },
      deferred: ['install_apple_drivers_cmd', 'wait_for_apple_drivers_cmd'],
    });
    await expect(h1(page)).toHaveText('Apple USB Drivers Required');
  };
  const install = (page: Page) => page.getByRole('button', { name: /^(Install Automatically|Installing…)$/ });
  const message = (page: Page) => page.locator('.drivers-message');

  test('"storeFallbackOpened" then "installed": the messages, a refresh, then the device picker', async ({ page }) => {
    await driverScreen(page);
    await page.mouse.move(0, 0);
    const axe = await new AxeBuilder({ page }).include('.canvas').analyze();
    expect(axe.violations.map((v) => v.id)).toEqual([]);
    await shot(page, 'driver-screen');
    await install(page).click();
    await expect(install(page)).toHaveText('Installing…');
    await expect(install(page)).toBeDisabled();
    await resolveNext(page, 'install_apple_drivers_cmd', 'storeFallbackOpened');
    await expect(message(page)).toHaveText('Microsoft Store opened. Complete the install there, then return.');
    await expect(install(page)).toBeDisabled();
    expect(await calls(page, 'wait_for_apple_drivers_cmd')).toEqual([{ timeoutSecs: 60 }]);
    await shot(page, 'driver-screen-waiting');
    await answer(page, 'check_apple_drivers_cmd', 'installed');
    await resolveNext(page, 'wait_for_apple_drivers_cmd', 'installed');
    await expect(h1(page)).toHaveText('Connect a device');
    expect((await calls(page, 'discover_devices')).length).toBe(2);
  });

  test('"wingetSucceeded" then a time-out: the button again, the message kept; "failed" still waits', async ({ page }) => {
    await driverScreen(page);
    await install(page).click();
    await resolveNext(page, 'install_apple_drivers_cmd', 'wingetSucceeded');
    await expect(message(page)).toHaveText('winget completed. Waiting for Apple Mobile Device Service to register…');
    await resolveNext(page, 'wait_for_apple_drivers_cmd', 'notInstalled');
    await expect(install(page)).toBeEnabled();
    await expect(install(page)).toHaveText('Install Automatically');
    await expect(message(page)).toHaveText('winget completed. Waiting for Apple Mobile Device Service to register…');
    await install(page).click();
    await expect(message(page)).toHaveCount(0);
    await resolveNext(page, 'install_apple_drivers_cmd', 'failed');
    await expect(message(page)).toContainText('Both winget and the Store fallback failed.');
    await expect.poll(async () => (await calls(page, 'wait_for_apple_drivers_cmd')).length).toBe(2);
    await expect(install(page)).toBeDisabled();
    await resolveNext(page, 'wait_for_apple_drivers_cmd', 'notInstalled');
    await expect(install(page)).toBeEnabled();
    await expect(h1(page)).toHaveText('Apple USB Drivers Required');
  });

  test('pressed from the keyboard, the button has the focus again when the attempt ends', async ({ page }) => {
    await driverScreen(page);
    await install(page).focus();
    await page.keyboard.press('Enter');
    await expect(install(page)).toBeDisabled();
    await resolveNext(page, 'install_apple_drivers_cmd', 'wingetSucceeded');
    await resolveNext(page, 'wait_for_apple_drivers_cmd', 'notInstalled');
    await expect(install(page)).toBeEnabled();
    await expect(install(page)).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(install(page)).toHaveText('Installing…');
    await rejectNext(page, 'install_apple_drivers_cmd', 'pkexec: dismissed');
    await expect(install(page)).toBeFocused();
  });

  test('the install throwing: "Install failed: …", no wait; a second press clears it at once; the Store link', async ({ page }) => {
    await driverScreen(page);
    await install(page).click();
    await rejectNext(page, 'install_apple_drivers_cmd', 'libimobiledevice ffi error: install_apple_drivers join: task panicked');
    await expect(message(page)).toHaveText('Install failed: libimobiledevice ffi error: install_apple_drivers join: task panicked');
    await expect(install(page)).toBeEnabled();
    expect(await calls(page, 'wait_for_apple_drivers_cmd')).toEqual([]);
    await shot(page, 'driver-screen-failed');
    await install(page).click();
    await expect(message(page)).toHaveCount(0);
    await page.getByRole('link', { name: 'Apple Devices on Microsoft Store' }).click();
    expect(await calls(page, 'plugin:shell|open')).toEqual([{ path: 'https://apps.microsoft.com/detail/9NP83LWLPZ9K' }]);
    // The page stays where it was: the link goes to the system browser, not into the window.
    expect(new URL(page.url()).pathname).toBe('/index.html');
    await expect(h1(page)).toHaveText('Apple USB Drivers Required');
  });
});

test('the delete switch: on asks, cancelling leaves it off, turning it off never asks; nothing else is sent', async ({ page }) => {
  await open(page, { answers: { discover_devices: [iphone] } });
  const toggle = page.getByRole('switch', { name: 'Delete from device after transfer' });
  const dialog = page.getByRole('alertdialog', { name: 'Delete from device after transfer?' });
  await toggle.click();
  await expect(dialog).toBeVisible();
  await shot(page, 'setup-delete-confirm');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toBeHidden();
  await expect(toggle).toHaveAttribute('aria-checked', 'false');
  await toggle.click();
  await page.locator('[data-testid="dialog-overlay"]').click({ position: { x: 8, y: 700 } });
  await expect(dialog).toBeHidden();
  await expect(toggle).toHaveAttribute('aria-checked', 'false');
  expect(await calls(page, 'prefs_set')).toEqual([]);
  await toggle.click();
  await dialog.getByRole('button', { name: 'Enable' }).click();
  await expect(toggle).toHaveAttribute('aria-checked', 'true');
  await toggle.click();
  await expect(dialog).toBeHidden();
  await expect(toggle).toHaveAttribute('aria-checked', 'false');
  const saved = (await calls(page, 'prefs_set')).map((a) => (a.prefs as { deleteAfterTransfer: boolean }).deleteAfterTransfer);
  expect(saved).toEqual([true, false]);
});

test('Open in Explorer: the destination through open_folder; a failure in a red card until the next attempt', async ({ page }) => {
  await open(page, { answers: { discover_devices: [iphone] }, failures: { open_folder: 'io: not found' } });
  await page.getByRole('button', { name: 'Open in Explorer' }).click();
  await expect(page.getByTestId('open-error')).toHaveText("Couldn't open the destination folder: io: not found");
  expect(await calls(page, 'open_folder')).toEqual([{ path: '/home/anna/Pictures/Phone' }]);
  await answer(page, 'open_folder', null);
  await page.getByRole('button', { name: 'Open in Explorer' }).click();
  await expect(page.getByTestId('open-error')).toHaveCount(0);
});

test('one whole flow: picker → progress with pushed events → summary, then a second transfer that is already up to date', async ({ page }) => {
  await open(page, {
    answers: { discover_devices: [iphone], count_media_in_folder: { photos: 3, videos: 0, total: 3 } },
    deferred: ['start_transfer'],
  });
  const args = {
    udid: iphone.id,
    destinationRoot: '/home/anna/Pictures/Phone',
    destinationStyle: 'dateFolders',
    convertHeicToJpeg: false,
    deleteSourceAfterTransfer: false,
  };
  const progress = (completed: number, changes: Record<string, unknown> = {}) => ({
    total: 3,
    completed,
    failed: 0,
    skipped: 0,
    bytesTransferred: completed * 2_000_000,
    bytesSkipped: 0,
    inFlightFilename: completed < 3 ? `IMG_000${completed + 1}.HEIC` : null,
    inFlightAssetId: completed < 3 ? completed + 1 : null,
    attempt: 1,
    lastFinished: completed > 0 ? { filename: `IMG_000${completed}.HEIC`, outcome: 'copied' } : null,
    enumerating: false,
    ...changes,
  });

  await expect(page.getByTestId('device-card')).toContainText('Anna’s iPhone');
  await expect(page.getByTestId('copied-here')).toHaveCount(0);
  await start(page).click();
  await expect(page.getByText('Step 2 of 3 · Transferring')).toBeVisible();
  expect(await calls(page, 'start_transfer')).toEqual([{ args }]);

  await emitEvent(page, 'transfer-progress', progress(0, { enumerating: true, total: 0 }));
  await emitEvent(page, 'transfer-progress', progress(1));
  await expect(page.locator('.activity')).toContainText('IMG_0001.HEIC');
  await emitEvent(page, 'transfer-progress', progress(2));
  await expect(page.locator('.activity')).toContainText('IMG_0002.HEIC');
  await shot(page, 'flow-progress');
  await emitEvent(page, 'transfer-progress', progress(3));
  await resolveNext(page, 'start_transfer', { completed: 3, skipped: 0, failed: [], deleteFailures: [], bytesTransferred: 6_000_000 });

  await expect(h1(page)).toHaveText('Done!');
  await expect(page.getByRole('heading', { level: 2 })).toHaveText('All done');
  await shot(page, 'flow-summary');

  // Transfer More: back to the set-up view with the same phone, which now has three files here.
  await answer(page, 'copied_count', 3);
  await page.getByRole('button', { name: 'Transfer More' }).click();
  await expect(h1(page)).toHaveText('iPhone detected');
  await expect(page.getByTestId('copied-here')).toHaveText('3 already copied to this folder');
  await start(page).click();
  await expect(page.getByText('Step 2 of 3 · Transferring')).toBeVisible();
  expect(await calls(page, 'start_transfer')).toEqual([{ args }, { args }]);
  await emitEvent(page, 'transfer-progress', progress(0, { skipped: 3, bytesSkipped: 6_000_000, inFlightFilename: null, inFlightAssetId: null }));
  await resolveNext(page, 'start_transfer', { completed: 0, skipped: 3, failed: [], deleteFailures: [], bytesTransferred: 0 });
  await expect(page.getByRole('heading', { level: 2 })).toHaveText('Already up to date');
  await expect(page.getByText('Everything found was already at the destination.')).toBeVisible();
  await shot(page, 'flow-up-to-date');
});

test('the set-up view in the dark theme, with a locked phone and an open error', async ({ page }) => {
  await open(page, {
    answers: { discover_devices: [device('locked', { isLocked: true }), sdCard], prefs_get: prefs({ theme: 'dark' }), copied_count: 12 },
    failures: { open_folder: 'io: Permission denied (os error 13)' },
  });
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  await expect(page.getByTestId('setup-hint')).toHaveText('Unlock the device to continue.');
  await page.getByRole('button', { name: 'Open in Explorer' }).click();
  await expect(page.getByTestId('open-error')).toBeVisible();
  await page.mouse.move(0, 0);
  await shot(page, 'setup-dark-locked');
  await page.getByTestId('open-error').scrollIntoViewIfNeeded();
  await shot(page, 'setup-dark-bottom');
});
