import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';
import type { StoreApi, UseBoundStore } from 'zustand';
import type { NavigationState } from '../src/stores/navigationStore';
import type { PrefsState } from '../src/stores/prefsStore';
import { installBridge, isListening, recordedCalls, rejectNext, resolveNext } from './bridge';
import { savedPrefs } from '../src/testing/fixtures';

const OUT = 'test-results/settings';

interface TestStores {
  navigation: UseBoundStore<StoreApi<NavigationState>>;
  prefs: UseBoundStore<StoreApi<PrefsState>>;
}
const stores = 'window.__kestrovanTestStores';

const prefs = (changes: Record<string, unknown> = {}) => ({
  ...savedPrefs({ destination: '/home/anna/Pictures/Phone imports/2026/December holiday in Lisbon' }),
  ...changes,
});

const appInfo = {
  name: 'Kestrovan',
  version: '0.4.1',
  identifier: 'com.kestrovan.windows',
  logDir: '/home/anna/.local/state/kestrovan/logs',
  dataDir: '/home/anna/.local/share/kestrovan',
  deviceBackend: 'libimobiledevice; mtp; volumes',
};
const knownDevices = [
  { id: '00008110-000A1B2C3D4E5F60', name: 'Anna’s iPhone 15', assetCount: 12345, lastSeenAt: 1765800000000 },
  { id: 'mtp:SM-G991B:R5CR10ABCDE', name: 'Galaxy S21', assetCount: 812, lastSeenAt: 1765700000000 },
];
const dbStats = { user_version: 3, devices: 2, assets: 13157, transfers: 14, transferred: 12999 };

test.use({ viewport: { width: 960, height: 720 } });

async function open(
  page: Page,
  options: { prefs?: Record<string, unknown>; answers?: Record<string, unknown>; failures?: Record<string, string>; deferred?: string[] } = {},
) {
  await installBridge(page, {
    answers: {
      discover_devices: [],
      check_apple_drivers_cmd: 'installed',
      app_info: appInfo,
      prefs_get: prefs(options.prefs),
      prefs_set: null,
      list_known_devices: knownDevices,
      reset_device_data: null,
      reset_all_data: null,
      open_folder: null,
      db_health: dbStats,
      ...options.answers,
    },
    failures: options.failures,
    deferred: options.deferred,
  });
  await page.goto('/index.html');
  await expect.poll(() => isListening(page, 'kestrovan://close-requested')).toBe(true);
  const language = String(prefs(options.prefs).language);
  await expect(page.locator('html')).toHaveAttribute('lang', language);
  const texts = await page.evaluate(() => {
    const t = window.__kestrovanTexts!.t;
    return { settings: t('common.settings'), title: t('settings.section.general') };
  });
  await page.locator('.rail').getByRole('button', { name: texts.settings }).click();
  await expect(page.getByRole('heading', { level: 1, name: texts.title })).toBeVisible();
}

const calls = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const prefsNow = (page: Page) => page.evaluate(`${stores}.prefs.getState().prefs`) as Promise<Record<string, unknown>>;
const nav = (page: Page) =>
  page.evaluate(`(() => { const s = ${stores}.navigation.getState(); return { currentScreen: s.currentScreen, history: s.history }; })()`);
const versionLine = (page: Page) => page.getByText(/^Kestrovan v/);

async function settleFonts(page: Page) {
  await page.evaluate(() => document.fonts.ready);
}

for (const theme of ['light', 'dark'] as const) {
  test(`the settings screen in the ${theme} theme`, async ({ page }) => {
    await open(page, { prefs: { theme } });
    await expect(versionLine(page)).toHaveText('Kestrovan v0.4.1 · libimobiledevice; mtp; volumes');
    await expect(page.getByText('Galaxy S21')).toBeVisible();
    await expect(page.locator('html')).toHaveAttribute('data-theme', theme);
    // Every row fits its card: the long destination is cut, not spilled.
    const destination = page.getByTestId('settings-destination');
    expect((await destination.boundingBox())!.width).toBeLessThanOrEqual(280);
    await expect(destination).toHaveAttribute('data-tooltip', '/home/anna/Pictures/Phone imports/2026/December holiday in Lisbon');
    await settleFonts(page);
    await page.screenshot({ path: `${OUT}/settings-${theme}.png` });
    const axe = await new AxeBuilder({ page }).include('.canvas').analyze();
    expect(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
    await page.locator('.canvas-body').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.screenshot({ path: `${OUT}/settings-${theme}-bottom.png` });
  });
}

test('theme segments: clicks set each theme, and the arrows wrap both ways', async ({ page }) => {
  await open(page);
  const group = page.getByRole('radiogroup', { name: 'Theme' });
  await group.getByRole('radio', { name: 'Dark' }).click();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  await group.getByRole('radio', { name: 'System' }).click();
  await expect(page.locator('html')).not.toHaveAttribute('data-theme', /.*/);
  await group.getByRole('radio', { name: 'Light' }).click();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');

  await page.keyboard.press('ArrowLeft');
  await expect(group.getByRole('radio', { name: 'System' })).toBeFocused();
  await expect(group.getByRole('radio', { name: 'System' })).toHaveAttribute('aria-checked', 'true');
  await page.keyboard.press('ArrowRight');
  await expect(group.getByRole('radio', { name: 'Light' })).toBeFocused();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await expect(group.getByRole('radio', { name: 'Light' })).toHaveAttribute('aria-checked', 'true');
  expect((await prefsNow(page)).theme).toBe('light');
  // Each step was saved with the whole record.
  const saved = (await calls(page, 'prefs_set')).map((a) => (a.prefs as Record<string, unknown>).theme);
  expect(saved).toEqual(['dark', 'system', 'light', 'system', 'light', 'dark', 'system', 'light']);
});

test('the destination reads "(none)" when empty; the defaults and consent controls save', async ({ page }) => {
  await open(page, { prefs: { destination: '' } });
  await expect(page.getByTestId('settings-destination')).toHaveText('(none)');
  await page.getByRole('radiogroup', { name: 'Organization' }).getByRole('radio', { name: 'Flat' }).click();
  await page.getByRole('switch', { name: 'Reduce motion' }).click();
  await expect(page.locator('html')).toHaveAttribute('data-reduce-motion', 'true');
  await page.getByRole('switch', { name: 'Convert HEIC to JPEG' }).click();
  await page.getByRole('switch', { name: 'Skip duplicates (smart copy)' }).click();
  await page.getByRole('switch', { name: 'Share anonymous usage data' }).click();
  await expect.poll(async () => (await calls(page, 'prefs_set')).length).toBe(5);
  expect((await calls(page, 'prefs_set')).at(-1)!.prefs).toEqual(
    prefs({ destination: '', organizationStyle: 'flat', reduceMotion: true, convertHeic: true, smartCopy: false, shareUsageData: true }),
  );
});

test('choosing a language stores only the preference, and the page follows at once, the settings screen included', async ({ page }) => {
  await open(page);
  await expect(page.getByRole('combobox', { name: 'Language' }).locator('option')).toHaveCount(30);
  // The drop-down keeps its place while its own name changes language.
  const select = page.locator('.set-row select');
  const expected = await page.evaluate(() => {
    const t = window.__kestrovanTexts!.i18n.getFixedT('de');
    return { title: t('settings.section.general'), settings: t('common.settings'), back: t('common.back') };
  });
  expect(expected.title).not.toBe('General');
  const before = (await recordedCalls(page)).length;
  await select.selectOption({ label: 'Deutsch' });
  await expect(page.getByRole('heading', { level: 1 })).toHaveText(expected.title);
  await expect(page.locator('.rail').getByRole('button', { name: expected.settings })).toBeVisible();
  await expect(page.getByRole('button', { name: expected.back, exact: true })).toBeVisible();
  await expect(page.locator('html')).toHaveAttribute('lang', 'de');
  await expect(select).toHaveValue('de');
  await expect(select).toHaveAccessibleName(await page.evaluate(() => window.__kestrovanTexts!.t('settings.language')));
  // One save of the whole record, and nothing else sent to the shell.
  const after = (await recordedCalls(page)).slice(before).filter((c) => !c.cmd.startsWith('plugin:event|'));
  expect(after).toEqual([{ cmd: 'prefs_set', args: { prefs: prefs({ language: 'de' }) } }]);
});

test('six clicks on the version line do nothing, the seventh opens the developer screen, and seven more are needed after returning', async ({ page }) => {
  await open(page);
  const line = versionLine(page);
  await expect(line).toHaveText(/v0\.4\.1/);
  for (let i = 0; i < 6; i++) await line.click();
  await expect(page.getByRole('heading', { level: 1, name: 'General' })).toBeVisible();
  expect((await nav(page)) as NavigationState).toMatchObject({ currentScreen: 'settings' });
  await line.click();
  await expect(page.getByRole('heading', { level: 1, name: 'Kestrovan · Dev Tools' })).toBeVisible();
  await expect(page.locator('.rail')).toHaveCount(0);
  await page.getByRole('button', { name: 'Back' }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'General' })).toBeVisible();
  for (let i = 0; i < 6; i++) await line.click();
  await expect(page.getByRole('heading', { level: 1, name: 'General' })).toBeVisible();
  await line.click();
  await expect(page.getByRole('heading', { level: 1, name: 'Kestrovan · Dev Tools' })).toBeVisible();
  expect(await nav(page)).toEqual({ currentScreen: 'devTools', history: ['devicePicker', 'settings'] });
});

test('the privacy link for "pt" opens <origin>/pt/privacy/ through the shell; the data folder waits for app_info', async ({ page }) => {
  await open(page, { prefs: { language: 'pt' }, deferred: ['app_info'] });
  const labels = await page.evaluate(() => {
    const t = window.__kestrovanTexts!.t;
    return { privacy: t('settings.privacyPolicy'), folder: t('settings.openDataFolder') };
  });
  const folder = page.getByRole('button', { name: labels.folder });
  await expect(folder).toBeDisabled();
  await expect(versionLine(page)).toHaveText(/^Kestrovan v…$/);
  await page.getByRole('button', { name: labels.privacy }).click();
  await expect.poll(() => calls(page, 'plugin:shell|open')).toHaveLength(1);
  const [{ path }] = (await calls(page, 'plugin:shell|open')) as [{ path: string }];
  expect(path).toMatch(/^https:\/\/[^/]+\/pt\/privacy\/$/);
  expect(path.endsWith('/pt/privacy/')).toBe(true);

  // Two answers: the start-up's and the screen's.
  await resolveNext(page, 'app_info', appInfo);
  await resolveNext(page, 'app_info', appInfo);
  await expect(folder).toBeEnabled();
  await folder.click();
  await expect.poll(() => calls(page, 'open_folder')).toEqual([{ path: appInfo.dataDir }]);
});

test('a failed reset keeps the dialog open and unclosable while it runs, with "Reset" again; a successful one sends Back to the device picker', async ({ page }) => {
  // The scan history as an earlier run left it, read when the page script starts.
  await page.addInitScript(() => localStorage.setItem('kestrovan:scanHistory:v1', '{"00008110-000A1B2C3D4E5F60":1,"x":2}'));
  await open(page, { deferred: ['reset_device_data'] });
  const row = page.locator('.set-row', { hasText: 'Anna’s iPhone 15' });
  await expect(row).toContainText('12,345 items remembered.');
  await row.getByRole('button', { name: 'Reset' }).click();
  const dialog = page.getByRole('alertdialog', { name: 'Reset Anna’s iPhone 15?' });
  await expect(dialog).toBeVisible();
  await dialog.getByRole('button', { name: 'Reset' }).click();
  await expect(dialog.getByRole('button', { name: 'Resetting…' })).toBeVisible();
  await page.keyboard.press('Escape');
  await page.mouse.click(10, 700);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.getByRole('button', { name: 'Resetting…' }).click();
  await expect(dialog).toBeVisible();
  await page.screenshot({ path: `${OUT}/settings-reset-running.png` });
  expect(await calls(page, 'reset_device_data')).toEqual([{ deviceId: '00008110-000A1B2C3D4E5F60' }]);

  await rejectNext(page, 'reset_device_data', 'db: database is locked');
  await expect(dialog.getByRole('button', { name: 'Reset', exact: true })).toBeVisible();
  await expect(page.getByText('db: database is locked')).toBeVisible();
  await page.screenshot({ path: `${OUT}/settings-reset-failed.png` });

  // The second try goes through; the list reloads without the device.
  await page.evaluate(() => window.__kestrovanTest!.answer('list_known_devices', [
    { id: 'mtp:SM-G991B:R5CR10ABCDE', name: 'Galaxy S21', assetCount: 812, lastSeenAt: 1765700000000 },
  ]));
  await dialog.getByRole('button', { name: 'Reset', exact: true }).click();
  await resolveNext(page, 'reset_device_data', null);
  await expect(dialog).toBeHidden();
  await expect(page.getByText('db: database is locked')).toBeHidden();
  await expect(page.getByText('Anna’s iPhone 15')).toBeHidden();
  expect(await page.evaluate(() => localStorage.getItem('kestrovan:scanHistory:v1'))).toBe('{"x":2}');

  await page.getByRole('button', { name: 'Back' }).click();
  expect(await nav(page)).toEqual({ currentScreen: 'devicePicker', history: [] });
});

test('Reset all, then Back: the device picker with an empty history', async ({ page }) => {
  await open(page);
  await page.getByRole('button', { name: 'Reset all' }).click();
  const dialog = page.getByRole('alertdialog', { name: 'Reset all data?' });
  await dialog.getByRole('button', { name: 'Reset' }).click();
  await expect(dialog).toBeHidden();
  expect(await calls(page, 'reset_all_data')).toEqual([{}]);
  await page.getByRole('button', { name: 'Back' }).click();
  expect(await nav(page)).toEqual({ currentScreen: 'devicePicker', history: [] });
});

test.describe('developer screen', () => {
  for (const theme of ['light', 'dark'] as const) {
    test(`both cards in the ${theme} theme, without the transferred count`, async ({ page }) => {
      await open(page, { prefs: { theme } });
      await page.evaluate(`${stores}.navigation.getState().navigate('devTools')`);
      await expect(page.getByText('13157')).toBeVisible();
      await expect(page.getByText('/home/anna/.local/state/kestrovan/logs')).toBeVisible();
      await expect(page.getByText('12999')).toHaveCount(0);
      await settleFonts(page);
      await page.screenshot({ path: `${OUT}/devtools-${theme}.png` });
    });
  }

  test('db_health failing on the first load leaves both cards loading with the error; Refresh after recovery fills them', async ({ page }) => {
    await open(page, { failures: { db_health: 'db: unable to open database file' } });
    for (let i = 0; i < 7; i++) await versionLine(page).click();
    await expect(page.getByRole('heading', { level: 1, name: 'Kestrovan · Dev Tools' })).toBeVisible();
    await expect(page.getByTestId('devtools-error')).toHaveText('db: unable to open database file');
    // The error card is framed in the same danger colour as its text.
    const [border, text] = await page.getByTestId('devtools-error').evaluate((el) => {
      const style = getComputedStyle(el);
      return [style.borderTopColor, style.color];
    });
    expect(border).toBe(text);
    await expect(page.getByText('Loading…')).toHaveCount(2);
    await expect(page.getByText('libimobiledevice; mtp; volumes')).toHaveCount(0);
    await settleFonts(page);
    await page.screenshot({ path: `${OUT}/devtools-error.png` });

    await page.evaluate(() => window.__kestrovanTest!.answer('db_health', { user_version: 3, devices: 2, assets: 13157, transfers: 14, transferred: 12999 }));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expect(page.getByTestId('devtools-error')).toHaveCount(0);
    await expect(page.getByText('Loading…')).toHaveCount(0);
    await expect(page.getByText('libimobiledevice; mtp; volumes')).toBeVisible();
    await expect(page.getByText('13157')).toBeVisible();
    await expect(page.getByText('12999')).toHaveCount(0);
    await page.getByRole('button', { name: 'Back' }).click();
    await expect(page.getByRole('heading', { level: 1, name: 'General' })).toBeVisible();
  });
});

// Keeps the store type import in use for the evaluate strings above.
export type { TestStores };
