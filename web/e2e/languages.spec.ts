import { expect, test, type Page } from '@playwright/test';
import type { StoreApi, UseBoundStore } from 'zustand';
import type { DeviceInfo } from '../src/bridge/types';
import type { DeviceState } from '../src/stores/deviceStore';
import type { NavigationState } from '../src/stores/navigationStore';
import type { PrefsState } from '../src/stores/prefsStore';
import type { TransferState } from '../src/stores/transferStore';
import { connectedDevice, savedPrefs, transferProgress as progress, transferResult as result } from '../src/testing/fixtures';
import { emitEvent, installBridge, isListening, pendingCount, rejectNext, resolveNext } from './bridge';

// Every screen and its main states in every language at the smallest window:
// no button or title may spill out of its box. Texts cut on one line with an
// ellipsis (device name, paths, file names, banner lines) are meant to be cut.

const OUT = 'test-results/integration';
const MIN_WINDOW = { width: 880, height: 640 };
const LANGUAGES = [
  'en', 'ar', 'cs', 'da', 'de', 'el', 'es', 'fi', 'fr', 'he', 'hi', 'hu', 'id', 'it', 'ja',
  'ko', 'ms', 'nb', 'nl', 'pl', 'pt', 'ro', 'ru', 'sr', 'sv', 'th', 'tr', 'uk', 'vi', 'zh',
];
const DEST = '/home/anna/Pictures/Phone';

interface TestStores {
  device: UseBoundStore<StoreApi<DeviceState>>;
  navigation: UseBoundStore<StoreApi<NavigationState>>;
  prefs: UseBoundStore<StoreApi<PrefsState>>;
  transfer: UseBoundStore<StoreApi<TransferState>>;
}

const device = (id: string, changes: Partial<DeviceInfo> = {}): DeviceInfo =>
  connectedDevice({ id, name: 'Anna’s iPhone', ...changes });
const IPHONE = device('00008110-000A1B2C3D4E5F60');
const PIXEL = device('mtp:usb-1-4', { name: 'Pixel 8 Pro', source: 'mtp' });
const SD_CARD = device('storage:/media/anna/EOS_DIGITAL', { name: 'EOS_DIGITAL', source: 'storage', kind: 'storage' });

const prefs = (language: string) => savedPrefs({ destination: DEST, language, reduceMotion: true });

const failedFile = (assetId: number, filename: string) => ({ assetId, filename, attempts: 3, error: 'device unavailable: read timed out' });

async function open(page: Page, language: string) {
  await installBridge(page, {
    answers: {
      discover_devices: [],
      check_apple_drivers_cmd: 'installed',
      app_info: {
        name: 'Kestrovan',
        version: '0.4.1',
        identifier: 'com.kestrovan.windows',
        logDir: '/home/anna/.local/state/kestrovan/logs',
        dataDir: '/home/anna/.local/share/kestrovan',
        deviceBackend: 'noop; storage',
      },
      prefs_get: prefs(language),
      prefs_set: null,
      copied_count: 1234,
      cancel_transfer: null,
      count_media_in_folder: { photos: 1180, videos: 54, total: 1234 },
      wait_for_apple_drivers_cmd: 'notInstalled',
      list_known_devices: [
        { id: IPHONE.id, name: 'Anna’s iPhone 15', assetCount: 12345, lastSeenAt: 1765800000000 },
        { id: 'mtp:SM-G991B:R5CR10ABCDE', name: 'Galaxy S21', assetCount: 812, lastSeenAt: 1765700000000 },
      ],
      db_health: { user_version: 3, devices: 2, assets: 13157, transfers: 14, transferred: 12999 },
      'plugin:notification|is_permission_granted': true,
    },
    failures: { open_folder: 'io: permission denied' },
    deferred: ['start_transfer', 'install_apple_drivers_cmd', 'reset_device_data'],
  });
  await page.goto('/index.html');
  await expect(page.locator('html')).toHaveAttribute('lang', language);
  await expect.poll(() => isListening(page, 'kestrovan://close-requested')).toBe(true);
  await page.evaluate(() => document.fonts.ready);
}

/** The text of a key in the page's current language. */
const t = (page: Page, key: string) => page.evaluate((k) => window.__kestrovanTexts!.t(k), key);
/** Runs `fn` on the test build's stores in the page; `arg` crosses as JSON. */
const stores = <R, A = null>(page: Page, fn: (s: TestStores, arg: A) => R, arg: A | null = null) =>
  page.evaluate(`(${fn.toString()})(window.__kestrovanTestStores, ${JSON.stringify(arg)})`) as Promise<R>;
const h1 = (page: Page) => page.getByRole('heading', { level: 1 });

/**
 * Buttons and titles whose text leaves their box, or whose box leaves the
 * panel it sits in, as "what "text": how". Text under an element cut with an
 * ellipsis is left out: cutting it is that element's design.
 */
async function overflows(page: Page): Promise<string[]> {
  await page.evaluate(() => document.fonts.ready);
  const { found, measured } = await page.evaluate(() => {
    const SELECTOR = [
      'button', 'a[href]', '[role="button"]', '[role="radio"]', '[role="switch"]', 'summary',
      'h1', 'h2', 'h3', 'h4', '[role="heading"]', '.eyebrow', '.section-label', '.grp-title',
      '.ttl', '.tt', '.title', '.label', '.pill', '.l',
    ].join(',');
    const PANEL = '.card, .rail, .canvas, .titlebar, [role="alertdialog"], [role="dialog"], .window';
    const SLACK = 1;
    const ellipsed = (el: Element | null, stop: Element | null): boolean => {
      for (let e = el; e && e !== stop?.parentElement; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (cs.textOverflow === 'ellipsis' && cs.overflowX !== 'visible') return true;
      }
      return false;
    };
    const describe = (el: Element) => {
      const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
      return `${el.tagName.toLowerCase()}${cls} "${(el.textContent ?? '').trim().slice(0, 60)}"`;
    };
    const found: string[] = [];
    let measured = 0;
    for (const el of document.querySelectorAll(SELECTOR)) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      if (ellipsed(el, document.documentElement)) continue;
      measured += 1;
      // The element's own text, wherever it is laid out.
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      let spill = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent?.trim() || ellipsed(node.parentElement, el)) continue;
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (r.width === 0) continue;
          spill = Math.max(spill, box.left - r.left, r.right - box.right, box.top - r.top, r.bottom - box.bottom);
        }
      }
      if (spill > SLACK) found.push(`${describe(el)}: text ${Math.round(spill)}px outside its box`);
      // The box itself within its panel, side to side.
      const panel = el.parentElement?.closest(PANEL);
      if (panel) {
        const p = panel.getBoundingClientRect();
        const out = Math.max(p.left - box.left, box.right - p.right);
        if (out > SLACK) found.push(`${describe(el)}: ${Math.round(out)}px outside ${describe(panel).split(' ')[0]}`);
      }
    }
    const canvas = document.querySelector('.canvas');
    if (document.documentElement.scrollWidth > innerWidth + SLACK) found.push('the window scrolls sideways');
    const body = document.querySelector('.canvas-body');
    if (body && body.scrollWidth > body.clientWidth + SLACK) found.push('the canvas scrolls sideways');
    if (canvas && canvas.scrollWidth > canvas.clientWidth + SLACK) found.push('the canvas is wider than its column');
    return { found, measured };
  });
  // Every state shows at least the window buttons, a title and a few controls.
  expect(measured).toBeGreaterThan(5);
  return found;
}

/** Collects the overflows of one state under its name. */
async function check(page: Page, found: string[], state: string) {
  found.push(...(await overflows(page)).map((f) => `${state}: ${f}`));
}

async function shot(page: Page, language: string, name: string) {
  await page.locator('.canvas-body').first().evaluate((el) => el.scrollTo(0, 0));
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: `${OUT}/${language}-${name}.png` });
}

test.use({ viewport: MIN_WINDOW });

for (const language of LANGUAGES) {
  test(`${language}: no button or title overflows on any screen at 880 × 640`, async ({ page }) => {
    const found: string[] = [];
    await open(page, language);

    // Connect view, with the card that warns of the missing iPhone support and the tips open.
    await expect(h1(page)).toHaveText(await t(page, 'devicePicker.connect.title'));
    await page.getByText(await t(page, 'devicePicker.troubleshooting.summary')).click();
    await check(page, found, 'connect');

    // Set-up view: a locked, untrusted phone; then three devices; then one with its copied count.
    await emitEvent(page, 'device-change', [device(IPHONE.id, { isLocked: true, requiresUserTrust: true })]);
    await expect(page.getByTestId('setup-hint')).toBeVisible();
    await check(page, found, 'set-up, locked phone');
    await emitEvent(page, 'device-change', [IPHONE, PIXEL, SD_CARD]);
    await expect(page.locator('.device-choice')).toHaveCount(3);
    await check(page, found, 'set-up, three devices');
    await emitEvent(page, 'device-change', [SD_CARD]);
    await expect(h1(page)).toHaveText((await t(page, 'setup.title.detected')).replace('{{source}}', await t(page, 'setup.source.sdcard')));
    await check(page, found, 'set-up, SD card');
    await page.getByRole('switch', { name: await t(page, 'configure.options.deleteAfter') }).click();
    await expect(page.getByRole('alertdialog')).toBeVisible();
    await check(page, found, 'delete-after dialog');
    await page.getByRole('alertdialog').getByRole('button', { name: await t(page, 'common.cancel') }).click();
    await stores(page, (s) => s.prefs.setState({ prefs: { ...s.prefs.getState().prefs, destination: '' } }));
    await expect(page.getByTestId('blocking-reason')).toBeVisible();
    await check(page, found, 'set-up, no destination');
    await stores(page, (s) => s.prefs.setState({ prefs: { ...s.prefs.getState().prefs, destination: '/home/anna/Pictures/Phone' } }));
    await emitEvent(page, 'device-change', [IPHONE]);
    await expect(page.getByRole('button', { name: await t(page, 'configure.start.label') })).toBeEnabled();
    await shot(page, language, 'setup');
    // However narrow the long button texts leave the path, its folder icon keeps its size.
    expect(await page.locator('.dest-row .path > .icon').evaluate((el) => el.getBoundingClientRect().width)).toBe(16);

    // Driver screen: installing, then the longest outcome message.
    await emitEvent(page, 'device-change', []);
    await stores(page, (s) => {
      s.device.setState({ driverStatus: 'notInstalled' });
      s.navigation.getState().navigate('appleDriverSetup');
    });
    await expect(h1(page)).toHaveText(await t(page, 'drivers.title'));
    await page.getByRole('button', { name: await t(page, 'drivers.install') }).click();
    await expect(page.getByRole('button', { name: await t(page, 'drivers.installing') })).toBeDisabled();
    await check(page, found, 'driver screen, installing');
    await resolveNext(page, 'install_apple_drivers_cmd', 'failed');
    await expect(page.getByRole('status')).toHaveText(await t(page, 'drivers.message.failed'));
    await check(page, found, 'driver screen, failed');
    await stores(page, (s) => s.device.setState({ driverStatus: 'installed' }));
    await emitEvent(page, 'device-change', [IPHONE]);

    // Progress: scanning, counting with recent files and failures, the cancel dialog, the close dialog.
    await stores(page, (s) => {
      s.navigation.getState().navigate('progress');
      void s.transfer.getState().start({
        udid: '00008110-000A1B2C3D4E5F60',
        destinationRoot: '/home/anna/Pictures/Phone',
        destinationStyle: 'dateFolders',
        convertHeicToJpeg: false,
        deleteSourceAfterTransfer: false,
      });
    });
    await expect.poll(() => pendingCount(page, 'start_transfer')).toBe(1);
    await expect(page.locator('.xfer-card')).toBeVisible();
    await check(page, found, 'progress, scanning');
    await emitEvent(page, 'scan-progress', { photos: 300, videos: 12, other: 0, bytes: 0, total: 312 });
    await emitEvent(page, 'transfer-progress', progress({ total: 312, completed: 9, skipped: 3, inFlightFilename: 'IMG_0013.HEIC' }));
    await check(page, found, 'progress, counting while scanning');
    const outcomes = ['copied', 'failed', 'skipped', 'copied', 'copied', 'failed'] as const;
    for (const [i, outcome] of outcomes.entries()) {
      await emitEvent(
        page,
        'transfer-progress',
        progress({ total: 312, completed: 20 + i, failed: 2, skipped: 3, enumerating: false, lastFinished: { filename: `IMG_00${20 + i}.HEIC`, outcome } }),
      );
    }
    await expect(page.locator('.activity .activity-row')).toHaveCount(6);
    await check(page, found, 'progress, counting');
    await page.getByRole('button', { name: await t(page, 'progress.cancel') }).click();
    await expect(page.getByRole('alertdialog')).toBeVisible();
    await check(page, found, 'cancel dialog');
    await page.getByRole('alertdialog').getByRole('button', { name: await t(page, 'progress.cancelModal.keep') }).click();
    await emitEvent(page, 'kestrovan://close-requested', null);
    await expect(page.getByRole('alertdialog')).toHaveAccessibleName(await t(page, 'close.title'));
    await check(page, found, 'close dialog');
    await page.getByRole('alertdialog').getByRole('button', { name: await t(page, 'close.keep') }).click();

    // Summary: each layout and error class.
    await rejectNext(page, 'start_transfer', 'disk full: no space left on /home');
    await expect(h1(page)).toHaveText(await t(page, 'done.error.diskFull.title'));
    await check(page, found, 'summary, disk full');
    await stores(page, (s) => s.transfer.setState({ lastError: 'device unavailable: the phone went away' }));
    await expect(h1(page)).toHaveText(await t(page, 'done.error.disconnect.title'));
    await check(page, found, 'summary, connection lost');
    await stores(page, (s) => s.transfer.setState({ lastError: 'io: something odd happened while writing the catalogue' }));
    await expect(h1(page)).toHaveText(await t(page, 'done.error.title'));
    await check(page, found, 'summary, failed');
    await stores(page, (s) => s.transfer.setState({ lastError: 'device: operation cancelled', cancelled: true }));
    await expect(h1(page)).toHaveText(await t(page, 'done.cancelled.title'));
    await check(page, found, 'summary, cancelled');
    await stores(page, (s) => s.transfer.setState({ lastError: null, cancelled: false, result: { completed: 0, skipped: 1234, failed: [], deleteFailures: [], bytesTransferred: 0 } }));
    await expect(page.getByRole('heading', { level: 2 })).toHaveText(await t(page, 'done.upToDate.title'));
    await check(page, found, 'summary, up to date');
    const mixed = result({
      completed: 1180,
      skipped: 40,
      failed: [failedFile(1, 'IMG_0042.HEIC'), failedFile(2, 'IMG_0043.MOV')],
      deleteFailures: [failedFile(3, 'IMG_0044.HEIC')],
      bytesTransferred: 5_400_000_000,
    });
    await stores(page, (s, r) => s.transfer.setState({ result: r, startedAt: Date.now() - 192_000, finishedAt: Date.now() }), mixed);
    await expect(page.getByRole('button', { name: await t(page, 'done.openExplorer') })).toBeVisible();
    await shot(page, language, 'summary');
    await page.getByRole('button', { name: await t(page, 'done.openExplorer') }).click();
    await expect(page.getByRole('alert')).toBeVisible();
    await page.getByRole('button', { name: (await t(page, 'done.failedItems.count')).replace('{{count}}', '2') }).click();
    await check(page, found, 'summary, success with failures');

    // Settings, its two reset dialogs, and the developer screen.
    await stores(page, (s) => s.navigation.getState().navigate('settings'));
    await expect(h1(page)).toHaveText(await t(page, 'settings.section.general'));
    await expect(page.getByText('Galaxy S21')).toBeVisible();
    await check(page, found, 'settings');
    await page.getByRole('button', { name: await t(page, 'settings.reset.action'), exact: true }).first().click();
    await expect(page.getByRole('alertdialog')).toBeVisible();
    await check(page, found, 'device reset dialog');
    await page.getByRole('alertdialog').getByRole('button', { name: await t(page, 'settings.reset.confirm.action') }).click();
    await expect(page.getByRole('alertdialog').getByRole('button', { name: await t(page, 'settings.reset.confirm.working') })).toBeVisible();
    await check(page, found, 'device reset dialog, resetting');
    await resolveNext(page, 'reset_device_data', null);
    await expect(page.getByRole('alertdialog')).toHaveCount(0);
    await page.getByRole('button', { name: await t(page, 'settings.reset.all.action') }).click();
    await expect(page.getByRole('alertdialog')).toBeVisible();
    await check(page, found, 'full reset dialog');
    await page.getByRole('alertdialog').getByRole('button', { name: await t(page, 'common.cancel') }).click();
    await stores(page, (s) => s.navigation.getState().navigate('devTools'));
    await expect(page.locator('.rail')).toHaveCount(0);
    await check(page, found, 'developer screen');

    expect(found).toEqual([]);
  });
}

test('the measure finds a button whose text spills out and a title too wide for its panel', async ({ page }) => {
  await open(page, 'en');
  await emitEvent(page, 'device-change', [IPHONE]);
  await expect(page.getByRole('button', { name: 'Start Transfer' })).toBeVisible();
  expect(await overflows(page)).toEqual([]);
  await page.evaluate(() => {
    const texts = window.__kestrovanTexts!;
    texts.addLanguageForTests('xx', {
      'configure.start.label': 'Übertragungsstartschaltflächenbeschriftungsüberlänge'.repeat(3),
      'configure.options.smartCopy': 'Duplikatüberspringungsintelligenzkopiefunktionsbezeichnung'.repeat(2),
      'configure.deleteWarning.confirm': 'Aktivieren',
    });
    void texts.setUiLanguage('xx');
  });
  await expect(page.locator('html')).toHaveAttribute('lang', 'xx');
  const found = await overflows(page);
  expect(found.some((f) => f.startsWith('button') && f.includes('Übertragungsstart'))).toBe(true);
  expect(found.some((f) => f.includes('Duplikatüberspringung'))).toBe(true);
  // The device name is cut with an ellipsis by design: never reported.
  await emitEvent(page, 'device-change', [device(IPHONE.id, { name: 'A'.repeat(300) })]);
  expect((await overflows(page)).some((f) => f.includes('AAAA'))).toBe(false);
});

/** Left and right edges of the first element matching `selector`. */
const edges = (page: Page, selector: string) =>
  page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, mirrored: getComputedStyle(el).transform.startsWith('matrix(-1') };
  });

/**
 * Whether the element's text reads left to right on screen: its first
 * character lies left of its last (a path's "/" at the left, an English
 * sentence's full stop at the right).
 */
const readsLeftToRight = (page: Page, selector: string) =>
  page.locator(selector).first().evaluate((el) => {
    const text = el.textContent ?? '';
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const nodes: Text[] = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent) nodes.push(n as Text);
    const first = nodes[0]!;
    const last = nodes[nodes.length - 1]!;
    const at = (node: Text, i: number) => {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      return r.getBoundingClientRect();
    };
    const lead = first.textContent!.search(/\S/);
    const tail = last.textContent!.trimEnd().length - 1;
    return { text: text.trim(), ltr: at(first, lead).left < at(last, tail).left };
  });

for (const language of ['ar', 'he']) {
  test(`${language} lays the page out right to left; German turns it back`, async ({ page }) => {
    await open(page, language);
    await expect(page.locator('html')).toHaveAttribute('dir', 'rtl');
    // The connect view: the spaced capitals of the English stage labels and of the
    // searching line are set without letter-spacing, as every text in Arabic is.
    await expect(h1(page)).toHaveText(await t(page, 'devicePicker.connect.title'));
    const spacing = await page.evaluate(() =>
      ['.searching', '.connect-stage-labels', '.rail-section-label', '.canvas-head .eyebrow'].map((sel) => getComputedStyle(document.querySelector(sel)!).letterSpacing),
    );
    if (language === 'ar') expect(spacing.every((v) => v === 'normal' || parseFloat(v) === 0), spacing.join(' ')).toBe(true);
    else expect(spacing.every((v) => parseFloat(v) > 0), spacing.join(' ')).toBe(true);
    await page.screenshot({ path: `${OUT}/${language}-connect-rtl.png` });
    await emitEvent(page, 'device-change', [IPHONE]);
    await expect(page.getByRole('button', { name: await t(page, 'configure.start.label') })).toBeVisible();

    // The rail at the leading (right) side, the head's title at the right and its button at the left.
    const rail = await edges(page, '.rail');
    const canvas = await edges(page, '.canvas');
    expect(rail.left).toBeGreaterThanOrEqual(canvas.right - 1);
    const title = await edges(page, '.canvas-head .title');
    const action = await edges(page, '.canvas-head-actions');
    expect(action.right).toBeLessThan(title.left);
    // Choice cards: the radio dot at the start (right) of the card, the picture at the end.
    const card = await edges(page, '.radio-card');
    const dot = await edges(page, '.radio-card .dot-outer');
    expect(card.right - dot.right).toBeLessThan(dot.left - card.left);
    // A switched-on switch has its knob at the left.
    const on = page.getByRole('switch', { checked: true }).first();
    const track = await on.evaluate((el) => el.getBoundingClientRect());
    const knob = await on.evaluate((el) => {
      const k = el.querySelector('.knob')!;
      const r = k.getBoundingClientRect();
      return { left: r.left, right: r.right };
    });
    expect(knob.left - track.left).toBeLessThan(track.right - knob.right);
    await page.locator('.dest-row').screenshot({ path: `${OUT}/${language}-destination-row.png` });

    // Progress: the figure part of the headline and the activity columns sit on the left.
    await stores(page, (s) => {
      s.navigation.getState().navigate('progress');
      void s.transfer.getState().start({
        udid: '00008110-000A1B2C3D4E5F60',
        destinationRoot: '/home/anna/Pictures/Phone',
        destinationStyle: 'dateFolders',
        convertHeicToJpeg: false,
        deleteSourceAfterTransfer: false,
      });
    });
    await emitEvent(page, 'transfer-progress', progress({ total: 10, completed: 3, enumerating: false, lastFinished: { filename: 'IMG_0001.HEIC', outcome: 'copied' } }));
    await expect(page.locator('.activity-row')).toHaveCount(1);
    expect((await edges(page, '.xfer-headline .r')).right).toBeLessThan((await edges(page, '.xfer-headline .l')).left + 1);
    expect(await page.locator('.activity-row .st').evaluate((el) => getComputedStyle(el).textAlign)).toMatch(/^(left|end)$/);
    // English lines and figures keep their own order inside the mirrored layout.
    for (const selector of ['.canvas-head .sub', '.canvas-head .title', '.xfer-headline .of', '.xfer-meta-row .v']) {
      expect(await readsLeftToRight(page, selector), selector).toMatchObject({ ltr: true });
    }
    await page.screenshot({ path: `${OUT}/${language}-progress.png` });

    // Summary: the action arrow points left; settings: the back chevron points right.
    await resolveNext(page, 'start_transfer', result({ completed: 10, failed: [failedFile(1, 'IMG_0042.HEIC')], bytesTransferred: 52_000_000 }));
    await expect(page.getByRole('button', { name: await t(page, 'done.transferMore') })).toBeVisible();
    expect((await edges(page, '.canvas .icon-flip-rtl')).mirrored).toBe(true);
    expect((await edges(page, '.done-failed-mark')).mirrored).toBe(true);
    // A failed item: the summary says what was not copied, in the language, under the amber warning.
    await expect(h1(page)).toHaveText(await t(page, 'done.partial.title'));
    await expect(page.getByRole('heading', { level: 2 })).toHaveText((await t(page, 'done.partial.heading')).replace('{{count}}', '1'));
    await expect(page.getByText(await t(page, 'done.failedItems.stillOnDevice'))).toBeVisible();
    await expect(page.getByTestId('done-badge-partial')).toBeVisible();
    await page.screenshot({ path: `${OUT}/${language}-summary-partial-rtl.png` });
    // The sentence that everything is on the PC shows only when nothing failed.
    await expect(page.locator('.canvas-head .sub')).toHaveCount(0);
    await stores(page, (s) => s.transfer.setState({ result: { completed: 10, skipped: 0, failed: [], deleteFailures: [], bytesTransferred: 52_000_000 } }));
    for (const selector of ['.canvas-head .sub', '.done-hero .done-sub', '.path-line .path-text']) {
      expect(await readsLeftToRight(page, selector), selector).toMatchObject({ ltr: true });
    }
    // The fixed English sentence sits in its own left-to-right span, and its full stop is the rightmost glyph of the line.
    const sentence = await page.locator('.canvas-head .sub').evaluate((el) => {
      const span = el.querySelector('[dir]');
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      let last: Text | null = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent?.trim()) last = n as Text;
      const at = last!.textContent!.lastIndexOf('.');
      const stop = document.createRange();
      stop.setStart(last!, at);
      stop.setEnd(last!, at + 1);
      const whole = document.createRange();
      whole.selectNodeContents(el);
      const glyphs = [...whole.getClientRects()].filter((r) => r.width > 0);
      return {
        text: el.textContent,
        dir: span?.getAttribute('dir') ?? null,
        stopRight: stop.getBoundingClientRect().right,
        lineRight: Math.max(...glyphs.map((r) => r.right)),
      };
    });
    expect(sentence.text).toBe('Everything new from Anna’s iPhone is now on your PC.');
    expect(sentence.dir).toBe('ltr');
    expect(Math.abs(sentence.stopRight - sentence.lineRight)).toBeLessThan(1);
    await page.screenshot({ path: `${OUT}/${language}-summary-rtl.png` });
    await stores(page, (s) => s.navigation.getState().navigate('settings'));
    const back = page.getByRole('button', { name: await t(page, 'common.back') });
    expect(await back.locator('svg').evaluate((el) => getComputedStyle(el).transform.startsWith('matrix(-1'))).toBe(true);
    expect(await readsLeftToRight(page, '[data-testid="settings-destination"]')).toEqual({ text: '/home/anna/Pictures/Phone', ltr: true });
    await page.screenshot({ path: `${OUT}/${language}-settings.png` });

    await stores(page, (s) => s.prefs.setState({ prefs: { ...s.prefs.getState().prefs, language: 'de' } }));
    await expect(page.locator('html')).toHaveAttribute('dir', 'ltr');
    await expect(page.locator('html')).toHaveAttribute('lang', 'de');
    expect((await edges(page, '.rail')).right).toBeLessThanOrEqual((await edges(page, '.canvas')).left + 1);
    const zurück = page.getByRole('button', { name: await t(page, 'common.back') });
    expect(await zurück.locator('svg').evaluate((el) => getComputedStyle(el).transform)).toBe('none');
  });
}
