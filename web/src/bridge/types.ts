// The records the back-end answers and pushes, as the page reads them.
// Field names are the JSON keys exactly; fields the page does not read are
// still listed where the back-end always sends them, so fixtures type-check.

export type DeviceKind = 'camera' | 'phone' | 'scanner' | 'storage' | 'unknown';
export type DeviceSource = 'ios' | 'mtp' | 'storage';
export type DeviceTransport = 'usb' | 'wireless' | 'unknown';
export type ConnectionStatus = 'connected' | 'disconnected' | 'unknown';

export interface DeviceInfo {
  id: string;
  name: string;
  kind: DeviceKind;
  source: DeviceSource;
  transport: DeviceTransport;
  connectionStatus: ConnectionStatus;
  isLocked: boolean;
  requiresUserTrust: boolean;
}

export type DriverStatus = 'installed' | 'notInstalled' | 'inconclusive';
export type DriverInstallOutcome = 'wingetSucceeded' | 'storeFallbackOpened' | 'failed';

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  logDir: string;
  dataDir: string;
  deviceBackend: string;
}

export type OrganizationStyle = 'flat' | 'dateFolders';
export type ThemePreference = 'system' | 'light' | 'dark';

export interface Prefs {
  destination: string;
  organizationStyle: OrganizationStyle;
  convertHeic: boolean;
  smartCopy: boolean;
  deleteAfterTransfer: boolean;
  theme: ThemePreference;
  language: string;
  checkUpdatesOnLaunch: boolean;
  reduceMotion: boolean;
  shareUsageData: boolean;
}

/** The five keys the page sends to `start_transfer`, and no others. */
export interface StartTransferArgs {
  udid: string;
  destinationRoot: string;
  destinationStyle: OrganizationStyle;
  convertHeicToJpeg: boolean;
  deleteSourceAfterTransfer: boolean;
}

export interface FailedFile {
  assetId: number;
  filename: string;
  attempts: number;
  error: string;
}

export interface TransferResult {
  completed: number;
  skipped: number;
  failed: FailedFile[];
  deleteFailures: FailedFile[];
  bytesTransferred: number;
}

export type FileOutcome = 'copied' | 'failed' | 'skipped';

export interface FinishedFile {
  filename: string;
  outcome: FileOutcome;
}

/** Aggregate progress of the running transfer. */
export interface TransferProgress {
  total: number;
  completed: number;
  failed: number;
  skipped: number;
  bytesTransferred: number;
  bytesSkipped: number;
  inFlightFilename: string | null;
  inFlightAssetId: number | null;
  attempt: number;
  lastFinished: FinishedFile | null;
  enumerating: boolean;
}

/** Progress of a single-file download; the only form that carries `remotePath`. */
export interface DownloadProgress {
  udid: string;
  remotePath: string;
  bytesDownloaded: number;
  totalBytes: number;
}

export type TransferProgressPayload = TransferProgress | DownloadProgress;

export interface ScanProgress {
  photos: number;
  videos: number;
  other: number;
  bytes: number;
  total: number;
}

export interface MediaCount {
  photos: number;
  videos: number;
  total: number;
}

export interface KnownDevice {
  id: string;
  name: string;
  assetCount: number;
  lastSeenAt: number;
}

export interface DatabaseStats {
  user_version: number;
  devices: number;
  assets: number;
  transfers: number;
  transferred: number;
}

export interface WindowSize {
  width: number;
  height: number;
}

export type NotificationPermission = 'granted' | 'denied' | 'default';

export type TaskbarProgressStatus = 'none' | 'normal' | 'indeterminate' | 'paused' | 'error';
