// Sample bridge records shared by the unit tests (Vitest) and the browser
// tests (Playwright). Plain data only: nothing here may import the stores,
// the bridge or the DOM, so that both runners can load it.

import type { AppInfo, DeviceInfo, Prefs, TransferProgress, TransferResult } from '../bridge/types';

/** A transfer-progress payload as the engine sends it before the first file is counted. */
export const transferProgress = (p: Partial<TransferProgress> = {}): TransferProgress => ({
  total: 0,
  completed: 0,
  failed: 0,
  skipped: 0,
  bytesTransferred: 0,
  bytesSkipped: 0,
  inFlightFilename: null,
  inFlightAssetId: null,
  attempt: 1,
  lastFinished: null,
  enumerating: true,
  ...p,
});

/** A transfer's answer: nothing copied, skipped or failed unless given. */
export const transferResult = (r: Partial<TransferResult> = {}): TransferResult => ({
  completed: 0,
  skipped: 0,
  failed: [],
  deleteFailures: [],
  bytesTransferred: 0,
  ...r,
});

/** A device ready to copy from: an unlocked, trusted iPhone on USB unless told otherwise. */
export const connectedDevice = (d: Pick<DeviceInfo, 'id' | 'name'> & Partial<DeviceInfo>): DeviceInfo => ({
  kind: 'phone',
  source: 'ios',
  transport: 'usb',
  connectionStatus: 'connected',
  isLocked: false,
  requiresUserTrust: false,
  ...d,
});

/** The back-end's app_info answer: an Apple-capable build unless told otherwise. */
export const appInfo = (a: Partial<AppInfo> = {}): AppInfo => ({
  name: 'Kestrovan',
  version: '0.4.1',
  identifier: 'com.kestrovan.windows',
  logDir: '/l',
  dataDir: '/d',
  deviceBackend: 'libimobiledevice',
  ...a,
});

/** The back-end's prefs_get answer: a light, English page with a destination and no usage data shared, unless told otherwise. */
export const savedPrefs = (p: Partial<Prefs> = {}): Prefs => ({
  destination: '/home/anna/Pictures/Phone',
  organizationStyle: 'dateFolders',
  convertHeic: false,
  smartCopy: true,
  deleteAfterTransfer: false,
  theme: 'light',
  language: 'en',
  checkUpdatesOnLaunch: true,
  reduceMotion: false,
  shareUsageData: false,
  ...p,
});
