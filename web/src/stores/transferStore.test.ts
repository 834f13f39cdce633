import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as BackendApi from '../bridge/BackendApi';
import {
  createTestTransport,
  installTestTransport,
  resetEventHandlers,
  uninstallTestTransport,
  type TestTransport,
} from '../bridge/testing';
import type { FinishedFile, StartTransferArgs, TransferProgress, TransferResult } from '../bridge/types';
import { transferProgress } from '../testing/fixtures';
import { configureUsage, unconfigureUsage, type UsageProbe } from '../usage/testing';
import {
  applyGatheredProgress,
  clearTaskbarProgress,
  PROGRESS_APPLY_MAX_MS,
  PROGRESS_APPLY_MS,
  RECENT_LIMIT,
  resetTransferStoreForTests,
  setProgressApplyInterval,
  setProgressDrawing,
  setTaskbarProgress,
  useTransferStore,
} from './transferStore';

let tt: TestTransport;
let usage: UsageProbe;
const T0 = Date.UTC(2026, 11, 16, 12, 0, 0);

const args: StartTransferArgs = {
  udid: '00008110-000A1B2C3D4E5F60',
  destinationRoot: '/home/u/Pictures/Phone',
  destinationStyle: 'dateFolders',
  convertHeicToJpeg: false,
  deleteSourceAfterTransfer: false,
};

const result: TransferResult = {
  completed: 12,
  skipped: 3,
  failed: [{ assetId: 7, filename: 'IMG_0007.HEIC', attempts: 1, error: 'disk full: no space' }],
  deleteFailures: [],
  bytesTransferred: 48_600_000,
};

const progress = (p: Partial<TransferProgress> = {}): TransferProgress => transferProgress({ total: 10, ...p });

const state = () => useTransferStore.getState();
const at = (ms: number) => vi.setSystemTime(T0 + ms);
const flush = () => new Promise<void>((r) => setTimeout(r, 0));

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(T0);
  resetEventHandlers();
  tt = installTestTransport(createTestTransport());
  resetTransferStoreForTests();
  usage = await configureUsage();
  await state().subscribe();
  await state().subscribeScan();
});

afterEach(() => {
  unconfigureUsage();
  uninstallTestTransport();
  vi.useRealTimers();
});

describe('start', () => {
  it('clears the last run in one update and sends the five arguments', async () => {
    useTransferStore.setState({
      engine: progress(),
      asset: { udid: 'x', remotePath: '/DCIM/a.jpg', bytesDownloaded: 1, totalBytes: 2 },
      recent: [{ filename: 'a.jpg', outcome: 'copied' }],
      result,
      cancelled: true,
      lastError: 'old',
      finishedAt: 1,
      bytesPerSecond: 5,
      scanProgress: { photos: 1, videos: 0, other: 0, bytes: 1, total: 1 },
    });
    const seen: unknown[] = [];
    const stop = useTransferStore.subscribe((s) => seen.push({ ...s }));
    tt.defer('start_transfer');
    void state().start(args);
    stop();
    expect(seen).toHaveLength(1);
    expect(state()).toMatchObject({
      engine: null,
      asset: null,
      recent: [],
      result: null,
      cancelled: false,
      lastError: null,
      finishedAt: null,
      bytesPerSecond: null,
      scanProgress: null,
      destination: args.destinationRoot,
      running: true,
      startedAt: T0,
    });
    expect(tt.callsTo('start_transfer')).toEqual([{ args }]);
  });

  it('an answer ends the run with the result', async () => {
    tt.defer('start_transfer');
    const done = state().start(args);
    at(90_400);
    tt.resolveNext('start_transfer', result);
    await done;
    expect(state()).toMatchObject({ result, running: false, finishedAt: T0 + 90_400, cancelled: false, lastError: null });
  });

  it('a failure keeps the text as lastError', async () => {
    tt.fail('start_transfer', 'device: device unavailable: iPhone went away');
    await state().start(args);
    expect(state()).toMatchObject({
      result: null,
      cancelled: false,
      lastError: 'device: device unavailable: iPhone went away',
      running: false,
      finishedAt: T0,
    });
  });

  it.each([
    'device: operation cancelled',
    'device: OPERATION CANCELLED',
    'Cancelled by user',
    'configuration: start_transfer join: task was cancelled',
  ])('the error %j counts as a cancellation', async (text) => {
    tt.fail('start_transfer', text);
    await state().start(args);
    expect(state()).toMatchObject({ cancelled: true, lastError: null, running: false, result: null });
  });

  it('any error after cancel counts as a cancellation, whatever its text', async () => {
    tt.defer('start_transfer');
    tt.answer('cancel_transfer', null);
    const done = state().start(args);
    await state().cancel();
    expect(state().running).toBe(true);
    tt.rejectNext('start_transfer', 'device: device unavailable: iPhone went away');
    await done;
    expect(state()).toMatchObject({ cancelled: true, lastError: null, running: false });
  });

  it('a cancel just before success ends as a success', async () => {
    tt.defer('start_transfer');
    tt.answer('cancel_transfer', null);
    const done = state().start(args);
    await state().cancel();
    tt.resolveNext('start_transfer', result);
    await done;
    expect(state()).toMatchObject({ result, cancelled: false, lastError: null, running: false });
  });

  it('a new start forgets the cancel of the previous run', async () => {
    tt.answer('cancel_transfer', null);
    tt.defer('start_transfer');
    const first = state().start(args);
    await state().cancel();
    tt.rejectNext('start_transfer', 'device: operation cancelled');
    await first;
    const second = state().start(args);
    tt.rejectNext('start_transfer', 'disk full: No space left on device');
    await second;
    expect(state()).toMatchObject({ cancelled: false, lastError: 'disk full: No space left on device' });
  });
});

describe('cancel', () => {
  it('a failed cancel_transfer leaves the transfer running with the error shown', async () => {
    tt.defer('start_transfer');
    tt.fail('cancel_transfer', 'bridge: cancel refused');
    const done = state().start(args);
    await state().cancel();
    expect(state()).toMatchObject({ running: true, lastError: 'bridge: cancel refused', cancelled: false });
    expect(tt.callsTo('cancel_transfer')).toHaveLength(1);

    // The user may try again; the transfer then ends as cancelled.
    tt.answer('cancel_transfer', null);
    await state().cancel();
    tt.rejectNext('start_transfer', 'device: operation cancelled');
    await done;
    expect(state()).toMatchObject({ running: false, cancelled: true, lastError: null });
  });
});

describe('two starts at once', () => {
  it('the first start answering a cancellation does not end the second, which still runs and guards the close', async () => {
    tt.defer('start_transfer');
    const first = state().start(args);
    const second = state().start({ ...args, udid: 'mtp:usb#vid_18d1&pid_4ee1#ABC', destinationRoot: '/media/B' });
    expect(tt.pendingCount('start_transfer')).toBe(2);

    tt.rejectNext('start_transfer', 'device: operation cancelled'); // the back-end stopped the older run
    await first;
    expect(state()).toMatchObject({ running: true, cancelled: false, lastError: null, destination: '/media/B' });

    const onClose = vi.fn();
    BackendApi.setCloseRequestHandler(onClose);
    await BackendApi.closeWindowGuarded();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(tt.destroyed).toBe(false);
    BackendApi.setCloseRequestHandler(null);

    tt.resolveNext('start_transfer', result);
    await second;
    expect(state()).toMatchObject({ running: false, result, cancelled: false });
    expect(usage.eventNames()).toEqual(['transfer_started', 'transfer_started', 'transfer_completed']);
    expect(usage.sent()[2]?.properties.source).toBe('android');
  });

  it('a late success or failure of the older start changes nothing either', async () => {
    tt.defer('start_transfer');
    const first = state().start(args);
    const second = state().start(args);
    tt.resolveNext('start_transfer', result);
    await first;
    expect(state()).toMatchObject({ running: true, result: null });
    tt.rejectNext('start_transfer', 'disk full: gone');
    await second;
    expect(state()).toMatchObject({ running: false, result: null, lastError: 'disk full: gone' });

    const third = state().start(args);
    const fourth = state().start(args);
    tt.rejectNext('start_transfer', 'configuration: start_transfer join: boom');
    await third;
    expect(state()).toMatchObject({ running: true, lastError: null });
    tt.rejectNext('start_transfer', 'device: operation cancelled');
    await fourth;
    expect(state()).toMatchObject({ running: false, cancelled: true });
  });
});

describe('progress engine', () => {
  // Each payload taken on its own, as if its gathering interval ended at once.
  const emit = (p: unknown) => {
    expect(tt.emit('transfer-progress', p)).toBe(true);
    applyGatheredProgress();
  };

  it('speed: the first payload gives the plain rate, the second blends 0.2 new with 0.8 old', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    at(2000);
    emit(progress({ bytesTransferred: 3000, bytesSkipped: 1000 })); // 4000 B over 2 s
    expect(state().bytesPerSecond).toBe(2000);
    at(4000);
    emit(progress({ bytesTransferred: 20000, bytesSkipped: 4000 })); // 24000 B over 4 s = 6000 B/s
    expect(state().bytesPerSecond).toBeCloseTo(0.2 * 6000 + 0.8 * 2000, 9);
  });

  it('a payload 0.0001 s after the start divides by 0.001 s, not by zero', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    vi.setSystemTime(T0 + 0.1); // Date.now() keeps the fraction: 0.0001 s
    emit(progress({ bytesTransferred: 5 }));
    expect(state().bytesPerSecond).toBe(5000);
  });

  it('a payload at the very start of a transfer, or with no start at all, still has a finite speed', () => {
    emit(progress({ bytesTransferred: 7 }));
    expect(state().bytesPerSecond).toBe(7000);
    expect(state().engine).toMatchObject({ bytesTransferred: 7 });
  });

  it('seven finished files leave the last six, oldest first; a payload without lastFinished keeps them', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    const files: FinishedFile[] = Array.from({ length: 7 }, (_, i) => ({
      filename: `IMG_000${i + 1}.JPG`,
      outcome: i === 2 ? 'failed' : i === 4 ? 'skipped' : 'copied',
    }));
    for (const f of files) emit(progress({ lastFinished: f }));
    expect(state().recent).toEqual(files.slice(1));
    emit(progress({ inFlightFilename: 'IMG_0008.JPG' }));
    expect(state().recent).toEqual(files.slice(1));
    expect(state().engine?.inFlightFilename).toBe('IMG_0008.JPG');
  });

  it('a download-progress payload updates only the current asset', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    at(1000);
    emit(progress({ bytesTransferred: 1000, lastFinished: { filename: 'a.jpg', outcome: 'copied' } }));
    const before = state();
    const download = { udid: args.udid, remotePath: '/DCIM/100APPLE/IMG_0001.HEIC', bytesDownloaded: 10, totalBytes: 20 };
    at(5000);
    emit(download);
    expect(state().asset).toEqual(download);
    expect(state().engine).toBe(before.engine);
    expect(state().recent).toBe(before.recent);
    expect(state().bytesPerSecond).toBe(before.bytesPerSecond);
    emit({ ...download, remotePath: '' }); // the key alone makes it a download payload
    expect(state().asset?.remotePath).toBe('');
    expect(state().engine).toBe(before.engine);
  });

  it('a payload after the answer updates the progress but never running, result or cancelled', async () => {
    tt.answer('start_transfer', result);
    await state().start(args);
    emit(progress({ completed: 12, lastFinished: { filename: 'late.jpg', outcome: 'copied' } }));
    expect(state()).toMatchObject({ running: false, result, cancelled: false, engine: { completed: 12 } });
    expect(state().recent).toEqual([{ filename: 'late.jpg', outcome: 'copied' }]);
  });

  it('scan-progress replaces scanProgress, which reset keeps and start clears', async () => {
    const scan = { photos: 5, videos: 1, other: 0, bytes: 9, total: 6 };
    tt.emit('scan-progress', scan);
    expect(state().scanProgress).toEqual(scan);
    tt.answer('start_transfer', result);
    await state().start(args);
    tt.emit('scan-progress', scan);
    emit(progress({ lastFinished: { filename: 'a.jpg', outcome: 'copied' } }));
    state().reset();
    expect(state()).toMatchObject({
      engine: null,
      recent: [],
      result: null,
      running: false,
      destination: null,
      startedAt: null,
      finishedAt: null,
      bytesPerSecond: null,
      scanProgress: scan,
    });
    tt.defer('start_transfer');
    void state().start(args);
    expect(state().scanProgress).toBeNull();
  });

  it('the unsubscribe operations stop the payloads and tell the shell', async () => {
    resetEventHandlers();
    tt = installTestTransport(createTestTransport());
    const stops = [await state().subscribe(), await state().subscribeScan()];
    expect(tt.listening('transfer-progress') && tt.listening('scan-progress')).toBe(true);
    for (const stop of stops) stop();
    expect(tt.listening('transfer-progress') || tt.listening('scan-progress')).toBe(false);
    expect(tt.emit('transfer-progress', progress({ completed: 1 }))).toBe(false);
    expect(state().engine).toBeNull();
  });
});

describe('taskbar progress', () => {
  it('7 of 9 asks for 78; values are rounded and clamped; every refusal writes one console line', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    const asked = () => tt.callsTo('plugin:window|set_progress_bar').map((a) => a.value);
    await setTaskbarProgress((7 / 9) * 100);
    await setTaskbarProgress(-4);
    await setTaskbarProgress(140, 'paused');
    await setTaskbarProgress(Number.NaN);
    await clearTaskbarProgress();
    expect(asked()).toEqual([
      { status: 'normal', progress: 78 },
      { status: 'normal', progress: 0 },
      { status: 'paused', progress: 100 },
      { status: 'normal', progress: 0 },
      { status: 'none', progress: 0 },
    ]);
    const lines = debug.mock.calls.filter((c) => c[0] === 'setTaskbarProgress unavailable');
    expect(lines).toHaveLength(5);
    expect(String(lines[0]?.[1])).toContain('not allowed');
  });
});

describe('usage events of a transfer', () => {
  it('a success sends transfer_started and transfer_completed with the counts', async () => {
    tt.defer('start_transfer');
    const done = state().start({ ...args, udid: 'vol:1A2B3C4D' });
    at(90_400);
    tt.resolveNext('start_transfer', result);
    await done;
    const sent = usage.sent();
    expect(sent.map((r) => r.body.event_name)).toEqual(['transfer_started', 'transfer_completed']);
    expect(sent[0]?.properties).toEqual({ source: 'sdcard', version: '0.4.1', edition: 'store' });
    expect(sent[1]?.properties).toEqual({
      source: 'sdcard',
      files: 12,
      skipped: 3,
      failed: 1,
      megabytes: 49,
      seconds: 90,
      version: '0.4.1',
      edition: 'store',
    });
  });

  it.each([
    ['disk full: No space left on device (os error 28)', 'diskFull'],
    ['device unavailable: gone', 'disconnect'],
    ['device: device unavailable: gone', 'generic'],
  ])('a failure %j sends transfer_failed with the reason %s', async (text, reason) => {
    tt.fail('start_transfer', text);
    await state().start(args);
    const sent = usage.sent();
    expect(sent.map((r) => r.body.event_name)).toEqual(['transfer_started', 'transfer_failed']);
    expect(sent[1]?.properties).toEqual({ source: 'ios', reason, version: '0.4.1', edition: 'store' });
  });

  it('a cancelled transfer sends only transfer_started', async () => {
    tt.fail('start_transfer', 'device: operation cancelled');
    await state().start(args);
    tt.answer('cancel_transfer', null).answer('start_transfer', result).defer('start_transfer');
    const second = state().start(args);
    await state().cancel();
    tt.rejectNext('start_transfer', 'device: device unavailable: gone');
    await second;
    await flush();
    expect(usage.eventNames()).toEqual(['transfer_started', 'transfer_started']);
  });

  it('the store does not wait for the collector, and a collector failure changes nothing in the store', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    usage = await configureUsage({ answer: () => Promise.reject(new TypeError('Failed to fetch')) });
    tt.answer('start_transfer', result);
    await state().start(args);
    await flush();
    expect(state()).toMatchObject({ result, lastError: null, running: false });
    expect(usage.eventNames()).toEqual(['transfer_started']);
    expect(debug.mock.calls.map((c) => c[0])).toEqual(['[analytics] disabled for this session: Failed to fetch']);
  });
});

describe('gathering of progress payloads', () => {
  const file = (n: number): FinishedFile => ({ filename: `IMG_${String(n).padStart(4, '0')}.JPG`, outcome: n % 5 === 0 ? 'skipped' : 'copied' });
  let updates: number;
  let unwatch: () => void;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    vi.setSystemTime(T0);
    updates = 0;
    unwatch = useTransferStore.subscribe(() => updates++);
  });
  afterEach(() => unwatch());

  it('many payloads in one interval make one update, with the last counts and every finished file', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    updates = 0;
    for (let n = 1; n <= 40; n++) {
      expect(tt.emit('transfer-progress', progress({ total: 600, completed: n, bytesTransferred: n * 1000, lastFinished: n > 34 ? file(n) : undefined }))).toBe(true);
    }
    vi.advanceTimersByTime(PROGRESS_APPLY_MS - 1);
    expect(updates).toBe(0);
    expect(state().engine).toBeNull();
    vi.advanceTimersByTime(1);
    expect(updates).toBe(1);
    expect(state().engine).toMatchObject({ completed: 40, bytesTransferred: 40_000 });
    expect(state().recent).toEqual([35, 36, 37, 38, 39, 40].map(file));
    // Nothing more is pending: the next interval passes without an update.
    vi.advanceTimersByTime(10 * PROGRESS_APPLY_MS);
    expect(updates).toBe(1);
  });

  it('every finished file joins the list once, in order, whatever the intervals hold', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    updates = 0;
    // Files per interval; an interval without payloads makes no update.
    const groups = [1, 4, 0, 6, 2, 3, 0, 5];
    const lists: FinishedFile[][] = [];
    let n = 0;
    for (const size of groups) {
      for (let i = 0; i < size; i++) {
        n += 1;
        tt.emit('transfer-progress', progress({ completed: n, lastFinished: file(n) }));
        // A payload without a finished file between them adds nothing.
        tt.emit('transfer-progress', progress({ completed: n, inFlightFilename: `next-${n}` }));
      }
      vi.advanceTimersByTime(PROGRESS_APPLY_MS);
      lists.push(state().recent);
    }
    expect(updates).toBe(groups.filter((g) => g > 0).length);
    // Each list is the previous one with the interval's files appended, cut to the last six.
    let expected: FinishedFile[] = [];
    let m = 0;
    for (const [i, size] of groups.entries()) {
      expected = [...expected, ...Array.from({ length: size }, () => file(++m))].slice(-RECENT_LIMIT);
      expect(lists[i]).toEqual(expected);
      expect(new Set(lists[i]!.map((f) => f.filename)).size).toBe(lists[i]!.length);
    }
    expect(state().engine).toMatchObject({ completed: n, inFlightFilename: `next-${n}` });
  });

  it('the speed comes out as if each payload had been taken when it arrived', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    at(2000);
    tt.emit('transfer-progress', progress({ bytesTransferred: 3000, bytesSkipped: 1000 })); // 2000 B/s
    at(2050);
    tt.emit('transfer-progress', { udid: args.udid, remotePath: '/DCIM/IMG_0001.MOV', bytesDownloaded: 1, totalBytes: 2 });
    at(2080);
    tt.emit('transfer-progress', progress({ bytesTransferred: 20_800 })); // 10000 B/s
    vi.advanceTimersByTime(PROGRESS_APPLY_MS);
    expect(state().bytesPerSecond).toBeCloseTo(0.2 * 10_000 + 0.8 * 2000, 9);
    expect(state().asset?.remotePath).toBe('/DCIM/IMG_0001.MOV');
    expect(state().engine).toMatchObject({ bytesTransferred: 20_800 });
  });

  it.each([
    ['the answer', (p: Promise<void>) => (tt.resolveNext('start_transfer', result), p), { running: false, result }],
    ['a failure', (p: Promise<void>) => (tt.rejectNext('start_transfer', 'device: device gone'), p), { running: false, lastError: 'device: device gone' }],
    ['a cancellation', (p: Promise<void>) => (tt.rejectNext('start_transfer', 'device: operation cancelled'), p), { running: false, cancelled: true }],
  ] as const)('%s finds the last payload in place at once, the summary never waits for the interval', async (_, end, outcome) => {
    tt.defer('start_transfer');
    const started = state().start(args);
    tt.emit('transfer-progress', progress({ completed: 11, lastFinished: file(11) }));
    tt.emit('transfer-progress', progress({ completed: 12, lastFinished: file(12) }));
    await end(started);
    expect(state()).toMatchObject({ ...outcome, engine: { completed: 12 } });
    expect(state().recent).toEqual([file(11), file(12)]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a cancel request takes what was gathered first; reset and a new start never bring back older payloads', async () => {
    tt.defer('start_transfer');
    void state().start(args);
    tt.emit('transfer-progress', progress({ completed: 3, lastFinished: file(3) }));
    tt.answer('cancel_transfer', null);
    const cancelling = state().cancel();
    expect(state().engine).toMatchObject({ completed: 3 });
    await cancelling;

    tt.emit('transfer-progress', progress({ completed: 4, lastFinished: file(4) }));
    state().reset();
    vi.advanceTimersByTime(PROGRESS_APPLY_MS);
    expect(state()).toMatchObject({ engine: null, recent: [] });

    tt.emit('transfer-progress', progress({ completed: 5, lastFinished: file(5) }));
    tt.defer('start_transfer');
    void state().start(args);
    vi.advanceTimersByTime(PROGRESS_APPLY_MS);
    expect(state()).toMatchObject({ engine: null, recent: [], bytesPerSecond: null });
  });

  it('where drawing is dear, updates come as seldom as keeps drawing to its share of the time', () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout', 'performance'] });
    // Each update takes 60 ms to draw; drawing may take a tenth of the time.
    const drawn: number[] = [];
    setProgressDrawing((start, done) => {
      drawn.push(start);
      done(60);
    }, 0.1);
    for (let n = 1; n <= 30; n++) {
      tt.emit('transfer-progress', progress({ completed: n }));
      vi.advanceTimersByTime(50);
    }
    vi.advanceTimersByTime(1000);
    // 1.5 s of payloads every 50 ms: the first update after the least
    // interval, then one every 600 ms until none wait, the last with the
    // last counts.
    expect(drawn.map((t) => t - drawn[0]!)).toEqual([0, 600, 1200, 1800]);
    expect(state().engine).toMatchObject({ completed: 30 });
  });

  it('however dear drawing is, the latest counts show at least once a second', () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout', 'performance'] });
    const drawn: number[] = [];
    setProgressDrawing((start, done) => {
      drawn.push(start);
      done(5000);
    }, 0.1);
    for (let n = 1; n <= 60; n++) {
      tt.emit('transfer-progress', progress({ completed: n }));
      vi.advanceTimersByTime(50);
    }
    expect(drawn.map((t) => t - drawn[0]!)).toEqual([0, PROGRESS_APPLY_MAX_MS, 2 * PROGRESS_APPLY_MAX_MS]);
  });

  it('where drawing is cheap, the least interval holds', () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout', 'performance'] });
    let updates = 0;
    setProgressDrawing((_, done) => {
      updates += 1;
      done(2);
    });
    for (let n = 1; n <= 20; n++) {
      tt.emit('transfer-progress', progress({ completed: n }));
      vi.advanceTimersByTime(50);
    }
    expect(updates).toBe(10);
  });

  it('the interval can be set', () => {
    setProgressApplyInterval(250);
    tt.emit('transfer-progress', progress({ completed: 1 }));
    vi.advanceTimersByTime(249);
    expect(state().engine).toBeNull();
    vi.advanceTimersByTime(1);
    expect(state().engine).toMatchObject({ completed: 1 });
  });
});
