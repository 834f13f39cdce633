import { useId, useState, type CSSProperties } from 'react';
import type { FailedFile } from '../../bridge/types';
import { Button } from '../../components/Button';
import { CanvasHead } from '../../components/CanvasHead';
import { Card } from '../../components/Card';
import { Icons } from '../../components/Icons';
import { formatBytes, formatDuration } from '../../stores/format';
import { formatCount, useT } from '../../texts/i18n';
import { DoneBadge, SettingsButton, useStepEyebrow } from './parts';
import type { Summary } from './summary';

const SPACED: CSSProperties = { marginTop: 12, width: '100%' };
const OPEN_ERROR: CSSProperties = { ...SPACED, borderColor: 'var(--danger)', color: 'var(--danger)', fontSize: 13 };
const DELETE_NOTICE: CSSProperties = { ...SPACED, borderColor: 'var(--warn)', background: 'var(--warn-soft)', fontSize: 13 };
const FAILED_HEADER: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
  gap: 12,
  width: '100%',
  padding: '14px 18px',
  font: 'inherit',
  fontSize: 13.5,
  fontWeight: 600,
  color: 'var(--fg-strong)',
  background: 'none',
  border: 0,
  cursor: 'pointer',
  textAlign: 'start',
};
const FAILED_LIST: CSSProperties = {
  margin: 0,
  padding: '0 18px 14px',
  fontFamily: 'var(--font-mono)',
  fontSize: 12,
  color: 'var(--fg-muted)',
  overflowWrap: 'anywhere',
};
const PATH_TEXT: CSSProperties = { minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };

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
  // The sentence is the same English in every language.
  const sub =
    props.deviceName !== null ? (
      <>
        Everything new from <b>{props.deviceName}</b> is now on your PC.
      </>
    ) : undefined;

  return (
    <>
      <CanvasHead eyebrow={eyebrow} title={t('done.success.title')} sub={sub}>
        <SettingsButton />
      </CanvasHead>
      <div className="canvas-body">
        <div className="done-hero">
          <DoneBadge kind="check" />
          <h2 className="done-title">{summary.upToDate ? t('done.upToDate.title') : 'All done'}</h2>
          <p className="done-sub">
            {summary.upToDate ? (
              t('done.upToDate.sub')
            ) : (
              <>
                <b>{formatBytes(summary.moved)}</b> transferred in <b>{formatDuration(summary.duration)}</b>
                {summary.averageSpeed > 0 && (
                  <>
                    {' '}
                    · avg <b>{formatBytes(summary.averageSpeed)}/s</b>
                  </>
                )}
              </>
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
              <div className="path-line" title={destination} data-testid="destination-line">
                <Icons.FolderOpen size={14} />
                <span style={PATH_TEXT}>{destination}</span>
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
            <Card padding="default" style={OPEN_ERROR} role="alert">
              {t('done.openExplorer.error', { message: props.openError })}
            </Card>
          )}

          {props.failedFiles.length > 0 && <FailedItems files={props.failedFiles} />}

          {props.deleteFailureCount > 0 && (
            <Card padding="default" style={DELETE_NOTICE}>
              <div style={{ fontWeight: 600, color: 'var(--fg-strong)' }}>
                {t('done.deleteFailures.title', { count: props.deleteFailureCount })}
              </div>
              <div style={{ marginTop: 4, color: 'var(--fg-muted)' }}>{t('done.deleteFailures.body')}</div>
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
    <Card style={{ ...SPACED, textAlign: 'start' }}>
      <button type="button" style={FAILED_HEADER} aria-expanded={open} aria-controls={listId} onClick={() => setOpen(!open)}>
        <span>{t('done.failedItems.count', { count: files.length })}</span>
        <span aria-hidden="true">{open ? '▾' : '▸'}</span>
      </button>
      {open && (
        <ul id={listId} style={FAILED_LIST}>
          {files.map((f, i) => (
            <li key={`${i}:${f.assetId}`} style={{ padding: '3px 0' }}>
              {f.filename} — {f.error}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
