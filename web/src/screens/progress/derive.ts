// What the progress screen draws, derived from the transfer store on every
// drawing. A missing aggregate payload counts as all zeros.

import type { TransferState } from '../../stores/transferStore';

export type ProgressInputs = Pick<
  TransferState,
  'engine' | 'asset' | 'result' | 'lastError' | 'cancelled' | 'running' | 'startedAt' | 'scanProgress'
>;

export interface ProgressView {
  /** The device is still being walked: no percentage, an indeterminate bar. */
  enumerating: boolean;
  total: number;
  /** Copied and skipped files together. */
  handled: number;
  failed: number;
  /** Bytes moved, the bytes of skipped files counted as if moved. */
  movedBytes: number;
  /** handled / total, 0 without a total. */
  fraction: number;
  /** The floored percentage shown on the screen. */
  percent: number;
  /** Seconds since the start, 0 without a start time. */
  elapsed: number;
}

export function deriveProgress(s: ProgressInputs, now: number): ProgressView {
  const e = s.engine;
  const enumerating = e
    ? e.enumerating === true
    : s.running && s.result === null && s.lastError === null && !s.cancelled;
  const total = num(e?.total);
  const handled = num(e?.completed) + num(e?.skipped);
  const fraction = total > 0 ? handled / total : 0;
  return {
    enumerating,
    total,
    handled,
    failed: num(e?.failed),
    movedBytes: num(e?.bytesTransferred) + num(e?.bytesSkipped),
    fraction,
    percent: Math.floor(fraction * 100),
    elapsed: s.startedAt === null ? 0 : Math.max(0, now - s.startedAt) / 1000,
  };
}

/** The name under the headline's title: the file in flight, else the file being downloaded. */
export function currentFileName(s: Pick<ProgressInputs, 'engine' | 'asset'>): string | null {
  const inFlight = s.engine?.inFlightFilename;
  if (inFlight) return inFlight;
  const remote = s.asset?.remotePath;
  if (typeof remote === 'string') {
    const leaf = remote.slice(remote.lastIndexOf('/') + 1);
    if (leaf) return leaf;
  }
  return null;
}

/** The transfer has an outcome, so the summary takes over. */
export function transferEnded(s: Pick<TransferState, 'running' | 'result' | 'lastError' | 'cancelled'>): boolean {
  return !s.running && (s.result !== null || s.lastError !== null || s.cancelled);
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
