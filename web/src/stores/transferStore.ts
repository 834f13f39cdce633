// The one transfer the page runs at a time: its arguments, the latest
// progress, the last files finished, a smoothed speed and the outcome.

import { create } from 'zustand';
import * as BackendApi from '../bridge/BackendApi';
import type {
  DownloadProgress,
  FinishedFile,
  ScanProgress,
  StartTransferArgs,
  TaskbarProgressStatus,
  TransferProgress,
  TransferResult,
} from '../bridge/types';
import { errorText } from '../bridge/transport';
import { deviceSourceOfId, trackEvent } from '../usage/usageEvents';
import { classifyTransferError } from './classify';

export const RECENT_LIMIT = 6;
/** Weight of the newest whole-transfer rate in the shown speed. */
export const SPEED_SMOOTHING = 0.2;
/** The shortest elapsed time a rate is divided by, in seconds. */
export const MIN_ELAPSED_SECS = 0.001;
/**
 * How long "transfer-progress" payloads are gathered before the store takes
 * them in one update. The back-end sends one after every finished file, a
 * hundred a second and more from a fast card; drawing the progress screen for
 * each of them keeps the web view too busy to answer the user's clicks.
 */
export const PROGRESS_APPLY_MS = 100;
/**
 * The share of the page's time that drawing the progress may take. Where
 * drawing is dear (a web view without a GPU draws the screen in tens of
 * milliseconds), an update whose drawing took d ms is followed by the next
 * d / share later at the earliest, so the page stays free for the user.
 */
export const PROGRESS_DRAW_SHARE = 0.08;
/** However dear drawing is, the screen shows the latest counts at least this often. */
export const PROGRESS_APPLY_MAX_MS = 1000;

/** Calls `done` with how long the update applied at `start` (page clock, ms) took to draw, if it can tell. */
export type DrawProbe = (start: number, done: (ms: number) => void) => void;

export interface TransferState {
  /** The latest aggregate progress payload. */
  engine: TransferProgress | null;
  /** The latest single-file download payload (one that carries `remotePath`). */
  asset: DownloadProgress | null;
  /** The last files finished, oldest first, at most six. */
  recent: FinishedFile[];
  /** The answer of `start_transfer` when it succeeded. */
  result: TransferResult | null;
  /** The transfer ended as a cancellation. */
  cancelled: boolean;
  /** The destination folder the transfer was started with. */
  destination: string | null;
  /** A `start_transfer` call is outstanding. */
  running: boolean;
  /** Page clock (ms since 1970) at the start and at the answer. */
  startedAt: number | null;
  finishedAt: number | null;
  /** Smoothed speed in bytes per second. */
  bytesPerSecond: number | null;
  /** Error text of a failed transfer or of a failed cancel request. */
  lastError: string | null;
  /** The latest "scan-progress" payload. */
  scanProgress: ScanProgress | null;
  /** Starts a transfer; resolves when it has ended (the state tells how). Never rejects. */
  start(args: StartTransferArgs): Promise<void>;
  /** Asks the back-end to stop the running transfer; resolves once answered. Never rejects. */
  cancel(): Promise<void>;
  /** Back to idle; `scanProgress` stays. */
  reset(): void;
  /** Follows "transfer-progress" for the life of the page. */
  subscribe(): Promise<BackendApi.Unsubscribe>;
  /** Follows "scan-progress"; each payload replaces `scanProgress`. */
  subscribeScan(): Promise<BackendApi.Unsubscribe>;
}

export const initialTransferState = {
  engine: null,
  asset: null,
  recent: [] as FinishedFile[],
  result: null,
  cancelled: false,
  destination: null,
  running: false,
  startedAt: null,
  finishedAt: null,
  bytesPerSecond: null,
  lastError: null,
  scanProgress: null,
} satisfies Partial<TransferState>;

// Set by cancel, cleared by start; read only when start_transfer fails, so it
// is no part of the state and notifies nobody.
let cancelRequested = false;
// Each start takes the next number; an answer to any but the latest start is
// dropped, so an older transfer that the newer one stopped cannot end the
// newer one's display or lift the close guard while it runs.
let generation = 0;

// Payloads waiting for the next update, each with the page clock of its
// arrival, so that the speed comes out as if each had been taken at once.
interface Arrival {
  payload: unknown;
  at: number;
}
let gathered: Arrival[] = [];
let applyTimer: ReturnType<typeof setTimeout> | null = null;
let applyEveryMs = PROGRESS_APPLY_MS;
let drawShare = PROGRESS_DRAW_SHARE;
// The page clock (performance.now) before which the next update waits.
let nextApplyAt = 0;

// The store's update renders in a microtask; the web view then styles, lays
// out and paints in its next frame, before a task queued from that frame's
// callback runs. The wait for the frame itself is not counted.
const measureDrawing: DrawProbe = (start, done) => {
  if (typeof requestAnimationFrame !== 'function') return;
  let rendered = 0;
  queueMicrotask(() => (rendered = performance.now() - start));
  requestAnimationFrame(() => {
    const frame = performance.now();
    setTimeout(() => done(rendered + performance.now() - frame), 0);
  });
};
let drawProbe: DrawProbe = measureDrawing;

export const useTransferStore = create<TransferState>()((set, get) => ({
  ...initialTransferState,

  async start(args) {
    // What arrived before this start belongs to the state the start replaces.
    applyGatheredProgress();
    cancelRequested = false;
    const own = ++generation;
    const startedAt = Date.now();
    set({
      engine: null,
      asset: null,
      result: null,
      finishedAt: null,
      bytesPerSecond: null,
      lastError: null,
      scanProgress: null,
      recent: [],
      cancelled: false,
      destination: args.destinationRoot,
      running: true,
      startedAt,
    });
    const source = deviceSourceOfId(args.udid);
    trackEvent('transfer_started', { source });

    let result: TransferResult;
    try {
      result = await BackendApi.startTransfer(args);
    } catch (err) {
      if (own !== generation) return;
      // The summary takes over at once: it must find the counts of the
      // last payload in place, not a tenth of a second later.
      applyGatheredProgress();
      const text = errorText(err);
      const cancelled = cancelRequested || /cancel/i.test(text);
      set({ cancelled, lastError: cancelled ? null : text, running: false, finishedAt: Date.now() });
      if (!cancelled) trackEvent('transfer_failed', { source, reason: classifyTransferError(text) });
      return;
    }
    if (own !== generation) return;
    applyGatheredProgress();
    const finishedAt = Date.now();
    set({ result, running: false, finishedAt });
    trackEvent('transfer_completed', {
      source,
      files: result.completed,
      skipped: result.skipped,
      failed: result.failed?.length ?? 0,
      megabytes: Math.round((result.bytesTransferred ?? 0) / 1_000_000),
      seconds: Math.round((finishedAt - startedAt) / 1000),
    });
  },

  async cancel() {
    applyGatheredProgress();
    cancelRequested = true;
    try {
      await BackendApi.cancelTransfer();
    } catch (err) {
      set({ lastError: errorText(err) });
    }
  },

  reset() {
    applyGatheredProgress();
    set({ ...initialTransferState, recent: [], scanProgress: get().scanProgress });
  },

  subscribe() {
    return BackendApi.onTransferProgress((payload) => gatherProgress(payload));
  },

  subscribeScan() {
    return BackendApi.onScanProgress((payload) => set({ scanProgress: payload }));
  },
}));

function gatherProgress(payload: unknown): void {
  gathered.push({ payload, at: Date.now() });
  applyTimer ??= setTimeout(
    applyGatheredProgress,
    Math.min(PROGRESS_APPLY_MAX_MS, Math.max(applyEveryMs, nextApplyAt - performance.now())),
  );
}

/**
 * Takes every gathered "transfer-progress" payload into the store in one
 * update, in arrival order, as if each had been taken when it came: the
 * latest aggregate payload and download payload win, every finished file
 * joins `recent`, and the speed is blended once per payload.
 */
export function applyGatheredProgress(): void {
  if (applyTimer !== null) clearTimeout(applyTimer);
  applyTimer = null;
  if (gathered.length === 0) return;
  const batch = gathered;
  gathered = [];
  const { startedAt, bytesPerSecond, recent } = useTransferStore.getState();
  const changes: Partial<TransferState> = {};
  let speed = bytesPerSecond;
  const finished: FinishedFile[] = [];
  for (const { payload, at } of batch) {
    // A payload that carries `remotePath` is one file's download.
    if (BackendApi.isDownloadProgress(payload)) {
      changes.asset = payload;
      continue;
    }
    if (typeof payload !== 'object' || payload === null) continue;
    const progress = payload as TransferProgress;
    const elapsed = Math.max(MIN_ELAPSED_SECS, (at - (startedAt ?? at)) / 1000);
    const rate = ((progress.bytesTransferred ?? 0) + (progress.bytesSkipped ?? 0)) / elapsed;
    speed = speed === null ? rate : SPEED_SMOOTHING * rate + (1 - SPEED_SMOOTHING) * speed;
    changes.engine = progress;
    changes.bytesPerSecond = speed;
    if (progress.lastFinished) finished.push(progress.lastFinished);
  }
  if (finished.length > 0) changes.recent = [...recent, ...finished].slice(-RECENT_LIMIT);
  if (Object.keys(changes).length === 0) return;
  const start = performance.now();
  useTransferStore.setState(changes);
  drawProbe(start, (ms) => {
    nextApplyAt = Math.max(nextApplyAt, start + ms / drawShare);
  });
}

/** How long payloads are gathered at the least; for tests and measurements. */
export function setProgressApplyInterval(ms: number): void {
  applyEveryMs = ms;
}

/** How the cost of drawing an update is found, and the share of the time drawing may take; for tests and measurements. */
export function setProgressDrawing(probe: DrawProbe, share = PROGRESS_DRAW_SHARE): void {
  drawProbe = probe;
  drawShare = share;
}

BackendApi.setTransferRunningProbe(() => useTransferStore.getState().running);

/** The taskbar's progress of the page's window: rounded, clamped to 0..100. The shell may refuse it (a console line only). */
export function setTaskbarProgress(percentage: number, status: TaskbarProgressStatus = 'normal'): Promise<void> {
  const value = Number.isFinite(percentage) ? Math.min(100, Math.max(0, Math.round(percentage))) : 0;
  return BackendApi.setTaskbarProgress(status, value);
}

export function clearTaskbarProgress(): Promise<void> {
  return BackendApi.setTaskbarProgress('none', 0);
}

/** Clears the cancel flag and forgets earlier starts; for tests that start from a fresh page. */
export function resetTransferStoreForTests(): void {
  if (applyTimer !== null) clearTimeout(applyTimer);
  applyTimer = null;
  gathered = [];
  applyEveryMs = PROGRESS_APPLY_MS;
  nextApplyAt = 0;
  // Tests tell the cost of drawing themselves, where they need it.
  drawProbe = () => {};
  drawShare = PROGRESS_DRAW_SHARE;
  cancelRequested = false;
  generation += 1;
  useTransferStore.setState({ ...initialTransferState, recent: [] });
}
