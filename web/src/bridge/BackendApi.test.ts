import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from './BackendApi';
import { createTestTransport, installTestTransport, resetEventHandlers, uninstallTestTransport, type TestTransport } from './testing';
import type { Prefs, StartTransferArgs } from './types';

let tt: TestTransport;

beforeEach(() => {
  resetEventHandlers();
  api.setCloseRequestHandler(null);
  api.setTransferRunningProbe(() => false);
  tt = installTestTransport(createTestTransport());
});

afterEach(() => {
  uninstallTestTransport();
});

const prefs: Prefs = {
  destination: '/media/photos',
  organizationStyle: 'flat',
  convertHeic: true,
  smartCopy: true,
  deleteAfterTransfer: false,
  theme: 'dark',
  language: 'de',
  checkUpdatesOnLaunch: false,
  reduceMotion: true,
  shareUsageData: false,
};

describe('program command wrappers', () => {
  it('start_transfer sends exactly the five transfer keys, even from a richer object', async () => {
    tt.answer('start_transfer', { completed: 0, skipped: 0, failed: [], deleteFailures: [], bytesTransferred: 0 });
    const args = {
      udid: 'vol:1A2B3C4D',
      destinationRoot: '/media/photos',
      destinationStyle: 'flat',
      convertHeicToJpeg: false,
      deleteSourceAfterTransfer: true,
      smartCopy: true,
      plan: { assetIds: [1] },
      maxAttemptsPerAsset: 3,
      initialRetryDelayMs: 1000,
    } as StartTransferArgs;
    await api.startTransfer(args);
    expect(tt.callsTo('start_transfer')).toStrictEqual([
      {
        args: {
          udid: 'vol:1A2B3C4D',
          destinationRoot: '/media/photos',
          destinationStyle: 'flat',
          convertHeicToJpeg: false,
          deleteSourceAfterTransfer: true,
        },
      },
    ]);
  });

  it('prefs_set sends the whole record: all ten keys and nothing more', async () => {
    tt.answer('prefs_set', null);
    await api.prefsSet({ ...prefs, stray: 1 } as Prefs);
    const [sent] = tt.callsTo('prefs_set');
    expect(Object.keys(sent!)).toEqual(['prefs']);
    expect(sent!.prefs).toStrictEqual(prefs);
    expect(Object.keys(sent!.prefs as object)).toHaveLength(10);
  });

  it.each([
    [undefined, 60],
    [5, 5],
  ])('wait_for_apple_drivers_cmd with %s sends timeoutSecs %i', async (given, sent) => {
    tt.answer('wait_for_apple_drivers_cmd', 'installed');
    await expect(api.waitForAppleDriversCmd(given)).resolves.toBe('installed');
    expect(tt.callsTo('wait_for_apple_drivers_cmd')).toStrictEqual([{ timeoutSecs: sent }]);
  });

  it('a failure reaches the caller as the error text, unchanged', async () => {
    tt.fail('copied_count', 'db: sqlite: database is locked');
    await expect(api.copiedCount('x', '/d')).rejects.toBe('db: sqlite: database is locked');
  });

  it('several calls may be outstanding; each settles with its own answer', async () => {
    tt.defer('count_media_in_folder');
    const first = api.countMediaInFolder('/a');
    const second = api.countMediaInFolder('/b');
    expect(tt.pendingCount('count_media_in_folder')).toBe(2);
    tt.resolveNext('count_media_in_folder', { photos: 1, videos: 0, total: 1 });
    tt.rejectNext('count_media_in_folder', 'not a directory: /b');
    await expect(first).resolves.toStrictEqual({ photos: 1, videos: 0, total: 1 });
    await expect(second).rejects.toBe('not a directory: /b');
  });
});

describe('isDownloadProgress', () => {
  it.each([
    ['remotePath empty', { remotePath: '' }, true],
    ['remotePath null', { remotePath: null }, true],
    ['a whole download progress', { udid: 'u', remotePath: '/DCIM/a.jpg', bytesDownloaded: 1, totalBytes: 2 }, true],
    [
      'aggregate with every counter 0',
      {
        total: 0, completed: 0, failed: 0, skipped: 0, bytesTransferred: 0, bytesSkipped: 0,
        inFlightFilename: null, inFlightAssetId: null, attempt: 1, lastFinished: null, enumerating: true,
      },
      false,
    ],
    ['an empty object', {}, false],
    ['null', null, false],
    ['a text', 'remotePath', false],
    ['remotePath only inherited', Object.create({ remotePath: '' }), false],
  ])('%s → %s', (_name, payload, expected) => {
    expect(api.isDownloadProgress(payload)).toBe(expected);
  });
});

describe('window operations', () => {
  const windowCalls = () => tt.commandCalls().map((c) => c.cmd.replace('plugin:window|', ''));

  it.each([
    [false, ['is_maximized', 'maximize'], true],
    [true, ['is_maximized', 'unmaximize'], false],
  ])('toggle from maximized=%s reads the state, then sends %j', async (start, sent, end) => {
    tt.maximized = start;
    await api.toggleMaximizeWindow();
    expect(windowCalls()).toEqual(sent);
    expect(tt.maximized).toBe(end);
    expect(tt.commandCalls().every((c) => c.args.label === 'main')).toBe(true);
  });

  it('toggle maximizes when the state cannot be read, and swallows a refused maximize', async () => {
    tt.fail('plugin:window|is_maximized', 'Command plugin:window|is_maximized not allowed by ACL');
    tt.fail('plugin:window|maximize', 'Command plugin:window|maximize not allowed by ACL');
    await expect(api.toggleMaximizeWindow()).resolves.toBeUndefined();
    expect(windowCalls()).toEqual(['is_maximized', 'maximize']);
  });

  it.each([
    ['a failure', (t: TestTransport) => t.fail('plugin:window|is_maximized', 'no window')],
    ['a non-boolean answer', (t: TestTransport) => t.answer('plugin:window|is_maximized', 'yes')],
  ])('isWindowMaximized answers false on %s', async (_name, arrange) => {
    arrange(tt);
    await expect(api.isWindowMaximized()).resolves.toBe(false);
  });

  it('minimize, maximize, unmaximize and destroy never reject', async () => {
    for (const cmd of ['minimize', 'maximize', 'unmaximize', 'destroy']) tt.fail(`plugin:window|${cmd}`, 'refused');
    await expect(
      Promise.all([api.minimizeWindow(), api.maximizeWindow(), api.unmaximizeWindow(), api.destroyWindow()]),
    ).resolves.toEqual([undefined, undefined, undefined, undefined]);
  });

  it('taskbar progress refused by the shell writes one console line and resolves', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    await expect(api.setTaskbarProgress('normal', 78)).resolves.toBeUndefined();
    expect(debug).toHaveBeenCalledWith(
      'setTaskbarProgress unavailable',
      'Command plugin:window|set_progress_bar not allowed by ACL',
    );
  });

  it('a failed resize or close-request subscription is ignored', async () => {
    tt.fail('plugin:event|listen', 'refused');
    const unsubscribe = await api.onWindowResize(() => {});
    expect(() => unsubscribe()).not.toThrow();
    await expect(api.onCloseRequested(() => {})).resolves.toBeTypeOf('function');
  });
});

describe('closeWindowGuarded', () => {
  it.each([
    ['no transfer, no handler', false, false, true],
    ['no transfer, a handler', false, true, true],
    ['a transfer, no handler', true, false, true],
    ['a transfer and a handler', true, true, false],
  ])('%s: destroys=%s', async (_name, running, withHandler, destroys) => {
    const handler = vi.fn();
    api.setTransferRunningProbe(() => running);
    api.setCloseRequestHandler(withHandler ? handler : null);
    await api.closeWindowGuarded();
    expect(tt.destroyed).toBe(destroys);
    expect(handler).toHaveBeenCalledTimes(destroys ? 0 : 1);
    // Destroy, never close: a close would raise a close request of its own.
    expect(tt.callsTo('plugin:window|close')).toHaveLength(0);
    expect(tt.callsTo('cancel_transfer')).toHaveLength(0);
  });

  it('ignores a failing destroy', async () => {
    tt.fail('plugin:window|destroy', 'gone');
    await expect(api.closeWindowGuarded()).resolves.toBeUndefined();
  });

  it('an emptied slot lets the close through again', async () => {
    const handler = vi.fn();
    api.setTransferRunningProbe(() => true);
    api.setCloseRequestHandler(handler);
    api.setCloseRequestHandler(null);
    await api.closeWindowGuarded();
    expect(handler).not.toHaveBeenCalled();
    expect(tt.destroyed).toBe(true);
  });
});

describe('subscriptions', () => {
  it('hand the payload alone to the handler, and unsubscribing tells the shell', async () => {
    const got: unknown[] = [];
    const unsubscribe = await api.onScanProgress((p) => got.push(p));
    const [listenArgs] = tt.callsTo('plugin:event|listen');
    expect(listenArgs).toStrictEqual({ event: 'scan-progress' });
    tt.emit('scan-progress', { photos: 1, videos: 0, other: 0, bytes: 10, total: 1 });
    unsubscribe();
    unsubscribe();
    await Promise.resolve();
    expect(tt.callsTo('plugin:event|unlisten')).toStrictEqual([{ event: 'scan-progress', eventId: 1 }]);
    expect(tt.listening('scan-progress')).toBe(false);
    expect(got).toStrictEqual([{ photos: 1, videos: 0, other: 0, bytes: 10, total: 1 }]);
  });

  it('each subscriber of one event gets it; a failing handler does not stop the others', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    await api.onDeviceChange(() => {
      throw new Error('boom');
    });
    await api.onDeviceChange(() => seen.push('second'));
    const unsubscribeThird = await api.onDeviceChange(() => seen.push('third'));
    tt.emit('device-change', []);
    unsubscribeThird();
    tt.emit('device-change', []);
    expect(seen).toEqual(['second', 'third', 'second']);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it('a refused listen rejects with the text and leaves no handler behind', async () => {
    const handler = vi.fn();
    tt.defer('plugin:event|listen');
    const pending = api.onTransferProgress(handler);
    tt.rejectNext('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL');
    await expect(pending).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    window.__kestrovanEmit?.('transfer-progress', {});
    expect(handler).not.toHaveBeenCalled();
  });

  it('an event delivered before the listen answer arrives is not lost', async () => {
    const handler = vi.fn();
    tt.defer('plugin:event|listen');
    const pending = api.onDeviceChange(handler);
    window.__kestrovanEmit?.('device-change', [{ id: 'a' }]);
    tt.resolveNext('plugin:event|listen', 7);
    await pending;
    expect(handler).toHaveBeenCalledWith([{ id: 'a' }]);
  });
});

describe('other shell facilities', () => {
  it.each([
    ['a chosen folder', (t: TestTransport) => t.answer('plugin:dialog|open', '/home/lea/Pictures'), '/home/lea/Pictures'],
    ['a cancelled dialog', (t: TestTransport) => t.answer('plugin:dialog|open', null), null],
    ['a failed dialog', (t: TestTransport) => t.fail('plugin:dialog|open', 'no portal'), null],
  ])('the folder dialog with %s gives %s', async (_name, arrange, expected) => {
    arrange(tt);
    await expect(api.openFolderDialog()).resolves.toBe(expected);
  });

  it.each([
    ['answered', (t: TestTransport) => t.answer('plugin:app|version', '0.4.1'), '0.4.1'],
    ['failing', (t: TestTransport) => t.fail('plugin:app|version', 'Command plugin:app|version not found'), 'unknown'],
    ['answering no text', (t: TestTransport) => t.answer('plugin:app|version', null), 'unknown'],
  ])('the app version when the shell is %s: %s', async (_name, arrange, expected) => {
    arrange(tt);
    await expect(api.getAppVersion()).resolves.toBe(expected);
  });

  it('opening a URL ignores a refusal', async () => {
    tt.fail('plugin:shell|open', 'scope');
    await expect(api.openUrl('file:///etc/passwd')).resolves.toBeUndefined();
  });

  it.each([
    ['granted by the shell', true, null, 1],
    ['granted on request', false, 'granted', 1],
    ['denied on request', false, 'denied', 0],
  ])('notifyUser, permission %s, shows %i notification', async (_name, granted, requested, shown) => {
    tt.answer('plugin:notification|is_permission_granted', granted);
    tt.answer('plugin:notification|request_permission', requested);
    await api.notifyUser('Kestrovan — Transfer complete', '3 files transferred.');
    expect(tt.callsTo('plugin:notification|request_permission')).toHaveLength(granted ? 0 : 1);
    expect(tt.callsTo('plugin:notification|notify')).toStrictEqual(
      Array(shown).fill({ options: { title: 'Kestrovan — Transfer complete', body: '3 files transferred.' } }),
    );
  });

  it('the web view\'s own decided permission is used without asking the shell', async () => {
    vi.stubGlobal('Notification', { permission: 'denied' });
    try {
      await expect(api.isNotificationPermissionGranted()).resolves.toBe(false);
      expect(tt.calls).toHaveLength(0);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('notifyUser sends failures to the console only', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    tt.fail('plugin:notification|is_permission_granted', 'no notification server');
    await expect(api.notifyUser('t', 'b')).resolves.toBeUndefined();
    expect(debug).toHaveBeenCalledWith('notify unavailable', 'no notification server');
  });
});

describe('system close as the stand-in shell plays it', () => {
  it('is held back while the page listens for close requests, and goes through once it does not', async () => {
    const requests: unknown[] = [];
    const unsubscribe = await api.onCloseRequested((p) => requests.push(p));
    await api.closeWindow();
    expect(requests).toEqual([null]);
    expect(tt.destroyed).toBe(false);
    unsubscribe();
    await Promise.resolve();
    await api.closeWindow();
    expect(requests).toEqual([null]);
    expect(tt.destroyed).toBe(true);
  });
});
