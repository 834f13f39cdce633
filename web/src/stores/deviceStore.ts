// What the page knows of the connected devices and of Apple's driver package.
// Filled by the start-up refresh and by every "device-change"; the page never
// polls for devices.

import { create } from 'zustand';
import * as BackendApi from '../bridge/BackendApi';
import type { DeviceInfo, DeviceSource, DriverStatus } from '../bridge/types';
import { errorText } from '../bridge/transport';
import { t } from '../texts/i18n';

export interface DeviceState {
  /** The devices as last reported; null until the first successful refresh or "device-change". */
  devices: DeviceInfo[] | null;
  /** The device the user works with. */
  selectedUdid: string | null;
  /** From the last successful refresh. */
  driverStatus: DriverStatus | null;
  /** `deviceBackend` of the last successful refresh's `app_info`. */
  backend: string | null;
  /** True until the first refresh has ended, successfully or not. */
  initialLoading: boolean;
  /** The error text of the last failed refresh; cleared by a successful one. */
  lastError: string | null;
  /** Devices, driver status and backend together, or (on any failure) only the error; never the selection.
   *  A "device-change" received while it was out keeps its list. */
  refresh(): Promise<void>;
  select(udid: string | null): void;
  /** Follows "device-change"; resolves with the operation that stops it. */
  subscribe(): Promise<BackendApi.Unsubscribe>;
}

export const initialDeviceState = {
  devices: null,
  selectedUdid: null,
  driverStatus: null,
  backend: null,
  initialLoading: true,
  lastError: null,
} satisfies Partial<DeviceState>;

// Counts the "device-change" events received. A refresh's list was read
// when it started; an event that came in while it was out is newer (a device
// unplugged meanwhile would otherwise show as present again), so its list is kept.
let deviceChanges = 0;

export const useDeviceStore = create<DeviceState>()((set, get) => ({
  ...initialDeviceState,

  async refresh() {
    const changesAtStart = deviceChanges;
    try {
      const [devices, driverStatus, info] = await Promise.all([
        BackendApi.discoverDevices(),
        BackendApi.checkAppleDriversCmd(),
        BackendApi.appInfo(),
      ]);
      const rest = { driverStatus, backend: info.deviceBackend, initialLoading: false, lastError: null };
      set(deviceChanges === changesAtStart ? { devices, ...rest } : rest);
    } catch (err) {
      set({ lastError: errorText(err), initialLoading: false });
    }
  },

  select(udid) {
    set({ selectedUdid: udid });
  },

  subscribe() {
    return BackendApi.onDeviceChange((devices) => {
      if (!Array.isArray(devices)) return;
      deviceChanges += 1;
      const { selectedUdid } = get();
      const keep = selectedUdid === null || devices.some((d) => d.id === selectedUdid);
      set({ devices, selectedUdid: keep ? selectedUdid : null });
    });
  },
}));

/** The listed device whose id is the selected one, else null. */
export function selectedDevice(state: Pick<DeviceState, 'devices' | 'selectedUdid'>): DeviceInfo | null {
  if (state.devices === null || state.selectedUdid === null) return null;
  return state.devices.find((d) => d.id === state.selectedUdid) ?? null;
}

/** "SD Card", "Android phone" or "iPhone" in the current language. */
export function deviceSourceLabel(source: DeviceSource | string): string {
  if (source === 'storage') return t('setup.source.sdcard');
  if (source === 'mtp') return t('setup.source.android');
  return t('setup.source.ios');
}
