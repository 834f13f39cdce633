import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';
import type { StoreApi, UseBoundStore } from 'zustand';
import type { DeviceState } from '../src/stores/deviceStore';
import type { NavigationState } from '../src/stores/navigationStore';
import type { TransferState } from '../src/stores/transferStore';
import { appInfo as sampleAppInfo } from '../src/testing/fixtures';
import { installBridge, isListening, recordedCalls, rejectNext } from './bridge';

declare global {
  interface Window {
    __kestrovanTestStores?: {
      device: UseBoundStore<StoreApi<DeviceState>>;
      navigation: UseBoundStore<StoreApi<NavigationState>>;
      transfer: UseBoundStore<StoreApi<TransferState>>;
    };
  }
}

const OUT = 'test-results/frame';

const prefs = (theme: 'light' | 'dark') => ({
  destination: '/home/anna/Pictures/Phone',
  organizationStyle: 'dateFolders',
  convertHeic: false,
  smartCopy: true,
  deleteAfterTransfer: false,
  theme,
  language: 'en',
  checkUpdatesOnLaunch: true,
  reduceMotion: false,
  shareUsageData: false,
});

const appInfo = sampleAppInfo();

test.use({ viewport: { width: 960, height: 720 } });

async function open(page: Page, theme: 'light' | 'dark', failures: Record<string, string> = {}) {
  await installBridge(page, {
    answers: { discover_devices: [], check_apple_drivers_cmd: 'installed', app_info: appInfo, prefs_get: prefs(theme), prefs_set: null, cancel_transfer: null },
    failures,
    deferred: ['start_transfer'],
  });
  await page.goto('/index.html');
  await expect(page.locator('html')).toHaveAttribute('data-theme', theme);
  // Start-up is over once the close request is guarded.
  await expect.poll(() => isListening(page, 'kestrovan://close-requested')).toBe(true);
  // Fonts settle before a picture is taken.
  await page.evaluate(() => document.fonts.ready);
}

async function startTransfer(page: Page) {
  await page.evaluate(() => {
    void window.__kestrovanTestStores!.transfer.getState().start({
      udid: '00008110-000A1B2C3D4E5F60',
      destinationRoot: '/home/anna/Pictures/Phone',
      destinationStyle: 'dateFolders',
      convertHeicToJpeg: false,
      deleteSourceAfterTransfer: false,
    });
  });
  await expect.poll(() => page.evaluate(() => window.__kestrovanTestStores!.transfer.getState().running)).toBe(true);
}

for (const theme of ['light', 'dark'] as const) {
  test.describe(`${theme} theme`, () => {
    test('title bar, rail and the banner with both errors', async ({ page }) => {
      await open(page, theme, {
        discover_devices: 'device: usbmuxd is not running (is the usbmuxd package installed?)',
        prefs_set: 'io: prefs.json: permission denied',
      });
      // A save that fails after a good load: the preference line joins the device line.
      await page.evaluate(() => {
        const w = window as unknown as { __kestrovanTestStores: { prefs: { getState(): { set(k: string, v: unknown): Promise<void> } } } };
        return w.__kestrovanTestStores.prefs.getState().set('smartCopy', false);
      });
      const banner = page.getByRole('alert');
      await expect(banner.locator('> div')).toHaveText([
        'Device: device: usbmuxd is not running (is the usbmuxd package installed?)',
        'Preferences: io: prefs.json: permission denied',
      ]);
      await expect(page.getByRole('button', { name: 'Maximize' })).toBeVisible();
      await expect(page.getByRole('list', { name: 'Transfer' }).getByRole('listitem')).toHaveCount(3);

      // Geometry the frame promises: a 36-high title bar, a 220-wide rail, buttons 46 wide, one line per error.
      const box = async (selector: string) => (await page.locator(selector).first().boundingBox())!;
      expect((await box('.titlebar')).height).toBe(36);
      expect((await box('.rail')).width).toBe(220);
      expect((await box('.win-controls button')).width).toBe(46);
      for (const line of await banner.locator('> div').all()) expect((await line.boundingBox())!.height).toBeLessThan(24);

      await page.screenshot({ path: `${OUT}/frame-banner-${theme}.png` });
      await page.locator('.titlebar').screenshot({ path: `${OUT}/titlebar-${theme}.png` });
    });

    test('the rail on the summary and on settings', async ({ page }) => {
      await open(page, theme);
      await page.evaluate(() => {
        const nav = window.__kestrovanTestStores!.navigation.getState();
        nav.navigate('progress');
        window.__kestrovanTestStores!.navigation.getState().navigate('done');
      });
      await expect(page.locator('.step.done')).toHaveCount(2);
      await expect(page.locator('.step.active')).toHaveText('3Done');
      await page.locator('.rail').screenshot({ path: `${OUT}/rail-done-${theme}.png` });
      // The summary's head has a Settings button of its own; the rail's entry is the one marked.
      const entry = page.getByRole('navigation').getByRole('button', { name: 'Settings' });
      await entry.click();
      await expect(entry).toHaveClass(/active/);
      await expect(page.locator('ol.steps .step.active, ol.steps .step.done')).toHaveCount(0);
      await page.locator('.rail').screenshot({ path: `${OUT}/rail-settings-${theme}.png` });
    });

    test('the close dialog during a transfer', async ({ page }) => {
      await open(page, theme);
      await startTransfer(page);
      await page.getByRole('button', { name: 'Close' }).click();
      const dialog = page.getByRole('alertdialog', { name: 'Transfer in progress' });
      await expect(dialog).toBeVisible();
      await expect(dialog.getByRole('button', { name: 'Keep transferring' })).toBeFocused();
      await page.screenshot({ path: `${OUT}/close-dialog-${theme}.png` });

      const axe = await new AxeBuilder({ page }).include('.window').analyze();
      expect(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);

      await page.keyboard.press('Escape');
      await expect(dialog).toBeHidden();
      expect((await recordedCalls(page)).map((c) => c.cmd)).not.toContain('plugin:window|destroy');
    });
  });
}

test('a system close during a transfer asks first; "Cancel and close" destroys the window even when the cancel fails', async ({ page }) => {
  await open(page, 'light');
  await page.evaluate(() => {
    (window as unknown as { __kestrovanTest: { defer(c: string): void } }).__kestrovanTest.defer('cancel_transfer');
  });
  await startTransfer(page);
  // The shell's close request, as Alt+F4 raises it.
  await page.evaluate(() => window.__kestrovanTest!.emit('kestrovan://close-requested', null));
  const dialog = page.getByRole('alertdialog', { name: 'Transfer in progress' });
  await expect(dialog).toBeVisible();
  await dialog.getByRole('button', { name: 'Cancel and close' }).click();
  await expect(dialog).toBeHidden();
  await expect.poll(async () => (await recordedCalls(page)).filter((c) => c.cmd === 'cancel_transfer').length).toBe(1);
  expect(await page.evaluate(() => window.__kestrovanTest!.destroyed)).toBe(false);
  await rejectNext(page, 'cancel_transfer', 'device: no transfer to cancel');
  await expect.poll(() => page.evaluate(() => window.__kestrovanTest!.destroyed)).toBe(true);
});

test('a refused window operation leaves the page usable and the button on Maximize', async ({ page }) => {
  const refused = ['is_maximized', 'maximize', 'unmaximize', 'minimize', 'start_dragging'];
  await installBridge(page, {
    answers: { discover_devices: [], check_apple_drivers_cmd: 'installed', app_info: appInfo, prefs_get: prefs('light') },
    failures: Object.fromEntries(refused.map((c) => [`plugin:window|${c}`, `Command plugin:window|${c} not allowed by ACL`])),
    maximized: true,
  });
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto('/index.html');
  const middle = page.getByRole('button', { name: /^(Maximize|Restore)$/ });
  await expect(middle).toHaveAccessibleName('Maximize');
  await middle.click();
  await page.getByRole('button', { name: 'Minimize' }).click();
  await page.locator('.titlebar .app').click();
  await expect(middle).toHaveAccessibleName('Maximize');
  await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('General');
  expect(errors).toEqual([]);
});

test('maximise and restore follow the window; a press on the bar drags it', async ({ page }) => {
  await open(page, 'light');
  await page.getByRole('button', { name: 'Maximize' }).click();
  await expect(page.getByRole('button', { name: 'Restore' })).toBeVisible();
  await page.locator('.titlebar').click({ position: { x: 300, y: 18 } });
  await page.getByRole('button', { name: 'Minimize' }).click();
  const cmds = (await recordedCalls(page)).map((c) => c.cmd);
  expect(cmds.filter((c) => c === 'plugin:window|start_dragging')).toHaveLength(1);
  expect(cmds).toContain('plugin:window|minimize');
});

test('a right-to-left language puts the rail on the right and keeps the window buttons English', async ({ page }) => {
  await open(page, 'light');
  await page.evaluate(() => {
    window.__kestrovanTexts!.addLanguageForTests('he', { 'rail.step.connect': 'חיבור', 'common.settings': 'הגדרות' });
    const w = window as unknown as { __kestrovanTestStores: { prefs: { getState(): { set(k: string, v: unknown): Promise<void> } } } };
    return w.__kestrovanTestStores.prefs.getState().set('language', 'he');
  });
  await expect(page.locator('html')).toHaveAttribute('dir', 'rtl');
  await expect(page.getByRole('navigation').getByRole('button', { name: 'הגדרות' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Minimize' })).toBeVisible();
  const rail = (await page.locator('.rail').boundingBox())!;
  expect(rail.x + rail.width).toBe(960);
  await page.screenshot({ path: `${OUT}/frame-rtl-light.png` });
});
