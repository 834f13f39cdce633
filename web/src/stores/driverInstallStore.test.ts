import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createTestTransport, installTestTransport, resetEventHandlers, uninstallTestTransport, type TestTransport } from '../bridge/testing';
import { appInfo } from '../testing/fixtures';
import { initialDeviceState, useDeviceStore } from './deviceStore';
import { resetDriverInstallStoreForTests, useDriverInstallStore } from './driverInstallStore';
import { useNavigationStore } from './navigationStore';

let tt: TestTransport;
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const state = () => useDriverInstallStore.getState();

beforeEach(() => {
  resetEventHandlers();
  resetDriverInstallStoreForTests();
  useDeviceStore.setState({ ...initialDeviceState });
  useNavigationStore.setState({ currentScreen: 'appleDriverSetup', history: ['devicePicker'] });
  tt = installTestTransport(
    createTestTransport({
      answers: { discover_devices: [], check_apple_drivers_cmd: 'installed', app_info: appInfo() },
      deferred: ['install_apple_drivers_cmd', 'wait_for_apple_drivers_cmd'],
    }),
  );
});

afterEach(() => uninstallTestTransport());

describe('driver installation', () => {
  it('a second install while one is under way sends nothing and waits for nothing', async () => {
    const first = state().install();
    const second = state().install();
    await second;
    expect(tt.callsTo('install_apple_drivers_cmd')).toHaveLength(1);
    expect(state().busy).toBe(true);

    tt.resolveNext('install_apple_drivers_cmd', 'wingetSucceeded');
    await settle();
    expect(state().message).toEqual({ key: 'drivers.message.wingetSucceeded' });
    expect(state().busy).toBe(true);
    tt.resolveNext('wait_for_apple_drivers_cmd', 'installed');
    await first;
    expect(state()).toMatchObject({ busy: false, message: { key: 'drivers.message.installed' } });
    expect(tt.callsTo('wait_for_apple_drivers_cmd')).toEqual([{ timeoutSecs: 60 }]);
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
  });

  it('a showing during an attempt keeps its message; a showing after it clears the message', async () => {
    const attempt = state().install();
    tt.resolveNext('install_apple_drivers_cmd', 'storeFallbackOpened');
    await settle();
    state().shown();
    expect(state().message).toEqual({ key: 'drivers.message.storeFallback' });
    tt.resolveNext('wait_for_apple_drivers_cmd', 'notInstalled');
    await attempt;
    expect(state().message).toEqual({ key: 'drivers.message.storeFallback' });
    state().shown();
    expect(state().message).toBeNull();
  });

  it('the drivers found after the screen was left refresh the devices but do not navigate', async () => {
    const attempt = state().install();
    useNavigationStore.setState({ currentScreen: 'devicePicker', history: [] });
    tt.resolveNext('install_apple_drivers_cmd', 'wingetSucceeded');
    await settle();
    tt.resolveNext('wait_for_apple_drivers_cmd', 'installed');
    await attempt;
    expect(tt.callsTo('discover_devices')).toHaveLength(1);
    expect(useNavigationStore.getState()).toMatchObject({ currentScreen: 'devicePicker', history: [] });
  });
});
