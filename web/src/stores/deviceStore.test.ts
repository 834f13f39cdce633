import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  createTestTransport,
  installTestTransport,
  resetEventHandlers,
  uninstallTestTransport,
  type TestTransport,
} from '../bridge/testing';
import type { AppInfo, DeviceInfo } from '../bridge/types';
import { connectedDevice } from '../testing/fixtures';
import { deviceSourceLabel, initialDeviceState, selectedDevice, useDeviceStore } from './deviceStore';

let tt: TestTransport;

const device = (id: string, name = id): DeviceInfo =>
  connectedDevice({ id, name, source: id.startsWith('vol:') ? 'storage' : id.startsWith('mtp:') ? 'mtp' : 'ios' });

const info: AppInfo = {
  name: 'Kestrovan',
  version: '0.4.1',
  identifier: 'com.kestrovan.windows',
  logDir: '/home/u/.local/share/Kestrovan/logs',
  dataDir: '/home/u/.local/share/Kestrovan',
  deviceBackend: 'libimobiledevice; storage; wpd',
};

const iphone = device('00008110-000A1B2C3D4E5F60', 'Anna’s iPhone');
const card = device('vol:1A2B3C4D', 'Canon (sdb1)');
const pixel = device('mtp:usb#vid_18d1&pid_4ee1#ABC', 'Pixel 7');

beforeEach(() => {
  resetEventHandlers();
  tt = installTestTransport(createTestTransport());
  useDeviceStore.setState({ ...initialDeviceState });
});

afterEach(() => uninstallTestTransport());

function answerAll() {
  tt.answer('discover_devices', [iphone, card]);
  tt.answer('check_apple_drivers_cmd', 'installed');
  tt.answer('app_info', info);
}

describe('refresh', () => {
  it('starts empty and loading; a successful refresh fills devices, driver status and backend', async () => {
    expect(useDeviceStore.getState()).toMatchObject({
      devices: null,
      selectedUdid: null,
      driverStatus: null,
      backend: null,
      initialLoading: true,
      lastError: null,
    });
    answerAll();
    await useDeviceStore.getState().refresh();
    expect(useDeviceStore.getState()).toMatchObject({
      devices: [iphone, card],
      driverStatus: 'installed',
      backend: 'libimobiledevice; storage; wpd',
      initialLoading: false,
      lastError: null,
    });
  });

  it('asks all three at once, before any has answered', async () => {
    tt.defer('discover_devices').defer('check_apple_drivers_cmd').defer('app_info');
    const done = useDeviceStore.getState().refresh();
    await Promise.resolve();
    expect(tt.commandCalls().map((c) => c.cmd).sort()).toEqual(['app_info', 'check_apple_drivers_cmd', 'discover_devices']);
    tt.resolveNext('app_info', info);
    tt.resolveNext('check_apple_drivers_cmd', 'notInstalled');
    expect(useDeviceStore.getState().initialLoading).toBe(true);
    tt.resolveNext('discover_devices', []);
    await done;
    expect(useDeviceStore.getState()).toMatchObject({ devices: [], driverStatus: 'notInstalled', initialLoading: false });
  });

  it.each(['discover_devices', 'check_apple_drivers_cmd', 'app_info'])(
    'when %s fails, only initialLoading and lastError change',
    async (failing) => {
      answerAll();
      await useDeviceStore.getState().refresh();
      useDeviceStore.getState().select(card.id);
      const before = useDeviceStore.getState();

      tt.answer('discover_devices', [pixel]);
      tt.answer('check_apple_drivers_cmd', 'notInstalled');
      tt.answer('app_info', { ...info, deviceBackend: 'noop; storage' });
      tt.fail(failing, `${failing} broke`);
      await useDeviceStore.getState().refresh();
      expect(useDeviceStore.getState()).toMatchObject({
        devices: before.devices,
        driverStatus: before.driverStatus,
        backend: before.backend,
        selectedUdid: card.id,
        initialLoading: false,
        lastError: `${failing} broke`,
      });
    },
  );

  it('a first refresh that fails leaves the list absent and ends the loading', async () => {
    answerAll();
    tt.fail('app_info', 'bridge: gone');
    await useDeviceStore.getState().refresh();
    expect(useDeviceStore.getState()).toMatchObject({
      devices: null,
      driverStatus: null,
      backend: null,
      initialLoading: false,
      lastError: 'bridge: gone',
    });
  });

  it('a successful refresh clears the last error and never touches the selection', async () => {
    tt.fail('discover_devices', 'usbmuxd: down');
    await useDeviceStore.getState().refresh();
    useDeviceStore.getState().select('not-listed');
    answerAll();
    await useDeviceStore.getState().refresh();
    expect(useDeviceStore.getState()).toMatchObject({ lastError: null, selectedUdid: 'not-listed' });
  });
});

describe('subscribe', () => {
  it('replaces the list on each "device-change"; the selected device unplugged clears the selection', async () => {
    const unsubscribe = await useDeviceStore.getState().subscribe();
    tt.emit('device-change', [iphone, card]);
    expect(useDeviceStore.getState().devices).toEqual([iphone, card]);

    useDeviceStore.getState().select(card.id);
    tt.emit('device-change', [card, pixel]); // another device went, the selected one stays
    expect(useDeviceStore.getState()).toMatchObject({ devices: [card, pixel], selectedUdid: card.id });

    tt.emit('device-change', [pixel]); // the selected one went
    expect(useDeviceStore.getState()).toMatchObject({ devices: [pixel], selectedUdid: null });

    tt.emit('device-change', []); // nothing selected stays nothing
    expect(useDeviceStore.getState()).toMatchObject({ devices: [], selectedUdid: null });

    unsubscribe();
    expect(tt.listening('device-change')).toBe(false);
    expect(tt.emit('device-change', [iphone])).toBe(false);
    expect(useDeviceStore.getState().devices).toEqual([]);
  });

  it('changes neither the driver status nor the backend, and keeps a refresh error', async () => {
    answerAll();
    await useDeviceStore.getState().refresh();
    tt.fail('discover_devices', 'later failure');
    await useDeviceStore.getState().refresh();
    await useDeviceStore.getState().subscribe();
    tt.emit('device-change', [pixel]);
    expect(useDeviceStore.getState()).toMatchObject({
      devices: [pixel],
      driverStatus: 'installed',
      backend: 'libimobiledevice; storage; wpd',
      lastError: 'later failure',
    });
  });

  it('a "device-change" that arrives while a refresh is out wins over the refresh’s older list', async () => {
    await useDeviceStore.getState().subscribe();
    tt.defer('discover_devices').defer('check_apple_drivers_cmd').defer('app_info');
    const first = useDeviceStore.getState().refresh();
    await Promise.resolve();
    tt.resolveNext('discover_devices', [iphone, card]); // listed just before the phone was unplugged
    tt.emit('device-change', [card]);
    tt.resolveNext('check_apple_drivers_cmd', 'installed');
    tt.resolveNext('app_info', info);
    await first;
    expect(useDeviceStore.getState()).toMatchObject({
      devices: [card],
      driverStatus: 'installed',
      backend: 'libimobiledevice; storage; wpd',
      initialLoading: false,
      lastError: null,
    });

    // A refresh started after the last event is the newer list and is applied.
    answerAll();
    await useDeviceStore.getState().refresh();
    expect(useDeviceStore.getState().devices).toEqual([iphone, card]);
  });

  it('rejects with the shell’s text when the listener cannot be registered', async () => {
    tt.fail('plugin:event|listen', 'event.listen not allowed');
    await expect(useDeviceStore.getState().subscribe()).rejects.toBe('event.listen not allowed');
  });
});

describe('selection helpers', () => {
  it('selectedDevice is the listed device with the selected id, else null', () => {
    expect(selectedDevice({ devices: null, selectedUdid: card.id })).toBeNull();
    expect(selectedDevice({ devices: [iphone, card], selectedUdid: null })).toBeNull();
    expect(selectedDevice({ devices: [iphone], selectedUdid: card.id })).toBeNull();
    expect(selectedDevice({ devices: [iphone, card], selectedUdid: card.id })).toBe(card);
  });

  it.each([
    ['storage', 'SD Card'],
    ['mtp', 'Android phone'],
    ['ios', 'iPhone'],
    ['anything', 'iPhone'],
  ])('the source %s is labelled %s', (source, label) => {
    expect(deviceSourceLabel(source)).toBe(label);
  });
});
