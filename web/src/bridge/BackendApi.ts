// The page's only way to the back-end and to its own window. Stores and
// screens call these functions; none of them spells a command or event name.
//
// Program commands return the bridge's promise as it is: they resolve with the
// answer and reject with the error text (a string). Window operations never
// reject. Nothing here retries or times out.

import { listen, unlisten, type EventHandler, type Unsubscribe } from './events';
import { post } from './transport';
import type {
  AppInfo,
  DatabaseStats,
  DeviceInfo,
  DownloadProgress,
  DriverInstallOutcome,
  DriverStatus,
  KnownDevice,
  MediaCount,
  NotificationPermission,
  Prefs,
  ScanProgress,
  StartTransferArgs,
  TaskbarProgressStatus,
  TransferProgressPayload,
  TransferResult,
  WindowSize,
} from './types';

export type { EventHandler, Unsubscribe } from './events';

export const WINDOW_LABEL = 'main';

export const EVENTS = {
  deviceChange: 'device-change',
  transferProgress: 'transfer-progress',
  scanProgress: 'scan-progress',
  closeRequested: 'kestrovan://close-requested',
  resize: 'kestrovan://resize',
} as const;

export const DEFAULT_DRIVER_WAIT_SECS = 60;

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(cmd, args) as Promise<T>;
}

// ---- program commands ------------------------------------------------------

export const appInfo = () => call<AppInfo>('app_info');
export const discoverDevices = () => call<DeviceInfo[]>('discover_devices');
export const checkAppleDriversCmd = () => call<DriverStatus>('check_apple_drivers_cmd');
export const installAppleDriversCmd = () => call<DriverInstallOutcome>('install_apple_drivers_cmd');
export const waitForAppleDriversCmd = (timeoutSecs: number = DEFAULT_DRIVER_WAIT_SECS) =>
  call<DriverStatus>('wait_for_apple_drivers_cmd', { timeoutSecs });

/** Sends exactly the five transfer keys, whatever else the caller's object holds. */
export const startTransfer = (args: StartTransferArgs) =>
  call<TransferResult>('start_transfer', {
    args: {
      udid: args.udid,
      destinationRoot: args.destinationRoot,
      destinationStyle: args.destinationStyle,
      convertHeicToJpeg: args.convertHeicToJpeg,
      deleteSourceAfterTransfer: args.deleteSourceAfterTransfer,
    },
  });

export const cancelTransfer = () => call<null>('cancel_transfer');
export const copiedCount = (udid: string, destinationRoot: string) =>
  call<number>('copied_count', { udid, destinationRoot });
export const openFolder = (path: string) => call<null>('open_folder', { path });
export const countMediaInFolder = (path: string) => call<MediaCount>('count_media_in_folder', { path });
export const listKnownDevices = () => call<KnownDevice[]>('list_known_devices');
export const resetDeviceData = (deviceId: string) => call<null>('reset_device_data', { deviceId });
export const resetAllData = () => call<null>('reset_all_data');
export const dbHealth = () => call<DatabaseStats>('db_health');
export const prefsGet = () => call<Prefs>('prefs_get');

/** Always the whole record: the back-end replaces its file with what it gets. */
export const prefsSet = (prefs: Prefs) =>
  call<null>('prefs_set', {
    prefs: {
      destination: prefs.destination,
      organizationStyle: prefs.organizationStyle,
      convertHeic: prefs.convertHeic,
      smartCopy: prefs.smartCopy,
      deleteAfterTransfer: prefs.deleteAfterTransfer,
      theme: prefs.theme,
      language: prefs.language,
      checkUpdatesOnLaunch: prefs.checkUpdatesOnLaunch,
      reduceMotion: prefs.reduceMotion,
      shareUsageData: prefs.shareUsageData,
    },
  });

// ---- back-end events -------------------------------------------------------

export { listen, unlisten };

export const onDeviceChange = (handler: EventHandler<DeviceInfo[]>) => listen(EVENTS.deviceChange, handler);
export const onTransferProgress = (handler: EventHandler<TransferProgressPayload>) =>
  listen(EVENTS.transferProgress, handler);
export const onScanProgress = (handler: EventHandler<ScanProgress>) => listen(EVENTS.scanProgress, handler);

/** A single file's download progress carries `remotePath` (even empty); the aggregate never does. */
export function isDownloadProgress(payload: unknown): payload is DownloadProgress {
  return typeof payload === 'object' && payload !== null && Object.hasOwn(payload, 'remotePath');
}

// ---- the page's own window -------------------------------------------------

const windowCmd = (command: string, args: Record<string, unknown> = {}) =>
  post(`plugin:window|${command}`, { label: WINDOW_LABEL, ...args });

const ignoreFailure = (p: Promise<unknown>): Promise<void> => p.then(
  () => undefined,
  () => undefined,
);

export const minimizeWindow = () => ignoreFailure(windowCmd('minimize'));
export const maximizeWindow = () => ignoreFailure(windowCmd('maximize'));
export const unmaximizeWindow = () => ignoreFailure(windowCmd('unmaximize'));
/** A system close: raises the close request, which the page may hold back. */
export const closeWindow = () => ignoreFailure(windowCmd('close'));
/** Closes at once; never raises a close request. */
export const destroyWindow = () => ignoreFailure(windowCmd('destroy'));
export const startDragging = () => ignoreFailure(windowCmd('start_dragging'));

export async function isWindowMaximized(): Promise<boolean> {
  try {
    return (await windowCmd('is_maximized')) === true;
  } catch {
    return false;
  }
}

export async function toggleMaximizeWindow(): Promise<void> {
  if (await isWindowMaximized()) await unmaximizeWindow();
  else await maximizeWindow();
}

const noop: Unsubscribe = () => {};

function listenOrIgnore<T>(event: string, handler: EventHandler<T>): Promise<Unsubscribe> {
  return listen(event, handler).catch(() => noop);
}

export const onWindowResize = (handler: EventHandler<WindowSize>) => listenOrIgnore(EVENTS.resize, handler);
export const onCloseRequested = (handler: EventHandler<null>) => listenOrIgnore(EVENTS.closeRequested, handler);

/** The taskbar progress of a running transfer; the shell may refuse it. */
export async function setTaskbarProgress(status: TaskbarProgressStatus, progress: number): Promise<void> {
  try {
    await windowCmd('set_progress_bar', { value: { status, progress } });
  } catch (err) {
    console.debug('setTaskbarProgress unavailable', err);
  }
}

// ---- close guard -----------------------------------------------------------

type CloseRequestHandler = () => void;

let closeRequestHandler: CloseRequestHandler | null = null;
let transferRunning: () => boolean = () => false;

export function setCloseRequestHandler(handler: CloseRequestHandler | null): void {
  closeRequestHandler = handler;
}

/** The transfer store tells the guard whether a transfer runs (the bridge imports no store). */
export function setTransferRunningProbe(probe: () => boolean): void {
  transferRunning = probe;
}

/** The title bar's close: asks first while a transfer runs, otherwise destroys the window. */
export async function closeWindowGuarded(): Promise<void> {
  if (transferRunning() && closeRequestHandler) {
    closeRequestHandler();
    return;
  }
  await destroyWindow();
}

// ---- other shell facilities ------------------------------------------------

/** The chosen folder, or null when the user cancels or the dialog fails. */
export async function openFolderDialog(): Promise<string | null> {
  try {
    const chosen = await post('plugin:dialog|open', { options: { directory: true, multiple: false } });
    return typeof chosen === 'string' ? chosen : null;
  } catch {
    return null;
  }
}

export const openUrl = (url: string) => ignoreFailure(post('plugin:shell|open', { path: url }));

/** The web view's own answer when it has one, the shell's while it is still "default". */
export async function isNotificationPermissionGranted(): Promise<boolean> {
  const own = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  if (own !== 'default') return own === 'granted';
  return (await post('plugin:notification|is_permission_granted')) === true;
}

export const requestNotificationPermission = () =>
  call<NotificationPermission>('plugin:notification|request_permission');

export const sendNotification = (title: string, body: string) =>
  call<null>('plugin:notification|notify', { options: { title, body } });

/** Asks for the permission when needed, then shows the notification; failures reach only the console. */
export async function notifyUser(title: string, body: string): Promise<void> {
  try {
    let granted = await isNotificationPermissionGranted();
    if (!granted) granted = (await requestNotificationPermission()) === 'granted';
    if (granted) await sendNotification(title, body);
  } catch (err) {
    console.debug('notify unavailable', err);
  }
}

/** The application's version, "unknown" when the shell cannot tell. */
export async function getAppVersion(): Promise<string> {
  try {
    const version = await post('plugin:app|version');
    return typeof version === 'string' ? version : 'unknown';
  } catch {
    return 'unknown';
  }
}
