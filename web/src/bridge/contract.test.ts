// Holds every bridge call to the message fixture the shell's tests read too.

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import calls from './contract/calls.json';
import events from './contract/events.json';
import * as BackendApi from './BackendApi';
import { createTestTransport, installTestTransport, resetEventHandlers, uninstallTestTransport, type TestTransport } from './testing';
import type { BridgeMessage } from './transport';
import type { Prefs, StartTransferArgs, TaskbarProgressStatus } from './types';

interface CallFixture {
  op: string;
  message: BridgeMessage;
  answer: unknown;
}

type Args = Record<string, any>;
type Returns = 'answer' | 'void' | 'unsubscribe';

// How each op is called from its fixture's arguments, and what it gives back.
const invocations: Record<string, [(a: Args) => Promise<unknown>, Returns]> = {
  appInfo: [() => BackendApi.appInfo(), 'answer'],
  discoverDevices: [() => BackendApi.discoverDevices(), 'answer'],
  checkAppleDriversCmd: [() => BackendApi.checkAppleDriversCmd(), 'answer'],
  installAppleDriversCmd: [() => BackendApi.installAppleDriversCmd(), 'answer'],
  waitForAppleDriversCmd: [(a) => BackendApi.waitForAppleDriversCmd(a.timeoutSecs), 'answer'],
  startTransfer: [(a) => BackendApi.startTransfer(a.args as StartTransferArgs), 'answer'],
  cancelTransfer: [() => BackendApi.cancelTransfer(), 'answer'],
  copiedCount: [(a) => BackendApi.copiedCount(a.udid, a.destinationRoot), 'answer'],
  openFolder: [(a) => BackendApi.openFolder(a.path), 'answer'],
  countMediaInFolder: [(a) => BackendApi.countMediaInFolder(a.path), 'answer'],
  listKnownDevices: [() => BackendApi.listKnownDevices(), 'answer'],
  resetDeviceData: [(a) => BackendApi.resetDeviceData(a.deviceId), 'answer'],
  resetAllData: [() => BackendApi.resetAllData(), 'answer'],
  dbHealth: [() => BackendApi.dbHealth(), 'answer'],
  prefsGet: [() => BackendApi.prefsGet(), 'answer'],
  prefsSet: [(a) => BackendApi.prefsSet(a.prefs as Prefs), 'answer'],
  onDeviceChange: [() => BackendApi.onDeviceChange(() => {}), 'unsubscribe'],
  onTransferProgress: [() => BackendApi.onTransferProgress(() => {}), 'unsubscribe'],
  onScanProgress: [() => BackendApi.onScanProgress(() => {}), 'unsubscribe'],
  onCloseRequested: [() => BackendApi.onCloseRequested(() => {}), 'unsubscribe'],
  onWindowResize: [() => BackendApi.onWindowResize(() => {}), 'unsubscribe'],
  unlisten: [(a) => BackendApi.unlisten(a.event, a.eventId), 'void'],
  minimizeWindow: [() => BackendApi.minimizeWindow(), 'void'],
  maximizeWindow: [() => BackendApi.maximizeWindow(), 'void'],
  unmaximizeWindow: [() => BackendApi.unmaximizeWindow(), 'void'],
  isWindowMaximized: [() => BackendApi.isWindowMaximized(), 'answer'],
  destroyWindow: [() => BackendApi.destroyWindow(), 'void'],
  closeWindow: [() => BackendApi.closeWindow(), 'void'],
  startDragging: [() => BackendApi.startDragging(), 'void'],
  setTaskbarProgress: [
    (a) => BackendApi.setTaskbarProgress(a.value.status as TaskbarProgressStatus, a.value.progress),
    'void',
  ],
  openFolderDialog: [() => BackendApi.openFolderDialog(), 'answer'],
  isNotificationPermissionGranted: [() => BackendApi.isNotificationPermissionGranted(), 'answer'],
  requestNotificationPermission: [() => BackendApi.requestNotificationPermission(), 'answer'],
  sendNotification: [(a) => BackendApi.sendNotification(a.options.title, a.options.body), 'answer'],
  openUrl: [(a) => BackendApi.openUrl(a.path), 'void'],
  getAppVersion: [() => BackendApi.getAppVersion(), 'answer'],
};

// Exports that send no message of their own or combine the ones above.
const notMessageOps = new Set([
  'EVENTS',
  'WINDOW_LABEL',
  'DEFAULT_DRIVER_WAIT_SECS',
  'listen',
  'isDownloadProgress',
  'toggleMaximizeWindow',
  'setCloseRequestHandler',
  'setTransferRunningProbe',
  'closeWindowGuarded',
  'notifyUser',
]);

let transport: TestTransport;

beforeEach(() => {
  resetEventHandlers();
  transport = installTestTransport(createTestTransport());
});

afterEach(() => {
  uninstallTestTransport();
});

describe('calls.json', () => {
  const fixtures = calls as CallFixture[];

  it('has one entry per message-sending export of BackendApi, and no others', () => {
    const exported = Object.keys(BackendApi).filter((name) => !notMessageOps.has(name)).sort();
    expect(fixtures.map((f) => f.op).sort()).toEqual(exported);
    expect(Object.keys(invocations).sort()).toEqual(exported);
  });

  it.each(fixtures.map((f) => [f.op, f] as const))('%s sends exactly its message', async (op, fixture) => {
    const entry = invocations[op];
    if (!entry) throw new Error(`no invocation for ${op}`);
    const [invoke, returns] = entry;
    transport.answer(fixture.message.cmd, fixture.answer);
    const result = await invoke(fixture.message.args);
    expect(transport.calls).toStrictEqual([fixture.message]);
    if (returns === 'answer') expect(result).toStrictEqual(fixture.answer);
    if (returns === 'void') expect(result).toBeUndefined();
    if (returns === 'unsubscribe') expect(typeof result).toBe('function');
  });

  it('facility messages are well formed', () => {
    for (const { message } of fixtures) {
      expect(message.cmd).toMatch(/^(plugin:[a-z]+\|[a-z_]+|[a-z_]+)$/);
      expect(message.args).toBeTypeOf('object');
    }
  });
});

describe('events.json', () => {
  const fixtures = events as { event: string; payload: unknown }[];

  it('covers every event the page follows, both progress forms included', () => {
    expect(new Set(fixtures.map((f) => f.event))).toEqual(new Set(Object.values(BackendApi.EVENTS)));
    const progress = fixtures.filter((f) => f.event === BackendApi.EVENTS.transferProgress).map((f) => f.payload);
    expect(progress.map(BackendApi.isDownloadProgress).sort()).toEqual([false, true]);
  });

  it('each event reaches its subscription with the payload unchanged', async () => {
    const received: [string, unknown][] = [];
    const subscribe = {
      [BackendApi.EVENTS.deviceChange]: BackendApi.onDeviceChange,
      [BackendApi.EVENTS.transferProgress]: BackendApi.onTransferProgress,
      [BackendApi.EVENTS.scanProgress]: BackendApi.onScanProgress,
      [BackendApi.EVENTS.closeRequested]: BackendApi.onCloseRequested,
      [BackendApi.EVENTS.resize]: BackendApi.onWindowResize,
    } as Record<string, (h: (p: any) => void) => Promise<BackendApi.Unsubscribe>>;
    for (const [event, on] of Object.entries(subscribe)) await on((p) => received.push([event, p]));
    for (const { event, payload } of fixtures) expect(transport.emit(event, payload)).toBe(true);
    expect(received).toStrictEqual(fixtures.map((f) => [f.event, f.payload]));
  });
});
