import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installTestTransport, TestTransport, uninstallTestTransport } from '../../bridge/testing';
import type { BridgeMessage } from '../../bridge/transport';
import type { DeviceInfo, Prefs } from '../../bridge/types';
import { appInfo, connectedDevice } from '../../testing/fixtures';
import { useDeviceStore, type DeviceState } from '../../stores/deviceStore';
import { useNavigationStore } from '../../stores/navigationStore';
import { DEFAULT_PREFS, usePrefsStore } from '../../stores/prefsStore';
import { resetPageStateForTests } from '../../testing/resetPage';
import { AppleDriverSetupScreen } from '../AppleDriverSetupScreen';
import { DevicePickerScreen } from '../DevicePickerScreen';
import { deviceBadge } from './DeviceCards';
import { blockingReason } from './DeviceSetupScreen';
import { resetDriverJumpForTests } from './driverJump';
import { pathPieces } from './PathCrumbs';

const device = (id: string, changes: Partial<DeviceInfo> = {}): DeviceInfo => connectedDevice({ id, name: `Phone ${id}`, ...changes });
const ios = device('00008110-AAA', { name: 'Ada’s iPhone' });
const card = device('storage:/media/sd', { name: 'NIKON SD', source: 'storage', kind: 'storage' });
const android = device('mtp:pixel', { name: 'Pixel 8', source: 'mtp' });
const prefs = (changes: Partial<Prefs> = {}): Prefs => ({ ...DEFAULT_PREFS, destination: '/home/a/Pictures', ...changes });

/**
 * The stand-in shell, with every `copied_count` held until the test answers
 * it by position, so answers can arrive in any order.
 */
class HeldCountTransport extends TestTransport {
  readonly held: { args: Record<string, unknown>; resolve(v: unknown): void; reject(t: string): void }[] = [];
  override post(message: BridgeMessage): Promise<unknown> {
    if (message.cmd !== 'copied_count') return super.post(message);
    this.calls.push({ cmd: message.cmd, args: { ...message.args } });
    return new Promise((resolve, reject) => this.held.push({ args: { ...message.args }, resolve, reject }));
  }
}

let tt: TestTransport;

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

/** The two screens of this module, switched by the navigation store as the shell does. */
function Screens() {
  const current = useNavigationStore((s) => s.currentScreen);
  if (current === 'devicePicker') return <DevicePickerScreen />;
  if (current === 'appleDriverSetup') return <AppleDriverSetupScreen />;
  return <div data-testid="elsewhere">{current}</div>;
}

function stores(devices: DeviceInfo[] | null, more: Partial<DeviceState> = {}) {
  useDeviceStore.setState({ devices, initialLoading: false, driverStatus: 'installed', backend: 'libimobiledevice; storage', ...more });
}

async function loadPrefs(p: Prefs = prefs()) {
  tt.answer('prefs_get', p);
  await act(() => usePrefsStore.getState().hydrate());
}

async function show() {
  const view = render(<Screens />);
  await settle();
  return view;
}

const start = () => screen.getByRole('button', { name: 'Start Transfer' });
const reason = () => screen.queryByTestId('blocking-reason')?.textContent ?? null;
const emitDevices = async (list: DeviceInfo[]) => {
  act(() => {
    tt.emit('device-change', list);
  });
  await settle();
};

beforeEach(async () => {
  resetPageStateForTests();
  resetDriverJumpForTests();
  tt = installTestTransport(
    new TestTransport({
      answers: {
        copied_count: 0,
        prefs_set: null,
        open_folder: null,
        discover_devices: [],
        check_apple_drivers_cmd: 'installed',
        app_info: appInfo(),
      },
    }),
  );
  await useDeviceStore.getState().subscribe();
});

afterEach(() => {
  cleanup();
  uninstallTestTransport();
});

describe('connect view', () => {
  it('shows the fixed English lines, "Loading…" until the first refresh, then the waiting headline', async () => {
    useDeviceStore.setState({ devices: null });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Connect a device');
    expect(screen.getByText('Step 1 of 3')).toBeInTheDocument();
    expect(screen.getByText("Plug in your iPhone or Android phone, or insert an SD card. We'll detect it automatically.")).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('Loading…');
    expect(screen.getByRole('status', { name: 'Searching' })).toHaveTextContent('Searching');
    expect(screen.getByText('This PC')).toBeInTheDocument();
    act(() => useDeviceStore.setState({ initialLoading: false, devices: [] }));
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('Waiting for a device…');
    expect(screen.getByText('For phones, use a good USB cable and unlock the device. For SD cards, use a card reader.')).toBeInTheDocument();
    const trouble = screen.getByText('Troubleshooting').closest('details')!;
    expect(trouble).not.toHaveAttribute('open');
    expect(within(trouble).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'Make sure your iPhone is unlocked',
      'Tap "Trust" if prompted on iPhone',
      'Try a different USB cable',
    ]);
    await userEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(useNavigationStore.getState().currentScreen).toBe('settings');
  });

  it.each([
    ['noop; storage', true],
    ['noop', true],
    ['storage; wpd', true],
    ['libimobiledevice; storage', false],
    [null, false],
  ])('backend %j shows the noop card: %s', async (backend, shown) => {
    stores([], { backend });
    await show();
    const cardEl = screen.queryByTestId('backend-card');
    if (!shown) {
      expect(cardEl).toBeNull();
      return;
    }
    expect(cardEl).toHaveTextContent('iPhone support not loaded');
    expect(within(cardEl!).getByText(`backend: ${backend}`)).toBeInTheDocument();
  });

  it('shows the refresh error unchanged in a red card, as text', async () => {
    stores([], { lastError: '<b>usbmuxd</b> not running' });
    const { container } = await show();
    expect(screen.getByTestId('connect-error')).toHaveTextContent('<b>usbmuxd</b> not running');
    expect(container.querySelector('b')).toBeNull();
  });
});

describe('driver jump', () => {
  it('"notInstalled" with a card present stays; removing the card jumps; a device arriving leads back', async () => {
    stores([card], { driverStatus: 'notInstalled' });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('SD Card detected');
    await emitDevices([]);
    expect(useNavigationStore.getState().currentScreen).toBe('appleDriverSetup');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Apple USB Drivers Required');
    await emitDevices([android]);
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Android phone detected');
  });

  it.each(['inconclusive', 'installed', null] as const)('"%s" with nothing connected never jumps', async (driverStatus) => {
    stores([], { driverStatus });
    await show();
    await emitDevices([card]);
    await emitDevices([]);
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Connect a device');
  });

  it('going on without an iPhone returns to the connect view, which stays for the rest of the session', async () => {
    stores([], { driverStatus: 'notInstalled' });
    await show();
    expect(useNavigationStore.getState().currentScreen).toBe('appleDriverSetup');
    await userEvent.click(screen.getByRole('button', { name: 'Continue without an iPhone' }));
    await settle();
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Connect a device');
    // A card coming and going, or a new refresh with the same status, does not send the user back.
    await emitDevices([card]);
    await emitDevices([]);
    act(() => useDeviceStore.setState({ driverStatus: 'inconclusive' }));
    act(() => useDeviceStore.setState({ driverStatus: 'notInstalled' }));
    await settle();
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
  });
});

describe('set-up view', () => {
  it('before the preferences answer, Start is blocked with a ready device, and nothing says that no folder is chosen', async () => {
    tt.defer('prefs_get');
    void usePrefsStore.getState().hydrate();
    stores([ios]);
    await show();
    expect(useDeviceStore.getState().selectedUdid).toBe(ios.id);
    expect(start()).toBeDisabled();
    // The destination is not known yet, which is not the same as none chosen.
    expect(reason()).toBeNull();
    expect(screen.queryByText('(no folder selected)')).toBeNull();
    expect(screen.getByRole('button', { name: 'Open in Explorer' })).toBeDisabled();
    tt.resolveNext('prefs_get', prefs());
    await settle();
    expect(start()).toBeEnabled();
    expect(reason()).toBeNull();
    expect(screen.getByTestId('path-crumbs')).toHaveTextContent('Pictures');
  });

  it.each([
    ['answer with no destination', (t: TestTransport) => t.resolveNext('prefs_get', prefs({ destination: '' }))],
    ['fail to load', (t: TestTransport) => t.rejectNext('prefs_get', 'prefs.json: gone')],
  ])('once the preferences %s, the card says no folder is chosen and Start asks for one', async (_, answer) => {
    tt.defer('prefs_get');
    void usePrefsStore.getState().hydrate();
    stores([ios]);
    await show();
    expect(screen.queryByText('(no folder selected)')).toBeNull();
    answer(tt);
    await settle();
    expect(screen.getByText('(no folder selected)')).toBeInTheDocument();
    expect(start()).toBeDisabled();
    expect(reason()).toBe('Choose a destination folder to continue.');
  });

  it('a locked and untrusted device: the badge asks for Trust, the hint and the reason ask to unlock', async () => {
    await loadPrefs();
    stores([device('x', { isLocked: true, requiresUserTrust: true })]);
    await show();
    expect(screen.getByText('Tap "Trust" on iPhone')).toHaveClass('pill', 'pill-warn');
    expect(screen.getByTestId('setup-hint')).toHaveTextContent('Unlock the device to continue.');
    expect(reason()).toBe('Unlock the device to continue.');
    expect(start()).toBeDisabled();
    // Unlocked but still waiting for Trust.
    await emitDevices([device('x', { requiresUserTrust: true })]);
    expect(screen.getByTestId('setup-hint')).toHaveTextContent('Tap "Trust" on the device, then we\'ll connect.');
    expect(reason()).toBe('Tap "Trust" on the device to continue.');
  });

  it.each([
    [{ source: 'storage' }, 'success', 'Ready'],
    [{ source: 'ios' }, 'success', 'Trusted'],
    [{ source: 'mtp' }, 'success', 'Trusted'],
    [{ source: 'ios', requiresUserTrust: true, isLocked: true }, 'warning', 'Tap "Trust" on iPhone'],
    [{ source: 'ios', requiresUserTrust: true }, 'warning', 'Tap "Trust" on iPhone'],
    [{ source: 'storage', isLocked: true }, 'warning', 'Unlock iPhone to continue'],
  ] as const)('badge of %j: %s "%s"', async (flags, tone, text) => {
    await loadPrefs();
    const d = device('b', flags);
    expect(deviceBadge(d).tone).toBe(tone);
    stores([d]);
    await show();
    expect(screen.getByText(text)).toHaveClass(tone === 'success' ? 'pill-success' : 'pill-warn');
  });

  it.each([
    ['locked and untrusted, no destination', { isLocked: true, requiresUserTrust: true }, '', 'setup.hint.locked'],
    ['locked, no destination', { isLocked: true }, '', 'setup.hint.locked'],
    ['untrusted, no destination', { requiresUserTrust: true }, '', 'setup.start.blocked.untrusted'],
    ['ready, no destination', {}, '', 'configure.start.blocked.noDestination'],
    ['ready with a destination', {}, '/p', null],
    ['locked with a destination', { isLocked: true }, '/p', 'setup.hint.locked'],
    ['no device', null, '', 'configure.start.blocked.disconnected'],
    ['no device, a destination', null, '/p', 'configure.start.blocked.disconnected'],
  ] as const)('blocking reason: %s', (_, flags, destination, key) => {
    expect(blockingReason(flags === null ? null : device('r', flags), destination)).toBe(key);
  });

  it('two devices, the selected one unplugged: the other is selected and the single layout shows', async () => {
    await loadPrefs();
    stores([ios, android]);
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Devices detected');
    expect(screen.getByText('Pick a device, then choose where to copy.')).toBeInTheDocument();
    const radios = screen.getAllByRole('radio', { name: /Ada’s iPhone|Pixel 8/ });
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    await userEvent.click(screen.getByRole('radio', { name: 'Pixel 8' }));
    expect(useDeviceStore.getState().selectedUdid).toBe(android.id);
    await emitDevices([ios]);
    expect(useDeviceStore.getState().selectedUdid).toBe(ios.id);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('iPhone detected');
    expect(screen.getByText('Ready to copy your photos and videos.')).toBeInTheDocument();
    expect(screen.queryByRole('radio', { name: 'Ada’s iPhone' })).toBeNull();
    expect(screen.getByTestId('device-card')).toHaveTextContent('Ada’s iPhone');
    expect(screen.getByTestId('device-card')).toHaveTextContent('Connected via USB');
    // The last device gone: the connect view.
    await emitDevices([]);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Connect a device');
  });

  it('device names are text', async () => {
    await loadPrefs();
    const { container } = await show();
    await emitDevices([device('h', { name: '<img src=x onerror=alert(1)>' })]);
    expect(screen.getByTestId('device-card')).toHaveTextContent('<img src=x onerror=alert(1)>');
    expect(container.querySelector('img')).toBeNull();
  });
});

describe('copied-here count', () => {
  let held: HeldCountTransport;
  beforeEach(async () => {
    held = installTestTransport(new HeldCountTransport({ answers: { prefs_set: null, prefs_get: prefs() } })) as HeldCountTransport;
    tt = held;
    await act(() => usePrefsStore.getState().hydrate());
  });

  it('asks for the selected device and destination; a stale answer arriving last is dropped', async () => {
    stores([ios]);
    await show();
    expect(held.held.map((h) => h.args)).toEqual([{ udid: ios.id, destinationRoot: '/home/a/Pictures' }]);
    await act(() => usePrefsStore.getState().set('destination', 'D:\\Photos\\'));
    await settle();
    expect(held.held[1]!.args).toEqual({ udid: ios.id, destinationRoot: 'D:\\Photos\\' });
    held.held[1]!.resolve(1234);
    await settle();
    expect(screen.getByTestId('copied-here')).toHaveTextContent(/^1,234 already copied to this folder$/);
    held.held[0]!.resolve(7);
    await settle();
    expect(screen.getByTestId('copied-here')).toHaveTextContent(/^1,234 already copied/);
  });

  it('a count of 0 and a failure are hidden; a count for another device is not shown for this one', async () => {
    stores([ios, android]);
    await show();
    held.held[0]!.resolve(0);
    await settle();
    expect(screen.queryByTestId('copied-here')).toBeNull();
    await userEvent.click(screen.getByRole('radio', { name: 'Pixel 8' }));
    held.held[1]!.resolve(3);
    await settle();
    expect(screen.getByTestId('copied-here')).toHaveTextContent('3 already copied to this folder');
    await userEvent.click(screen.getByRole('radio', { name: 'Ada’s iPhone' }));
    expect(screen.queryByTestId('copied-here')).toBeNull();
    held.held[2]!.reject('db: locked');
    await settle();
    expect(screen.queryByTestId('copied-here')).toBeNull();
  });

  it('an answer after the screen closed is dropped, and no call is made without a destination', async () => {
    stores([ios]);
    const { unmount } = await show();
    unmount();
    held.held[0]!.resolve(5);
    await settle();
    await act(() => usePrefsStore.getState().set('destination', ''));
    render(<Screens />);
    await settle();
    expect(held.held).toHaveLength(1);
    expect(screen.queryByTestId('copied-here')).toBeNull();
  });
});

describe('destination', () => {
  it.each([
    ['D:\\Photos\\', ['D:', 'Photos']],
    ['/home/a/Pictures/', ['home', 'a', 'Pictures']],
    ['\\\\server\\share\\2024', ['server', 'share', '2024']],
    ['C:/mixed\\seps//x', ['C:', 'mixed', 'seps', 'x']],
    ['', []],
  ])('PathCrumbs of %j', async (path, pieces) => {
    expect(pathPieces(path)).toEqual(pieces);
    await loadPrefs(prefs({ destination: path }));
    stores([ios]);
    await show();
    const crumbs = screen.queryByTestId('path-crumbs');
    if (path === '') {
      expect(crumbs).toBeNull();
      expect(screen.getByText('(no folder selected)').tagName).toBe('EM');
      return;
    }
    expect([...crumbs!.querySelectorAll('.crumb')].map((c) => c.textContent)).toEqual(pieces);
    expect(crumbs!.querySelectorAll('.crumb-sep')).toHaveLength(pieces.length - 1);
    expect(crumbs!.querySelector('.leaf')).toHaveTextContent(pieces[pieces.length - 1]!);
    expect(crumbs).toHaveAttribute('data-tooltip', path);
  });

  it('Change… saves the chosen folder; a cancelled or failed dialog changes nothing', async () => {
    await loadPrefs();
    stores([ios]);
    await show();
    const change = screen.getByRole('button', { name: 'Change…' });
    await userEvent.click(change);
    await settle();
    expect(tt.callsTo('prefs_set')).toEqual([]);
    tt.fail('plugin:dialog|open', 'dialog: no portal');
    await userEvent.click(change);
    await settle();
    expect(tt.callsTo('prefs_set')).toEqual([]);
    expect(usePrefsStore.getState().lastError).toBeNull();
    tt.answer('plugin:dialog|open', '/media/backup/Photos');
    await userEvent.click(change);
    await settle();
    expect(tt.callsTo('prefs_set').map((a) => (a.prefs as Prefs).destination)).toEqual(['/media/backup/Photos']);
    expect(screen.getByTestId('path-crumbs').querySelector('.leaf')).toHaveTextContent('Photos');
  });

  it('Open in Explorer opens the destination; a failure shows until the next attempt', async () => {
    await loadPrefs();
    stores([ios]);
    await show();
    tt.fail('open_folder', 'io: No such file or directory');
    await userEvent.click(screen.getByRole('button', { name: 'Open in Explorer' }));
    await settle();
    expect(tt.callsTo('open_folder')).toEqual([{ path: '/home/a/Pictures' }]);
    expect(screen.getByTestId('open-error')).toHaveTextContent("Couldn't open the destination folder: io: No such file or directory");
    tt.answer('open_folder', null).defer('open_folder');
    await userEvent.click(screen.getByRole('button', { name: 'Open in Explorer' }));
    expect(screen.queryByTestId('open-error')).toBeNull();
    tt.resolveNext('open_folder', null);
    await settle();
    expect(screen.queryByTestId('open-error')).toBeNull();
  });
});

describe('organisation and options', () => {
  it('the radio cards and the first two rows save at once', async () => {
    await loadPrefs();
    stores([ios]);
    await show();
    const byDate = screen.getByRole('radio', { name: 'By date' });
    expect(byDate).toHaveAttribute('aria-checked', 'true');
    expect(byDate).toHaveTextContent('YYYY/MM/photo.jpg');
    expect(screen.getByRole('radio', { name: 'Flat' })).toHaveTextContent('All in one folder');
    await userEvent.click(screen.getByRole('radio', { name: 'Flat' }));
    await userEvent.click(screen.getByRole('switch', { name: 'Convert HEIC to JPEG' }));
    await userEvent.click(screen.getByRole('switch', { name: 'Skip duplicates (smart copy)' }));
    await settle();
    const saved = tt.callsTo('prefs_set').map((a) => a.prefs as Prefs);
    expect(saved.map((p) => [p.organizationStyle, p.convertHeic, p.smartCopy])).toEqual([
      ['flat', false, true],
      ['flat', true, true],
      ['flat', true, false],
    ]);
    expect(screen.getByRole('radio', { name: 'Flat' })).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByText('Compatible with all Windows apps. Adds ~30% to file size.')).toBeInTheDocument();
    expect(screen.getByText('Compare by name and content; never copy the same file twice.')).toBeInTheDocument();
    expect(screen.getByText('Only enable when you have a verified backup.')).toBeInTheDocument();
  });

  it('delete after transfer: on asks, cancelling leaves it off, Enable saves true, off never asks', async () => {
    await loadPrefs();
    stores([ios]);
    await show();
    const toggle = () => screen.getByRole('switch', { name: 'Delete from device after transfer' });
    const dialog = () => screen.queryByRole('alertdialog', { name: 'Delete from device after transfer?' });
    await userEvent.click(toggle());
    expect(dialog()).toHaveAccessibleDescription(
      'Originals will be removed from your device only after each file is verified at the destination. This action cannot be undone.',
    );
    expect(tt.callsTo('prefs_set')).toEqual([]);
    await userEvent.click(within(dialog()!).getByRole('button', { name: 'Cancel' }));
    expect(dialog()).toBeNull();
    expect(toggle()).toHaveAttribute('aria-checked', 'false');
    await userEvent.click(toggle());
    await userEvent.keyboard('{Escape}');
    expect(dialog()).toBeNull();
    expect(usePrefsStore.getState().prefs.deleteAfterTransfer).toBe(false);
    expect(tt.callsTo('prefs_set')).toEqual([]);
    await userEvent.click(toggle());
    const enable = within(dialog()!).getByRole('button', { name: 'Enable' });
    expect(enable).toHaveClass('btn-danger');
    await userEvent.click(enable);
    await settle();
    expect(dialog()).toBeNull();
    expect(toggle()).toHaveAttribute('aria-checked', 'true');
    expect(tt.callsTo('prefs_set').map((a) => (a.prefs as Prefs).deleteAfterTransfer)).toEqual([true]);
    await userEvent.click(toggle());
    await settle();
    expect(dialog()).toBeNull();
    expect(toggle()).toHaveAttribute('aria-checked', 'false');
    expect(tt.callsTo('prefs_set').map((a) => (a.prefs as Prefs).deleteAfterTransfer)).toEqual([true, false]);
  });
});

describe('Start Transfer', () => {
  it('navigates to progress first, then sends the five arguments from the preferences', async () => {
    await loadPrefs(prefs({ destination: 'D:\\Photos', organizationStyle: 'flat', convertHeic: true, smartCopy: false, deleteAfterTransfer: true }));
    stores([card]);
    tt.defer('start_transfer');
    let screenAtStart: string | null = null;
    const post = tt.post.bind(tt);
    tt.post = (m) => {
      if (m.cmd === 'start_transfer') screenAtStart = useNavigationStore.getState().currentScreen;
      return post(m);
    };
    await show();
    await userEvent.click(start());
    await settle();
    expect(screenAtStart).toBe('progress');
    expect(tt.callsTo('start_transfer')).toEqual([
      {
        args: {
          udid: card.id,
          destinationRoot: 'D:\\Photos',
          destinationStyle: 'flat',
          convertHeicToJpeg: true,
          deleteSourceAfterTransfer: true,
        },
      },
    ]);
    expect(screen.getByTestId('elsewhere')).toHaveTextContent('progress');
  });

  it('a disabled Start sends nothing', async () => {
    await loadPrefs();
    stores([device('l', { isLocked: true })]);
    await show();
    await userEvent.click(start());
    expect(tt.callsTo('start_transfer')).toEqual([]);
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
  });
});
