import { expect, test, type Page } from '@playwright/test';
import type { StoreApi, UseBoundStore } from 'zustand';
import type { DeviceInfo, TransferResult } from '../src/bridge/types';
import type { DeviceState } from '../src/stores/deviceStore';
import type { NavigationState } from '../src/stores/navigationStore';
import { appInfo, connectedDevice, savedPrefs, transferProgress, transferResult } from '../src/testing/fixtures';
import { emitEvent, installBridge, isListening, pendingCount, rejectNext, resolveNext } from './bridge';

// The window at rest draws nothing. Without a GPU the web view draws each frame
// of a continuous animation on the processor, sixty times a second, so on no
// screen may an animation run forever unless it moves in held steps (a few
// frames a second); the others end after a few cycles.

interface TestStores {
  device: UseBoundStore<StoreApi<DeviceState>>;
  navigation: UseBoundStore<StoreApi<NavigationState>>;
}
type WithStores = { __kestrovanTestStores: TestStores };

const OUT = 'test-results/rest';
const DEST = '/home/anna/Pictures/Phone';
const IPHONE = connectedDevice({ id: '00008110-000A1B2C3D4E5F60', name: 'Anna’s iPhone' });
const CARD = connectedDevice({ id: 'storage:/media/anna/EOS_DIGITAL', name: 'EOS_DIGITAL', source: 'storage', kind: 'storage' });
const PHONE = connectedDevice({ id: 'mtp:usb-1-4', name: 'Pixel 8 Pro', source: 'mtp' });

const prefs = (reduceMotion = false) => savedPrefs({ destination: DEST, reduceMotion });

test.use({ viewport: { width: 1100, height: 820 } });

async function open(page: Page, devices: DeviceInfo[], reduceMotion = false) {
  await installBridge(page, {
    answers: {
      discover_devices: devices,
      check_apple_drivers_cmd: 'installed',
      wait_for_apple_drivers_cmd: 'notInstalled',
      app_info: appInfo({ deviceBackend: 'libimobiledevice; storage' }),
      prefs_get: prefs(reduceMotion),
      prefs_set: null,
      copied_count: 0,
      cancel_transfer: null,
      open_folder: null,
      count_media_in_folder: { photos: 10, videos: 2, total: 12 },
      'plugin:notification|is_permission_granted': true,
    },
    deferred: ['start_transfer'],
  });
  await page.goto('/index.html');
  await expect.poll(() => isListening(page, 'device-change')).toBe(true);
}

interface Running {
  /** The animation's name and the element it runs on. */
  what: string;
  endless: boolean;
  /** Every change of the animation is a jump to a held value. */
  held: boolean;
  /** For held steps, how many jumps a second. */
  jumpsPerSecond: number;
  /** Milliseconds from its start to its end; Infinity for an endless one. */
  endsAfter: number;
}

/** Every animation and transition the document runs now (one that has ended and holds its last frame runs no more). */
function running(page: Page): Promise<Running[]> {
  return page.evaluate(() => {
    const held = (easing: string | undefined) => /^(steps\(|step-start$|step-end$)/.test(easing ?? 'linear');
    return document.getAnimations().filter((a) => a.playState !== 'finished').map((a) => {
      const effect = a.effect as KeyframeEffect;
      const timing = effect.getComputedTiming();
      const target = effect.target as Element | null;
      const where = target ? `${target.tagName.toLowerCase()}.${[...target.classList].join('.')}${effect.pseudoElement ?? ''}` : '?';
      const name = 'animationName' in a ? (a as CSSAnimation).animationName : 'transitionProperty' in a ? (a as CSSTransition).transitionProperty : a.id;
      // The last keyframe's easing never applies; every other one must jump
      // unless the whole effect does.
      const keyframes = effect.getKeyframes().slice(0, -1);
      const jumps = (easing: string | undefined) => Number(/^steps\((\d+)/.exec(easing ?? '')?.[1] ?? 1);
      const perCycle = held(timing.easing) ? jumps(timing.easing) : keyframes.reduce((n, k) => n + jumps(k.easing), 0);
      return {
        what: `${name} on ${where}`,
        endless: timing.iterations === Infinity,
        held: held(timing.easing) || keyframes.every((k) => held(k.easing)),
        jumpsPerSecond: perCycle / (Number(timing.duration) / 1000),
        endsAfter: Number(timing.endTime),
      };
    });
  });
}

/**
 * Nothing on the screen breaks the rule: no endless continuous animation, no
 * endless held steps faster than twelve a second, none that ends only after
 * more than ten seconds.
 */
async function expectAtRestSoon(page: Page, screen: string) {
  // Let the screen's first frames start their animations.
  await page.waitForTimeout(100);
  const now = await running(page);
  expect(
    now.filter((a) => a.endless && !a.held).map((a) => a.what),
    `${screen}: endless continuous animations`,
  ).toEqual([]);
  expect(
    now.filter((a) => a.endless && a.held && a.jumpsPerSecond > 12).map((a) => `${a.what}: ${a.jumpsPerSecond.toFixed(1)}/s`),
    `${screen}: endless held steps that jump more than twelve times a second`,
  ).toEqual([]);
  expect(
    now.filter((a) => !a.endless && a.endsAfter > 10_000).map((a) => a.what),
    `${screen}: animations that run for more than ten seconds`,
  ).toEqual([]);
  return now;
}

async function navigate(page: Page, screen: 'appleDriverSetup' | 'settings' | 'devTools' | 'devicePicker') {
  await page.evaluate((s) => {
    const st = (window as unknown as WithStores).__kestrovanTestStores;
    if (s === 'appleDriverSetup') st.device.setState({ driverStatus: 'notInstalled' });
    st.navigation.getState().navigate(s);
  }, screen);
}

async function startTransfer(page: Page) {
  await page.getByRole('button', { name: 'Start Transfer' }).click();
  await expect(page.getByRole('heading', { level: 1 })).toHaveText(`Copying to ${DEST}`);
  await expect.poll(() => pendingCount(page, 'start_transfer')).toBe(1);
}

async function summaryOf(page: Page, outcome: TransferResult | string) {
  await startTransfer(page);
  if (typeof outcome === 'string') await rejectNext(page, 'start_transfer', outcome);
  else await resolveNext(page, 'start_transfer', outcome);
  await expect(page.locator('.done-badge')).toBeVisible();
}

test.describe('no animation runs forever at the display’s frame rate', () => {
  test('the connect view and the device picker with a card, an MTP phone and an iPhone in each of its states', async ({ page }) => {
    await open(page, []);
    await expect(page.getByRole('status', { name: 'Searching' })).toBeVisible();
    const connect = await expectAtRestSoon(page, 'connect view');
    // The three searching dots and the cable do move, in held steps.
    expect(connect.filter((a) => a.held && /^(blipStep|cableFlow) /.test(a.what))).toHaveLength(4);

    for (const [label, devices] of [
      ['a card', [CARD]],
      ['an MTP phone', [PHONE]],
      ['a trusted iPhone', [IPHONE]],
      ['an iPhone asking for trust', [{ ...IPHONE, requiresUserTrust: true }]],
      ['a locked iPhone', [{ ...IPHONE, isLocked: true }]],
      ['all of them', [CARD, PHONE, IPHONE]],
    ] as const) {
      await emitEvent(page, 'device-change', devices);
      await expect(page.locator('.pill .led').first()).toBeVisible();
      const shown = await expectAtRestSoon(page, `picker with ${label}`);
      expect(shown.some((a) => a.what.startsWith('ledPulse')), `${label}: the badge's dot pulses when it appears`).toBe(true);
    }
  });

  test('the Apple driver, settings and developer screens', async ({ page }) => {
    await open(page, []);
    for (const screen of ['appleDriverSetup', 'settings', 'devTools'] as const) {
      await navigate(page, screen);
      await expect
        .poll(() => page.evaluate(() => (window as unknown as WithStores).__kestrovanTestStores.navigation.getState().currentScreen))
        .toBe(screen);
      await expect(page.getByRole('heading', { level: 1 })).toBeVisible();
      await expectAtRestSoon(page, screen);
      await navigate(page, 'devicePicker');
    }
  });

  test('the progress screen, scanning and counting, moves only in held steps', async ({ page }) => {
    await open(page, [IPHONE]);
    await startTransfer(page);
    await expect(page.locator('.xfer-bar.indeterminate')).toBeVisible();
    const scanning = await expectAtRestSoon(page, 'progress, scanning');
    expect(scanning.some((a) => a.what.startsWith('barIndeterminate'))).toBe(true);
    await emitEvent(page, 'transfer-progress', transferProgress({ total: 20, completed: 4, enumerating: false }));
    await expect(page.locator('.xfer-bar:not(.indeterminate)')).toBeVisible();
    const counting = await expectAtRestSoon(page, 'progress, counting');
    // The stripes: twelve held steps in 1.2 s.
    expect(counting.find((a) => a.what.startsWith('barFlow'))?.jumpsPerSecond).toBeCloseTo(10, 5);
    // What moves is only moved or faded, never drawn anew: no width, margin,
    // shadow or background position changes while a transfer runs. Looked at
    // while the fill slides to a new share, and while it sweeps.
    const changing = () =>
      page.evaluate(() =>
        document.getAnimations().flatMap((a) => {
          const properties =
            'transitionProperty' in a
              ? [(a as CSSTransition).transitionProperty]
              : (a.effect as KeyframeEffect).getKeyframes().flatMap((k) => Object.keys(k).filter((key) => !['offset', 'computedOffset', 'easing', 'composite'].includes(key)));
          return properties.map((p) => `${'animationName' in a ? (a as CSSAnimation).animationName : 'transition'}: ${p}`);
        }),
      );
    await emitEvent(page, 'transfer-progress', transferProgress({ total: 20, completed: 9, enumerating: false }));
    await expect(page.locator('.xfer-headline .pct')).toHaveText('45%');
    const changed = await changing();
    await emitEvent(page, 'transfer-progress', transferProgress({ total: 40, completed: 9, enumerating: true }));
    await expect(page.locator('.xfer-bar.indeterminate')).toBeVisible();
    changed.push(...(await changing()));
    expect(changed).toEqual(expect.arrayContaining(['barFlow: transform', 'barIndeterminate: transform', 'ledPulseStep: opacity', 'ledPulseStep: transform']));
    expect(changed.length).toBeGreaterThan(0);
    expect(changed.filter((c) => !/: (transform|opacity)$/.test(c))).toEqual([]);
  });

  for (const [label, outcome] of [
    ['copied with a failed folder', transferResult({ completed: 3, failed: [{ assetId: 0, filename: '/DCIM/101APPLE', attempts: 1, error: 'device: listing refused' }] })],
    ['up to date', transferResult({ skipped: 4 })],
    ['cancelled', 'device: operation cancelled'],
    ['failed', 'device: device 00008110-000A1B2C3D4E5F60 not connected'],
  ] as const) {
    test(`the summary, ${label}: its rings ripple a few times, then stop`, async ({ page }) => {
      await open(page, [IPHONE]);
      await summaryOf(page, outcome);
      const shown = await expectAtRestSoon(page, `summary, ${label}`);
      expect(shown.some((a) => a.what.startsWith('doneRing'))).toBe(true);
    });
  }

  test('the style page, which shows every class the stylesheet styles', async ({ page }) => {
    await page.goto('/index.html#style-page');
    await expect(page.getByTestId('style-page')).toBeVisible();
    const shown = await expectAtRestSoon(page, 'style page');
    for (const name of ['cableFlow', 'blipStep', 'ledPulse', 'barFlow', 'barIndeterminate', 'doneRing']) {
      expect(shown.some((a) => a.what.startsWith(`${name} `)), name).toBe(true);
    }
  });
});

test('once the summary’s rings have rippled, nothing on it moves any more', async ({ page }) => {
  await open(page, [IPHONE]);
  await summaryOf(page, transferResult({ completed: 3 }));
  expect((await running(page)).some((a) => a.what.startsWith('doneRing'))).toBe(true);
  // Then every animation at twenty times its speed: the rings run the rest
  // of their own course, iterations and delay included, in under a second.
  await page.evaluate(() => document.getAnimations().forEach((a) => a.updatePlaybackRate(20)));
  await expect.poll(() => running(page)).toEqual([]);
  await page.screenshot({ path: `${OUT}/done-at-rest.png` });
});
