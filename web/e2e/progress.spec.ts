import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';
import type { StoreApi, UseBoundStore } from 'zustand';
import type { DeviceInfo, TransferResult } from '../src/bridge/types';
import type { DeviceState } from '../src/stores/deviceStore';
import type { NavigationState } from '../src/stores/navigationStore';
import type { PrefsState } from '../src/stores/prefsStore';
import type { TransferState } from '../src/stores/transferStore';
import {
  appInfo as sampleAppInfo,
  connectedDevice,
  savedPrefs,
  transferProgress as progress,
  transferResult as result,
} from '../src/testing/fixtures';
import { emitEvent, installBridge, isListening, pendingCount, recordedCalls, rejectNext, resolveNext } from './bridge';

declare global {
  interface Window {
    /** The window's visibility as the page sees it, for the notification tests. */
    __pageHidden?: boolean;
  }
}

/** The test build's stores (window.__kestrovanTestStores), the preference store among them. */
interface TestStores {
  device: UseBoundStore<StoreApi<DeviceState>>;
  navigation: UseBoundStore<StoreApi<NavigationState>>;
  prefs: UseBoundStore<StoreApi<PrefsState>>;
  transfer: UseBoundStore<StoreApi<TransferState>>;
}
type WithStores = { __kestrovanTestStores: TestStores };

const OUT = 'test-results/progress';
const DEST = '/home/anna/Pictures/Phone';

const IPHONE: DeviceInfo = connectedDevice({ id: '00008110-000A1B2C3D4E5F60', name: 'Anna’s iPhone' });

const prefs = savedPrefs({ destination: DEST });

const appInfo = sampleAppInfo();


test.use({ viewport: { width: 960, height: 720 } });

interface OpenOptions {
  theme?: 'light' | 'dark';
  deferred?: string[];
  hidden?: boolean;
  answers?: Record<string, unknown>;
}

/** The page against a stand-in shell with one unlocked iPhone and a destination, started up. */
async function open(page: Page, options: OpenOptions = {}) {
  await installBridge(page, {
    answers: {
      discover_devices: [IPHONE],
      check_apple_drivers_cmd: 'installed',
      app_info: appInfo,
      prefs_get: { ...prefs, theme: options.theme ?? 'light' },
      prefs_set: null,
      copied_count: 0,
      cancel_transfer: null,
      open_folder: null,
      count_media_in_folder: { photos: 1180, videos: 54, total: 1234 },
      'plugin:notification|is_permission_granted': true,
      'plugin:notification|request_permission': 'granted',
      ...options.answers,
    },
    deferred: ['start_transfer', ...(options.deferred ?? [])],
  });
  // The window's visibility is the test's to decide, read live by the page.
  await page.addInitScript((hidden) => {
    window.__pageHidden = hidden;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__pageHidden === true });
    Object.defineProperty(document, 'visibilityState', {
      configurable: true,
      get: () => (window.__pageHidden === true ? 'hidden' : 'visible'),
    });
  }, options.hidden ?? false);
  await page.goto('/index.html');
  await expect(page.locator('html')).toHaveAttribute('data-theme', options.theme ?? 'light');
  await expect.poll(() => isListening(page, 'kestrovan://close-requested')).toBe(true);
  await page.evaluate(() => document.fonts.ready);
}

/** Start Transfer on the device set-up screen: it moves to the progress screen and starts. */
async function startFromPicker(page: Page) {
  await page.getByRole('button', { name: 'Start Transfer' }).click();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText(`Copying to ${DEST}`);
  await expect.poll(() => pendingCount(page, 'start_transfer')).toBe(1);
}

const calls = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const transferProgress = (page: Page, p: unknown) => emitEvent(page, 'transfer-progress', p);
// The page gathers progress payloads and takes them in after its interval
// (PROGRESS_APPLY_MS of the transfer store); under a paused clock the test
// lets that interval pass itself.
const GATHERING_MS = 100;
const letGatheringPass = (page: Page) => page.clock.runFor(GATHERING_MS);
const screenShown = (page: Page) =>
  page.evaluate(() => (window as unknown as WithStores).__kestrovanTestStores.navigation.getState().currentScreen);
const heading = (page: Page) => page.getByRole('heading', { level: 1 });
const totalCard = (page: Page) => page.getByTestId('result-info').locator('.v');

async function endWith(page: Page, outcome: TransferResult | string) {
  if (typeof outcome === 'string') await rejectNext(page, 'start_transfer', outcome);
  else await resolveNext(page, 'start_transfer', outcome);
}

/** Accessibility rule breaches in the canvas, as "rule: targets". */
async function axeViolations(page: Page): Promise<string[]> {
  const axe = await new AxeBuilder({ page }).include('.canvas').analyze();
  return axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

async function steady(page: Page) {
  // Let the bar's width transition settle before a picture.
  await page.waitForTimeout(350);
}

test.describe('progress screen', () => {
  test('enumerating before the first payload, then counting with the last six files', async ({ page }) => {
    // A paused clock, moved on by the test: the elapsed figure is known.
    await page.clock.install({ time: new Date('2026-12-16T12:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-16T12:00:01Z'));
    await open(page);
    await startFromPicker(page);

    const card = page.locator('.xfer-card');
    await expect(card.locator('.tt')).toHaveText('Scanning device');
    await expect(page.getByTestId('current-file')).toHaveText('Reading your device…');
    await expect(page.getByTestId('progress-figure')).toHaveText('Scanning…');
    await expect(page.getByRole('progressbar')).toHaveClass(/indeterminate/);
    await expect(page.getByText('%', { exact: true })).toHaveCount(0);
    // The sweep of the indeterminate bar half-way across.
    await page.waitForTimeout(700);
    await page.screenshot({ path: `${OUT}/progress-scanning.png` });

    await emitEvent(page, 'scan-progress', { photos: 300, videos: 12, other: 0, bytes: 0, total: 312 });
    await expect(page.getByTestId('progress-figure')).toHaveText('312 found…');
    await transferProgress(page, progress({ total: 40, completed: 9, skipped: 3, inFlightFilename: 'IMG_0013.HEIC' }));
    await letGatheringPass(page);
    await expect(page.getByTestId('progress-figure')).toHaveText('12 copied · scanning…');
    await expect(card.locator('.tt')).toHaveText('Now processing');
    await expect(page.getByTestId('current-file')).toHaveText('IMG_0013.HEIC');

    // A payload not marked enumerating shows the floored percentage; the taskbar gets the rounded one.
    await page.clock.fastForward(42_000);
    const names = ['IMG_0001.HEIC', 'IMG_0002.HEIC', 'IMG_0003.MOV', 'IMG_0004.HEIC', 'IMG_0005.HEIC', 'IMG_0006.JPG', 'IMG_0007.HEIC'];
    const outcomes = ['copied', 'copied', 'failed', 'skipped', 'copied', 'copied', 'copied'] as const;
    for (const [i, filename] of names.entries()) {
      const bytes = i * 14 * 1024 * 1024;
      await transferProgress(page, progress({ total: 9, completed: i, bytesTransferred: bytes, lastFinished: { filename, outcome: outcomes[i]! } }));
    }
    await transferProgress(
      page,
      progress({
        enumerating: false,
        total: 9,
        completed: 6,
        skipped: 1,
        failed: 1,
        bytesTransferred: 96 * 1024 * 1024,
        bytesSkipped: 4 * 1024 * 1024,
        inFlightFilename: 'IMG_0008_a_rather_long_name_from_the_camera_roll_export.HEIC',
      }),
    );
    await letGatheringPass(page);
    await expect(card.locator('.pct')).toHaveText('77%');
    await expect(card.locator('.of')).toHaveText('7 of 9 items');
    await expect(page.getByRole('progressbar')).not.toHaveClass(/indeterminate/);
    await expect(page.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '77');
    // The fill shows 77 % of the track, from its start edge, once it has slid there.
    const shownShare = () =>
      page.locator('.xfer-bar').evaluate((bar) => {
        const track = bar.getBoundingClientRect();
        const fill = bar.querySelector('.fill')!.getBoundingClientRect();
        return Math.round(((Math.min(fill.right, track.right - 1) - Math.max(fill.left, track.left + 1)) / (track.width - 2)) * 100);
      });
    await expect.poll(shownShare).toBe(77);
    await expect
      .poll(async () => (await calls(page, 'plugin:window|set_progress_bar')).at(-1)?.value)
      .toEqual({ status: 'normal', progress: 78 });

    const rows = page.locator('.activity .activity-row');
    await expect(rows).toHaveCount(6);
    await expect(rows.locator('.nm')).toHaveText(names.slice(1));
    await expect(rows.locator('.st')).toHaveText(['Copied', 'Failed', 'Already saved', 'Copied', 'Copied', 'Copied']);
    await expect(page.getByText('1 failed', { exact: true })).toBeVisible();
    const metric = (label: string) => page.locator('.xfer-meta-row .m', { has: page.getByText(label, { exact: true }) }).locator('.v');
    await expect(metric('Transferred')).toHaveText('100.0 MB');
    await expect(metric('Copied')).toHaveText('7');
    await expect(metric('Elapsed')).toHaveText('42 s');
    await expect(metric('Speed')).not.toHaveText('—');
    await steady(page);
    await page.screenshot({ path: `${OUT}/progress-counting.png` });
    // Accessibility checks run on the page's own timers.
    await page.clock.resume();
    expect(await axeViolations(page)).toEqual([]);
  });

  test('cancel: "Keep going" keeps the transfer; confirming calls cancel_transfer once', async ({ page }) => {
    await open(page);
    await startFromPicker(page);
    await transferProgress(page, progress({ total: 20, completed: 4, skipped: 1 }));

    await page.getByRole('button', { name: 'Cancel Transfer' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Cancel this transfer?' });
    await expect(dialog).toBeVisible();
    await page.screenshot({ path: `${OUT}/progress-cancel-dialog.png` });
    await dialog.getByRole('button', { name: 'Keep going' }).click();
    await expect(dialog).toHaveCount(0);
    expect(await calls(page, 'cancel_transfer')).toEqual([]);
    await expect(heading(page)).toHaveText(`Copying to ${DEST}`);

    await page.getByRole('button', { name: 'Cancel Transfer' }).click();
    await dialog.getByRole('button', { name: 'Cancel Transfer' }).click();
    await expect(dialog).toHaveCount(0);
    await expect.poll(() => calls(page, 'cancel_transfer')).toHaveLength(1);
    // The page waits for the transfer to stop.
    await expect(heading(page)).toHaveText(`Copying to ${DEST}`);
    await endWith(page, 'device: operation cancelled');

    await expect(heading(page)).toHaveText('Transfer cancelled');
    await expect(page.getByText(/^Your progress is saved \(5 done so far\)\./)).toBeVisible();
    await expect(page.getByRole('button', { name: 'Continue Transfer' })).toBeVisible();
    expect(await calls(page, 'cancel_transfer')).toHaveLength(1);
    expect(await calls(page, 'count_media_in_folder')).toEqual([]);
    expect(await calls(page, 'plugin:notification|notify')).toEqual([]);
    await page.screenshot({ path: `${OUT}/done-cancelled.png` });
    expect(await axeViolations(page)).toEqual([]);
  });
});

test.describe('continue a cancelled transfer', () => {
  test('starts again with the current preferences', async ({ page }) => {
    await open(page);
    await startFromPicker(page);
    await endWith(page, 'device: operation cancelled');
    await expect(heading(page)).toHaveText('Transfer cancelled');
    // Preferences changed since the cancelled run started.
    await page.evaluate(() =>
      (window as unknown as WithStores).__kestrovanTestStores.prefs.getState().setMany({ organizationStyle: 'flat', convertHeic: true }),
    );

    await page.getByRole('button', { name: 'Continue Transfer' }).click();
    await expect(heading(page)).toHaveText(`Copying to ${DEST}`);
    await expect(page.locator('.xfer-card .tt')).toHaveText('Scanning device');
    const starts = await calls(page, 'start_transfer');
    expect(starts).toHaveLength(2);
    expect(starts[1]).toEqual({
      args: { udid: IPHONE.id, destinationRoot: DEST, destinationStyle: 'flat', convertHeicToJpeg: true, deleteSourceAfterTransfer: false },
    });
  });

  test('goes back to the start when the device is gone', async ({ page }) => {
    await open(page);
    await startFromPicker(page);
    await endWith(page, 'device: operation cancelled');
    await expect(heading(page)).toHaveText('Transfer cancelled');
    await emitEvent(page, 'device-change', []);

    await page.getByRole('button', { name: 'Continue Transfer' }).click();
    await expect(page.getByRole('heading', { level: 1 })).not.toHaveText('Transfer cancelled');
    expect(await screenShown(page)).toBe('devicePicker');
    expect(await calls(page, 'start_transfer')).toHaveLength(1);
  });

  test('goes back to the start when no destination is set', async ({ page }) => {
    await open(page);
    await page.evaluate(() => {
      const s = (window as unknown as WithStores).__kestrovanTestStores;
      s.device.getState().select('00008110-000A1B2C3D4E5F60');
      s.navigation.getState().navigate('progress');
      void s.transfer.getState().start({
        udid: '00008110-000A1B2C3D4E5F60',
        destinationRoot: '',
        destinationStyle: 'dateFolders',
        convertHeicToJpeg: false,
        deleteSourceAfterTransfer: false,
      });
    });
    await endWith(page, 'device: operation cancelled');
    await expect(heading(page)).toHaveText('Transfer cancelled');
    await page.getByRole('button', { name: 'Continue Transfer' }).click();
    await expect.poll(() => screenShown(page)).toBe('devicePicker');
    expect(await calls(page, 'start_transfer')).toHaveLength(1);
  });
});

test.describe('summary', () => {
  test('a result with a failed file: the total shows "—" before its answer, then the count; screenshot', async ({ page }) => {
    await page.clock.install({ time: new Date('2026-12-16T12:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-16T12:00:01Z'));
    await open(page, { deferred: ['count_media_in_folder'] });
    await startFromPicker(page);
    await page.clock.fastForward(192_000);
    await endWith(
      page,
      result({
        completed: 1181,
        skipped: 12,
        bytesTransferred: 4.2 * 1024 ** 3,
        failed: [{ assetId: 77, filename: 'IMG_0077.MOV', attempts: 1, error: 'io: Input/output error (os error 5)' }],
      }),
    );
    // A file failed: the summary says so, not that everything new is on the PC.
    await expect(heading(page)).toHaveText('Finished with problems');
    await expect(page.getByText('Step 3 of 3 · Complete')).toBeVisible();
    await expect(page.locator('.canvas-head .sub')).toHaveCount(0);
    await expect(page.getByRole('heading', { level: 2 })).toHaveText('Items not copied: 1');
    await expect(page.getByTestId('done-badge-partial')).toBeVisible();
    await expect(page.getByTestId('done-badge-check')).toHaveCount(0);
    await expect(page.locator('.done-sub')).toHaveText('4.20 GB transferred in 3 min 12 s · avg 22.4 MB/s');
    await expect(totalCard(page)).toHaveText('—');
    expect(await calls(page, 'count_media_in_folder')).toEqual([{ path: DEST }]);
    await resolveNext(page, 'count_media_in_folder', { photos: 1200, videos: 34, total: 1234 });
    await expect(totalCard(page)).toHaveText('1,234');
    await expect(page.getByTestId('result-success').locator('.v')).toHaveText('1,181');
    await expect(page.getByTestId('result-muted').locator('.v')).toHaveText('12');
    await expect(page.getByTestId('result-danger').locator('.v')).toHaveText('1');

    const failedHeader = page.getByRole('button', { name: /1 failed items/ });
    await failedHeader.click();
    await expect(page.getByText('IMG_0077.MOV — io: Input/output error (os error 5)')).toBeVisible();
    await expect(page.getByText('These items are still on the device. The next transfer tries them again.')).toBeVisible();
    await page.screenshot({ path: `${OUT}/done-partial.png` });
    // Accessibility checks run on the page's own timers.
    await page.clock.resume();
    expect(await axeViolations(page)).toEqual([]);
  });

  test('a folder the device would not list is a failed item with its path and reason, and nothing claims it was copied', async ({ page }) => {
    const folder = '/DCIM/101APPLE';
    const reason = `libimobiledevice ffi error: afc_read_directory(${folder}) returned 8`;
    // A long path of an MTP phone's card, a single word the list must break.
    const deep = `/SD card/DCIM/${'Holiday_in_the_mountains_2024_'.repeat(4)}exports`;
    const deepReason = 'MTP error: child enumeration still truncated after retries';
    await open(page);
    await startFromPicker(page);
    await endWith(
      page,
      result({
        completed: 5,
        bytesTransferred: 12 * 1024 ** 2,
        failed: [
          { assetId: 0, filename: folder, attempts: 1, error: reason },
          { assetId: 0, filename: deep, attempts: 1, error: deepReason },
        ],
      }),
    );
    await expect(heading(page)).toHaveText('Finished with problems');
    await expect(page.getByRole('heading', { level: 2 })).toHaveText('Items not copied: 2');
    await expect(page.getByText(/Done!|All done/)).toHaveCount(0);
    await expect(page.getByTestId('result-success').locator('.v')).toHaveText('5');
    await expect(page.getByTestId('result-danger').locator('.v')).toHaveText('2');
    await expect(page.locator('.canvas-head .sub')).toHaveCount(0);
    await expect(page.getByText(/is now on your PC/)).toHaveCount(0);

    await page.getByRole('button', { name: /2 failed items/ }).click();
    const items = page.locator('.done-failed-list > li');
    await expect(items).toHaveText([`${folder} — ${reason}`, `${deep} — ${deepReason}`]);
    // The long path wraps inside the card: every line is whole, nothing
    // runs out of the card or hides behind an ellipsis.
    const fit = await page.locator('.card.done-failed').evaluate((card) => {
      const box = card.getBoundingClientRect();
      return [...card.querySelectorAll('li')].map((li) => {
        const r = li.getBoundingClientRect();
        const text = document.createRange();
        text.selectNodeContents(li);
        const lines = new Set([...text.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top))).size;
        return { inside: r.left >= box.left - 0.5 && r.right <= box.right + 0.5, clipped: li.scrollWidth > li.clientWidth + 1, lines };
      });
    });
    expect(fit.map((f) => f.inside)).toEqual([true, true]);
    expect(fit.map((f) => f.clipped)).toEqual([false, false]);
    expect(fit[1]!.lines).toBeGreaterThan(1);
    await page.getByRole('button', { name: /2 failed items/ }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: `${OUT}/done-listing-failed.png`, fullPage: true });
    expect(await axeViolations(page)).toEqual([]);
  });

  test('0 copied, 0 failed, some skipped: "Already up to date"; equal start and finish times give no average speed', async ({ page }) => {
    // A paused clock: the answer comes at the very moment of the start.
    await page.clock.install({ time: new Date('2026-12-16T12:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-16T12:00:01Z'));
    await open(page);
    await startFromPicker(page);
    await endWith(page, result({ skipped: 240, bytesTransferred: 0 }));
    await expect(page.getByRole('heading', { level: 2 })).toHaveText('Already up to date');
    await expect(page.locator('.done-sub')).toHaveText('Everything found was already at the destination.');
    await expect(totalCard(page)).toHaveText('1,234');
    await page.screenshot({ path: `${OUT}/done-up-to-date.png` });
    // Accessibility checks run on the page's own timers.
    await page.clock.resume();
    expect(await axeViolations(page)).toEqual([]);
    await page.clock.pauseAt(new Date('2026-12-16T13:00:00Z'));

    await page.getByRole('button', { name: 'Transfer More' }).click();
    await startFromPicker(page);
    await endWith(page, result({ completed: 0, bytesTransferred: 0, failed: [{ assetId: 1, filename: 'IMG_0001.HEIC', attempts: 1, error: 'io: denied' }] }));
    await expect(page.getByRole('heading', { level: 2 })).toHaveText('Items not copied: 1');
    await expect(page.locator('.done-sub')).toHaveText('0 B transferred in 0 s');
  });

  test('a late total of an earlier showing is dropped', async ({ page }) => {
    await open(page, { deferred: ['count_media_in_folder'] });
    await startFromPicker(page);
    await endWith(page, result({ completed: 3, bytesTransferred: 9_000_000 }));
    await expect(heading(page)).toHaveText('Done!');
    await page.locator('.canvas-head').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await expect(heading(page)).toHaveText('Done!');
    await expect.poll(() => pendingCount(page, 'count_media_in_folder')).toBe(2);

    await resolveNext(page, 'count_media_in_folder', { photos: 111, videos: 0, total: 111 });
    await page.waitForTimeout(100);
    await expect(totalCard(page)).toHaveText('—');
    await resolveNext(page, 'count_media_in_folder', { photos: 222, videos: 0, total: 222 });
    await expect(totalCard(page)).toHaveText('222');
  });

  test('Open in Explorer calls open_folder; a failure shows its line', async ({ page }) => {
    await open(page);
    await page.evaluate(() => {
      (window as unknown as { __kestrovanTest: { fail(c: string, t: string): void } }).__kestrovanTest.fail(
        'open_folder',
        'io: No such file or directory (os error 2)',
      );
    });
    await startFromPicker(page);
    await endWith(page, result({ completed: 3 }));
    await page.getByRole('button', { name: 'Open in Explorer' }).click();
    await expect(page.getByRole('alert').filter({ hasText: "Couldn't open" })).toHaveText(
      "Couldn't open the destination folder: io: No such file or directory (os error 2)",
    );
    expect(await calls(page, 'open_folder')).toEqual([{ path: DEST }]);
  });
});

test.describe('failed layouts', () => {
  const cases = [
    {
      name: 'disk full',
      text: 'disk full: No space left on device (os error 28)',
      title: 'Not enough space',
      button: 'Change destination',
      raw: false,
      shot: 'done-disk-full',
    },
    {
      name: 'device unavailable',
      text: 'device unavailable: the cable was pulled',
      title: 'Connection lost',
      button: 'Reconnect device',
      raw: false,
      shot: 'done-connection-lost',
    },
    {
      name: 'generic',
      text: 'device: device 00008110-000A1B2C3D4E5F60 not connected',
      title: 'Transfer failed',
      button: 'Transfer More',
      raw: true,
      shot: 'done-failed-generic',
    },
    { name: 'an empty text', text: '', title: 'Transfer failed', button: 'Transfer More', raw: false, shot: 'done-failed-empty' },
  ];
  for (const c of cases) {
    test(`${c.name}: "${c.title}" with "${c.button}", which goes back to the start`, async ({ page }) => {
      await open(page);
      await startFromPicker(page);
      await endWith(page, c.text);
      await expect(heading(page)).toHaveText(c.title);
      await expect(page.getByTestId('done-badge-warning')).toBeVisible();
      await expect(page.getByTestId('raw-error')).toHaveCount(c.raw ? 1 : 0);
      if (c.raw) {
        await expect(page.getByTestId('raw-error')).toHaveText(c.text);
        const font = await page.getByTestId('raw-error').evaluate((el) => getComputedStyle(el).fontFamily);
        expect(font).toContain('JetBrains Mono');
      }
      expect(await calls(page, 'count_media_in_folder')).toEqual([]);
      await page.screenshot({ path: `${OUT}/${c.shot}.png` });
      expect(await axeViolations(page)).toEqual([]);
      await page.getByRole('button', { name: c.button }).click();
      await expect(page.getByRole('button', { name: 'Start Transfer' })).toBeVisible();
      const lastError = await page.evaluate(() => (window as unknown as WithStores).__kestrovanTestStores.transfer.getState().lastError);
      expect(lastError).toBeNull();
    });
  }
});

test.describe('notification', () => {
  const notified = (page: Page) => calls(page, 'plugin:notification|notify');

  test('hidden window, success: the success title and body, once per showing', async ({ page }) => {
    await open(page, { hidden: true });
    await startFromPicker(page);
    await endWith(page, result({ completed: 1234, bytesTransferred: 1 }));
    await expect(heading(page)).toHaveText('Done!');
    await expect.poll(() => notified(page)).toEqual([
      { options: { title: 'Kestrovan — Transfer complete', body: '1,234 files transferred.' } },
    ]);
    // The folder total coming in redraws the showing; no second notification.
    await expect(totalCard(page)).toHaveText('1,234');
    await page.waitForTimeout(100);
    expect(await notified(page)).toHaveLength(1);
    // Back from the settings screen is a new showing, which decides again.
    await page.locator('.canvas-head').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await expect.poll(async () => (await notified(page)).length).toBe(2);
  });

  test('hidden window, files failed: the incomplete title and the mixed body', async ({ page }) => {
    await open(page, { hidden: true });
    await startFromPicker(page);
    await endWith(page, result({ completed: 5, failed: [{ assetId: 1, filename: 'a.jpg', attempts: 1, error: 'x' }] }));
    await expect.poll(() => notified(page)).toEqual([
      { options: { title: 'Kestrovan — Transfer incomplete', body: '5 verified, 1 failed.' } },
    ]);
  });

  test('hidden window, failure: the failure title and the raw error text', async ({ page }) => {
    await open(page, { hidden: true });
    await startFromPicker(page);
    await endWith(page, 'disk full: No space left on device (os error 28)');
    await expect(heading(page)).toHaveText('Not enough space');
    await expect.poll(() => notified(page)).toEqual([
      { options: { title: 'Kestrovan — Transfer failed', body: 'disk full: No space left on device (os error 28)' } },
    ]);
  });

  test('visible window: none, not even when hidden later in the showing', async ({ page }) => {
    await open(page);
    await startFromPicker(page);
    await endWith(page, result({ completed: 3 }));
    await expect(heading(page)).toHaveText('Done!');
    await page.evaluate(() => {
      window.__pageHidden = true;
    });
    await expect(totalCard(page)).toHaveText('1,234');
    await page.waitForTimeout(100);
    expect(await notified(page)).toEqual([]);
  });

  test('cancelled: never, hidden or not', async ({ page }) => {
    await open(page, { hidden: true });
    await startFromPicker(page);
    await page.getByRole('button', { name: 'Cancel Transfer' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel Transfer' }).click();
    await endWith(page, 'device: operation cancelled');
    await expect(heading(page)).toHaveText('Transfer cancelled');
    await page.waitForTimeout(100);
    expect((await recordedCalls(page)).filter((c) => c.cmd.startsWith('plugin:notification'))).toEqual([]);
  });
});

test('dark theme: the progress screen and the summary', async ({ page }) => {
  await page.clock.install({ time: new Date('2026-12-16T12:00:00Z') });
  await page.clock.pauseAt(new Date('2026-12-16T12:00:01Z'));
  await open(page, { theme: 'dark' });
  await startFromPicker(page);
  await page.clock.fastForward(75_000);
  const files = ['DSC_0410.JPG', 'DSC_0411.JPG', 'MVI_0412.MP4', 'DSC_0413.JPG'];
  for (const [i, filename] of files.entries()) {
    await transferProgress(
      page,
      progress({
        enumerating: false,
        total: 120,
        completed: i + 40,
        bytesTransferred: (i + 40) * 6 * 1024 * 1024,
        inFlightFilename: 'DSC_0414.JPG',
        lastFinished: { filename, outcome: i === 2 ? 'skipped' : 'copied' },
      }),
    );
  }
  await letGatheringPass(page);
  await expect(page.locator('.xfer-card .pct')).toHaveText('35%');
  await steady(page);
  await page.screenshot({ path: `${OUT}/progress-counting-dark.png` });
    // Accessibility checks run on the page's own timers.
    await page.clock.resume();
    expect(await axeViolations(page)).toEqual([]);
  await page.clock.fastForward(120_000);
  await endWith(page, result({ completed: 118, skipped: 2, bytesTransferred: 118 * 6 * 1024 * 1024 }));
  await expect(heading(page)).toHaveText('Done!');
  await expect(totalCard(page)).toHaveText('1,234');
  await page.screenshot({ path: `${OUT}/done-success-dark.png` });
    expect(await axeViolations(page)).toEqual([]);
});

test('dark theme: the summary with a failed file and a folder the device would not list', async ({ page }) => {
  await page.clock.install({ time: new Date('2026-12-16T12:00:00Z') });
  await page.clock.pauseAt(new Date('2026-12-16T12:00:01Z'));
  await open(page, { theme: 'dark' });
  await startFromPicker(page);
  await page.clock.fastForward(125_000);
  await endWith(
    page,
    result({
      completed: 118,
      skipped: 2,
      bytesTransferred: 118 * 6 * 1024 * 1024,
      failed: [
        { assetId: 7, filename: 'IMG_0007.HEIC', attempts: 3, error: 'io: Input/output error (os error 5)' },
        { assetId: 0, filename: '/DCIM/101APPLE', attempts: 1, error: 'libimobiledevice ffi error: afc_read_directory(/DCIM/101APPLE) returned 8' },
      ],
    }),
  );
  await expect(heading(page)).toHaveText('Finished with problems');
  await expect(page.getByRole('heading', { level: 2 })).toHaveText('Items not copied: 2');
  // The badge takes the warning tone, not the success green nor the failure red.
  const tones = await page.evaluate(() => {
    const probe = (v: string) => {
      const el = document.createElement('div');
      el.style.color = `var(${v})`;
      document.body.append(el);
      const c = getComputedStyle(el).color;
      el.remove();
      return c;
    };
    const badge = document.querySelector('[data-testid="done-badge-partial"]')!;
    return { badge: getComputedStyle(badge).color, warn: probe('--warn'), success: probe('--success'), danger: probe('--danger') };
  });
  expect(tones.badge).toBe(tones.warn);
  expect(tones.badge).not.toBe(tones.success);
  expect(tones.badge).not.toBe(tones.danger);
  await page.getByRole('button', { name: /2 failed items/ }).click();
  await expect(page.locator('.done-failed-list > li')).toHaveCount(2);
  await expect(totalCard(page)).toHaveText('1,234');
  await page.getByRole('button', { name: /2 failed items/ }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${OUT}/done-partial-dark.png`, fullPage: true });
  // Accessibility checks run on the page's own timers.
  await page.clock.resume();
  expect(await axeViolations(page)).toEqual([]);
});

// A click meant for Cancel Transfer must not land on a row that appeared
// under the pointer: nothing that grows during a transfer moves the button.
for (const viewport of [{ width: 960, height: 720 }, { width: 880, height: 640 }]) {
  test(`Cancel Transfer stays where it is while six finished rows and the failed count appear: ${viewport.width}×${viewport.height}`, async ({ page }) => {
    await page.setViewportSize(viewport);
    await open(page);
    await startFromPicker(page);
    const cancel = page.getByRole('button', { name: 'Cancel Transfer' });
    await expect(cancel).toBeVisible();
    const before = await cancel.boundingBox();
    expect(before).not.toBeNull();
    // Wholly inside the window, reachable without scrolling.
    expect(before!.y + before!.height).toBeLessThanOrEqual(viewport.height);

    const files = ['IMG_0001.HEIC', 'IMG_0002.HEIC', 'IMG_0003.MOV', 'IMG_0004.HEIC', 'IMG_0005.JPG', 'IMG_0006.HEIC'];
    for (const [i, filename] of files.entries()) {
      await transferProgress(
        page,
        progress({
          enumerating: false,
          total: 40,
          completed: i,
          failed: i >= 4 ? i - 3 : 0,
          bytesTransferred: (i + 1) * 3 * 1024 * 1024,
          lastFinished: { filename, outcome: i >= 4 ? 'failed' : 'copied' },
        }),
      );
    }
    await expect(page.locator('.activity-row')).toHaveCount(6);
    await expect(page.locator('.xfer-aside')).toBeVisible();
    expect(await cancel.boundingBox()).toEqual(before);
    await page.screenshot({ path: `${OUT}/progress-six-rows-${viewport.width}x${viewport.height}.png` });
  });
}
