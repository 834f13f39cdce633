import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installTestTransport, resetEventHandlers, TestTransport, uninstallTestTransport } from '../bridge/testing';
import type { AppInfo, DeviceInfo } from '../bridge/types';
import { initialDeviceState, useDeviceStore } from '../stores/deviceStore';
import { resetDriverInstallStoreForTests } from '../stores/driverInstallStore';
import { useNavigationStore } from '../stores/navigationStore';
import { AppleDriverSetupScreen, DRIVERS_STORE_URL } from './AppleDriverSetupScreen';
import { resetDriverJumpForTests } from './devicePicker/driverJump';
import { appInfo } from '../testing/fixtures';

const info: AppInfo = appInfo();
const phone: DeviceInfo = {
  id: '00008110-AAA',
  name: 'Ada’s iPhone',
  kind: 'phone',
  source: 'ios',
  transport: 'usb',
  connectionStatus: 'connected',
  isLocked: false,
  requiresUserTrust: false,
};

let tt: TestTransport;

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function show() {
  useNavigationStore.setState({ currentScreen: 'appleDriverSetup', history: ['devicePicker'] });
  const view = render(<AppleDriverSetupScreen />);
  await settle();
  return view;
}

const installButton = () => screen.getByRole('button', { name: /^(Install Automatically|Installing…)$/ });
const message = () => screen.queryByRole('status')?.textContent ?? null;
const current = () => useNavigationStore.getState().currentScreen;
const waits = () => tt.callsTo('wait_for_apple_drivers_cmd');

beforeEach(() => {
  resetEventHandlers();
  resetDriverJumpForTests();
  resetDriverInstallStoreForTests();
  useDeviceStore.setState({ ...initialDeviceState, devices: [], driverStatus: 'notInstalled', initialLoading: false });
  tt = installTestTransport(
    new TestTransport({
      answers: { discover_devices: [], check_apple_drivers_cmd: 'installed', app_info: info },
      deferred: ['install_apple_drivers_cmd', 'wait_for_apple_drivers_cmd'],
    }),
  );
});

afterEach(() => {
  cleanup();
  uninstallTestTransport();
});

describe('layout', () => {
  it('has the fixed eyebrow, the texts, no head action, and the Store link goes through the shell', async () => {
    await show();
    expect(screen.getByText('Setup required')).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Apple USB Drivers Required');
    expect(screen.getByText(/needs Apple Mobile Device Support/)).toBeInTheDocument();
    expect(document.querySelector('.canvas-head-actions')).toBeNull();
    expect(screen.getByText('Downloads ~50 MB from Apple via winget.')).toBeInTheDocument();
    expect(screen.getByText('Or install manually:')).toBeInTheDocument();
    expect(screen.getByText("Download iTunes from Apple's website (apple.com/itunes)")).toBeInTheDocument();
    const link = screen.getByRole('link', { name: 'Apple Devices on Microsoft Store' });
    await userEvent.click(link);
    // The Store's web page of the same product: the shell opens only http and https links.
    expect(tt.callsTo('plugin:shell|open')).toEqual([{ path: 'https://apps.microsoft.com/detail/9NP83LWLPZ9K' }]);
    expect(link).toHaveAttribute('href', 'https://apps.microsoft.com/detail/9NP83LWLPZ9K');
    expect(DRIVERS_STORE_URL).toBe('https://apps.microsoft.com/detail/9NP83LWLPZ9K');
    expect(message()).toBeNull();
  });
});

describe('Install Automatically', () => {
  it('"storeFallbackOpened", then "installed": the messages in turn, a refresh, then the device picker', async () => {
    tt.defer('discover_devices');
    await show();
    await userEvent.click(installButton());
    expect(installButton()).toBeDisabled();
    expect(installButton()).toHaveTextContent('Installing…');
    expect(waits()).toEqual([]);
    tt.resolveNext('install_apple_drivers_cmd', 'storeFallbackOpened');
    await settle();
    expect(message()).toBe('Microsoft Store opened. Complete the install there, then return.');
    expect(waits()).toEqual([{ timeoutSecs: 60 }]);
    expect(installButton()).toBeDisabled();
    tt.resolveNext('wait_for_apple_drivers_cmd', 'installed');
    await settle();
    expect(message()).toBe('Drivers installed. Plug in your iPhone to continue.');
    // The refresh is awaited before leaving.
    expect(current()).toBe('appleDriverSetup');
    tt.resolveNext('discover_devices', []);
    await settle();
    expect(useDeviceStore.getState().driverStatus).toBe('installed');
    expect(current()).toBe('devicePicker');
  });

  it('a failed refresh after "installed" still leads to the device picker', async () => {
    tt.fail('discover_devices', 'device: usbmuxd not running');
    await show();
    await userEvent.click(installButton());
    tt.resolveNext('install_apple_drivers_cmd', 'wingetSucceeded');
    await settle();
    tt.resolveNext('wait_for_apple_drivers_cmd', 'installed');
    await settle();
    expect(useDeviceStore.getState().lastError).toBe('device: usbmuxd not running');
    expect(current()).toBe('devicePicker');
  });

  it.each([
    ['wingetSucceeded', 'notInstalled', 'winget completed. Waiting for Apple Mobile Device Service to register…'],
    ['failed', 'notInstalled', 'Both winget and the Store fallback failed. Install the Apple Devices app manually from the Microsoft Store.'],
    ['storeFallbackOpened', 'inconclusive', 'Microsoft Store opened. Complete the install there, then return.'],
    ['somethingNew', 'notInstalled', null],
  ])('"%s" still waits; a wait ending "%s" keeps the message and enables the button again', async (outcome, status, text) => {
    await show();
    await userEvent.click(installButton());
    tt.resolveNext('install_apple_drivers_cmd', outcome);
    await settle();
    expect(message()).toBe(text);
    expect(waits()).toEqual([{ timeoutSecs: 60 }]);
    expect(installButton()).toBeDisabled();
    tt.resolveNext('wait_for_apple_drivers_cmd', status);
    await settle();
    expect(message()).toBe(text);
    expect(installButton()).toBeEnabled();
    expect(installButton()).toHaveTextContent('Install Automatically');
    expect(tt.callsTo('discover_devices')).toEqual([]);
    expect(current()).toBe('appleDriverSetup');
  });

  it('the install failing gives "Install failed: …" and no wait; a second press clears the message at once', async () => {
    await show();
    await userEvent.click(installButton());
    tt.rejectNext('install_apple_drivers_cmd', 'libimobiledevice ffi error: install_apple_drivers join: task 7 panicked');
    await settle();
    expect(message()).toBe('Install failed: libimobiledevice ffi error: install_apple_drivers join: task 7 panicked');
    expect(waits()).toEqual([]);
    expect(installButton()).toBeEnabled();
    await userEvent.click(installButton());
    expect(message()).toBeNull();
    expect(tt.callsTo('install_apple_drivers_cmd')).toHaveLength(2);
  });

  it('the wait failing gives "Install failed: …" with its text', async () => {
    await show();
    await userEvent.click(installButton());
    tt.resolveNext('install_apple_drivers_cmd', 'wingetSucceeded');
    await settle();
    tt.rejectNext('wait_for_apple_drivers_cmd', 'registry: access denied');
    await settle();
    expect(message()).toBe('Install failed: registry: access denied');
    expect(installButton()).toBeEnabled();
  });
});

describe('never a dead end', () => {
  it('any device arriving returns to the device picker, even during an attempt', async () => {
    await show();
    await userEvent.click(installButton());
    act(() => useDeviceStore.setState({ devices: [phone] }));
    await settle();
    expect(current()).toBe('devicePicker');
  });

  it('an attempt that ends after the screen was left does not navigate', async () => {
    const { unmount } = await show();
    await userEvent.click(installButton());
    unmount();
    useNavigationStore.setState({ currentScreen: 'settings', history: [] });
    tt.resolveNext('install_apple_drivers_cmd', 'wingetSucceeded');
    await settle();
    tt.resolveNext('wait_for_apple_drivers_cmd', 'installed');
    await settle();
    expect(current()).toBe('settings');
  });

  it('"Continue without an iPhone" returns to the device picker, also while busy', async () => {
    await show();
    await userEvent.click(installButton());
    await userEvent.click(screen.getByRole('button', { name: 'Continue without an iPhone' }));
    expect(current()).toBe('devicePicker');
  });
});

describe('one attempt at a time', () => {
  it('leaving the screen while busy and coming back shows the attempt still running; a press starts no second one', async () => {
    const first = await show();
    await userEvent.click(installButton());
    expect(tt.callsTo('install_apple_drivers_cmd')).toHaveLength(1);
    // A card arrives: the device picker takes over the canvas.
    act(() => useDeviceStore.setState({ devices: [phone] }));
    await settle();
    expect(current()).toBe('devicePicker');
    first.unmount();
    // The card goes again: back on the driver screen, the first install still runs.
    act(() => useDeviceStore.setState({ devices: [] }));
    await show();
    expect(installButton()).toBeDisabled();
    expect(installButton()).toHaveTextContent('Installing…');
    await userEvent.click(installButton());
    expect(tt.callsTo('install_apple_drivers_cmd')).toHaveLength(1);

    tt.resolveNext('install_apple_drivers_cmd', 'storeFallbackOpened');
    await settle();
    expect(message()).toBe('Microsoft Store opened. Complete the install there, then return.');
    tt.resolveNext('wait_for_apple_drivers_cmd', 'notInstalled');
    await settle();
    expect(installButton()).toBeEnabled();
    await userEvent.click(installButton());
    expect(tt.callsTo('install_apple_drivers_cmd')).toHaveLength(2);
  });

  it('a new showing after a finished attempt starts without its message', async () => {
    const first = await show();
    await userEvent.click(installButton());
    tt.resolveNext('install_apple_drivers_cmd', 'failed');
    await settle();
    tt.resolveNext('wait_for_apple_drivers_cmd', 'notInstalled');
    await settle();
    expect(message()).toMatch(/^Both winget and the Store fallback failed/);
    first.unmount();
    await show();
    expect(message()).toBeNull();
    expect(installButton()).toHaveTextContent('Install Automatically');
  });

  it('the back-end refusing a second install shows its text as the failed attempt', async () => {
    await show();
    await userEvent.click(installButton());
    tt.rejectNext('install_apple_drivers_cmd', 'libimobiledevice ffi error: install_apple_drivers: an installation is already running');
    await settle();
    expect(message()).toBe('Install failed: libimobiledevice ffi error: install_apple_drivers: an installation is already running');
    expect(waits()).toHaveLength(0);
    expect(installButton()).toBeEnabled();
  });
});
