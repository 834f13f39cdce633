import { useId, useState } from 'react';
import type { FailedFile } from '../../bridge/types';
import { Button } from '../../components/Button';
import { CanvasHead } from '../../components/CanvasHead';
import { Card } from '../../components/Card';
import { Icons } from '../../components/Icons';
import { formatBytes, formatDuration } from '../../stores/format';
import { formatCount, useT } from '../../texts/i18n';
import { DoneBadge, SettingsButton, useStepEyebrow } from './parts';
import type { Summary } from './summary';
import { tooltip } from '../../components/Tooltip';

export interface SuccessLayoutProps {
  summary: Summary;
  failedFiles: readonly FailedFile[];
  deleteFailureCount: number;
  destination: string | null;
  /** The listed device the transfer came from, if still listed. */
  deviceName: string | null;
  /** Every photo and video under the destination; null until answered. */
  mediaTotal: number | null;
  /** The error text of the last failed "Open in Explorer". */
  openError: string | null;
  onOpenDestination: () => void;
  onTransferMore: () => void;
}

export function SuccessLayout(props: SuccessLayoutProps) {
  const { summary, destination } = props;
  const t = useT();
  const eyebrow = `${useStepEyebrow()} · ${t('flow.step.complete')}`;
  // Anything failed (a file, or a folder the device would not list) is still
  // on the device only: the screen must not read as a finished job then.
  const partial = summary.failedCount > 0;
  // The sentence is the same English in every language, read left to right
  // also in a right-to-left page (its full stop stays at its end). It says
  // that everything came across, so it is not said when anything failed: the
  // failed items are still on the device only.
  const sub =
    props.deviceName !== null && !partial ? (
      <span dir="ltr">
        Everything new from <b>{props.deviceName}</b> is now on your PC.
      </span>
    ) : undefined;

  return (
    <>
      <CanvasHead eyebrow={eyebrow} title={partial ? t('done.partial.title') : t('done.success.title')} sub={sub}>
        <SettingsButton />
      </CanvasHead>
      <div className="canvas-body">
        <div className="done-hero">
          <DoneBadge kind={partial ? 'partial' : 'check'} />
          <h2 className="done-title">
            {summary.upToDate
              ? t('done.upToDate.title')
              : partial
                ? t('done.partial.heading', { count: formatCount(summary.failedCount) })
                : 'All done'}
          </h2>
          <p className="done-sub">
            {summary.upToDate ? (
              t('done.upToDate.sub')
            ) : (
              <span dir="ltr">
                <b>{formatBytes(summary.moved)}</b> transferred in <b>{formatDuration(summary.duration)}</b>
                {summary.averageSpeed > 0 && (
                  <>
                    {' '}
                    · avg <b>{formatBytes(summary.averageSpeed)}/s</b>
                  </>
                )}
              </span>
            )}
          </p>

          <div className="result-grid">
            <ResultCard kind="info" value={props.mediaTotal === null ? '—' : formatCount(props.mediaTotal)} label={t('progress.total')} />
            <ResultCard kind="success" value={formatCount(summary.copied)} label={t('progress.verified')} />
            <ResultCard kind="muted" value={formatCount(summary.skipped)} label={t('progress.skipped')} />
            <ResultCard kind="danger" value={formatCount(summary.failedCount)} label={t('progress.failed')} />
          </div>

          <div className="done-footer">
            {destination && (
              <div className="path-line" {...tooltip(destination)} data-testid="destination-line">
                <Icons.FolderOpen size={14} />
                <span className="path-text" dir="ltr">
                  {destination}
                </span>
              </div>
            )}
            <div className="done-actions">
              <Button variant="secondary" size="large" disabled={!destination} onClick={props.onOpenDestination}>
                <Icons.ExternalLink size={16} />
                {t('done.openExplorer')}
              </Button>
              <Button size="large" onClick={props.onTransferMore}>
                {t('done.transferMore')}
                <Icons.ArrowRight size={16} />
              </Button>
            </div>
          </div>

          {props.openError !== null && (
            <Card padding="default" className="done-open-error" role="alert">
              {t('done.openExplorer.error', { message: props.openError })}
            </Card>
          )}

          {props.failedFiles.length > 0 && <FailedItems files={props.failedFiles} />}

          {props.deleteFailureCount > 0 && (
            <Card padding="default" className="done-delete-notice">
              <div className="ttl">
                {t('done.deleteFailures.title', { count: formatCount(props.deleteFailureCount) })}
              </div>
              <div className="sub">{t('done.deleteFailures.body')}</div>
            </Card>
          )}
        </div>
      </div>
    </>
  );
}

function ResultCard({ kind, value, label }: { kind: 'info' | 'success' | 'muted' | 'danger'; value: string; label: string }) {
  return (
    <div className={`result-card ${kind}`} data-testid={`result-${kind}`}>
      <span className="accent-bar" aria-hidden="true" />
      <div className="v">{value}</div>
      <div className="l">{label}</div>
    </div>
  );
}

/** The failed files, behind a header that opens and closes the list; closed at first. */
function FailedItems({ files }: { files: readonly FailedFile[] }) {
  const t = useT();
  const listId = useId();
  const [open, setOpen] = useState(false);
  return (
    <Card className="done-failed">
      <button type="button" className="done-failed-head" aria-expanded={open} aria-controls={listId} onClick={() => setOpen(!open)}>
        <span>{t('done.failedItems.count', { count: formatCount(files.length) })}</span>
        <span className="done-failed-mark" aria-hidden="true">
          {open ? '▾' : '▸'}
        </span>
      </button>
      <p className="done-failed-note">{t('done.failedItems.stillOnDevice')}</p>
      {open && (
        <ul id={listId} className="done-failed-list">
          {files.map((f, i) => (
            <li key={`${i}:${f.assetId}`}>
              <span className="done-failed-path">{f.filename}</span> — {f.error}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
