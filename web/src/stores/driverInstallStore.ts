// The Apple driver installation, one attempt at a time for the page's whole
// life. The attempt belongs to the page, not to the driver screen: a device
// arriving takes the user away from the screen while the package manager may
// still run, and coming back must show that attempt, never a fresh button
// that would start a second one beside it.

import { create } from 'zustand';
import * as BackendApi from '../bridge/BackendApi';
import type { DriverInstallOutcome } from '../bridge/types';
import { errorText } from '../bridge/transport';
import type { TextValues } from '../texts/i18n';
import { useDeviceStore } from './deviceStore';
import { useNavigationStore } from './navigationStore';

export const DRIVER_WAIT_SECS = 60;

const OUTCOME_MESSAGE: Partial<Record<DriverInstallOutcome, string>> = {
  wingetSucceeded: 'drivers.message.wingetSucceeded',
  storeFallbackOpened: 'drivers.message.storeFallback',
  failed: 'drivers.message.failed',
};

/** A text of the driver screen by key, with its placeholder values. */
export interface DriverMessage {
  key: string;
  values?: TextValues;
}

export interface DriverInstallState {
  /** An attempt is under way: from the press until the wait has answered. */
  busy: boolean;
  /** The text under the manual section, from the attempt under way or the last one. */
  message: DriverMessage | null;
  /**
   * Installs, then waits for the package; does nothing while an attempt is
   * under way. Once the drivers are found it refreshes the device store and,
   * if the driver screen is still shown, goes to the device picker.
   */
  install(): Promise<void>;
  /** A fresh showing of the screen: the last attempt's message goes, unless an attempt is under way. */
  shown(): void;
}

export const useDriverInstallStore = create<DriverInstallState>()((set, get) => ({
  busy: false,
  message: null,
  async install() {
    if (get().busy) return;
    set({ busy: true, message: null });
    try {
      const outcome = await BackendApi.installAppleDriversCmd();
      const key = OUTCOME_MESSAGE[outcome];
      set({ message: key ? { key } : null });
      const status = await BackendApi.waitForAppleDriversCmd(DRIVER_WAIT_SECS);
      if (status === 'installed') {
        set({ message: { key: 'drivers.message.installed' } });
        await useDeviceStore.getState().refresh();
        const navigation = useNavigationStore.getState();
        if (navigation.currentScreen === 'appleDriverSetup') navigation.navigate('devicePicker');
      }
    } catch (err) {
      set({ message: { key: 'drivers.message.failedRaw', values: { message: errorText(err) } } });
    } finally {
      set({ busy: false });
    }
  },
  shown() {
    if (!get().busy) set({ message: null });
  },
}));

/** A fresh page for tests. */
export function resetDriverInstallStoreForTests(): void {
  useDriverInstallStore.setState({ busy: false, message: null });
}
