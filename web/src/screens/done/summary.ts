// What the summary shows, derived from the transfer store's outcome.

import { classifyTransferError, type TransferErrorClass } from '../../stores/classify';
import type { TransferState } from '../../stores/transferStore';
import { formatCount, t } from '../../texts/i18n';

export type SummaryInputs = Pick<
  TransferState,
  'result' | 'lastError' | 'cancelled' | 'destination' | 'startedAt' | 'finishedAt' | 'engine'
>;

export type SummaryLayout = 'cancelled' | 'failed' | 'success';

export interface Summary {
  layout: SummaryLayout;
  /** No result, and an error text (possibly empty). */
  failed: boolean;
  errorClass: TransferErrorClass;
  /** Seconds from the start to the answer; null without both times. */
  duration: number | null;
  copied: number;
  skipped: number;
  failedCount: number;
  moved: number;
  /** Bytes per second over the whole transfer; 0 without a measurable duration. */
  averageSpeed: number;
  /** A result in which nothing was copied and nothing failed. */
  upToDate: boolean;
  /** Files copied or skipped before a cancellation, as far as the page knows. */
  doneSoFar: number;
}

export function summarize(s: SummaryInputs): Summary {
  const failed = s.result === null && s.lastError !== null;
  const duration = s.startedAt !== null && s.finishedAt !== null ? (s.finishedAt - s.startedAt) / 1000 : null;
  const copied = num(s.result?.completed);
  const skipped = num(s.result?.skipped);
  const failedCount = Array.isArray(s.result?.failed) ? s.result.failed.length : 0;
  const moved = num(s.result?.bytesTransferred);
  const counted = s.engine ?? s.result;
  return {
    layout: s.cancelled ? 'cancelled' : failed ? 'failed' : 'success',
    failed,
    errorClass: failed ? classifyTransferError(s.lastError) : 'generic',
    duration,
    copied,
    skipped,
    failedCount,
    moved,
    averageSpeed: duration !== null && duration > 0 ? moved / duration : 0,
    upToDate: s.result !== null && !failed && copied === 0 && failedCount === 0,
    doneSoFar: counted ? num(counted.completed) + num(counted.skipped) : 0,
  };
}

export interface NotificationText {
  title: string;
  body: string;
}

/**
 * The system notification for an outcome, or null when it has none to tell
 * (a cancellation, or no outcome yet).
 */
export function notificationFor(s: SummaryInputs): NotificationText | null {
  if (s.cancelled) return null;
  const summary = summarize(s);
  if (summary.failed) return { title: t('done.notify.title.failure'), body: s.lastError ?? '' };
  if (s.result === null) return null;
  const body =
    summary.failedCount > 0
      ? t('done.notify.body.mixed', { verified: formatCount(summary.copied), failed: formatCount(summary.failedCount) })
      : t('done.notify.body.success', { count: formatCount(summary.copied) });
  // Items left on the device are not a complete transfer, whatever else came across.
  const title = summary.failedCount > 0 ? t('done.notify.title.partial') : t('done.notify.title.success');
  return { title, body };
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
