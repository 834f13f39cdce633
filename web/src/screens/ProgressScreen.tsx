import { useEffect, useId, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { Button } from '../components/Button';
import { CanvasHead } from '../components/CanvasHead';
import { Card } from '../components/Card';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { Icons } from '../components/Icons';
import { Pill } from '../components/Pill';
import { classNames } from '../components/classNames';
import { classifyTransferError, errorClassTexts } from '../stores/classify';
import { formatBytes, formatDuration, formatSpeed } from '../stores/format';
import { useNavigationStore } from '../stores/navigationStore';
import { usePrefsStore } from '../stores/prefsStore';
import { clearTaskbarProgress, setTaskbarProgress, useTransferStore } from '../stores/transferStore';
import { formatCount, getUiLanguage, useT } from '../texts/i18n';
import { ActivityList } from './progress/ActivityList';
import { currentFileName, deriveProgress, transferEnded } from './progress/derive';
import { useClock } from './progress/useClock';
import { tooltip } from '../components/Tooltip';


/** How often the elapsed time is redrawn. */
export const ELAPSED_TICK_MS = 1000;

/** The running transfer: what is being copied, how far it is, and a way to stop it. */
export function ProgressScreen() {
  const t = useT();
  const titleId = useId();
  const now = useClock(ELAPSED_TICK_MS);
  const s = useTransferStore(
    useShallow((st) => ({
      engine: st.engine,
      asset: st.asset,
      recent: st.recent,
      result: st.result,
      lastError: st.lastError,
      cancelled: st.cancelled,
      running: st.running,
      startedAt: st.startedAt,
      scanProgress: st.scanProgress,
      bytesPerSecond: st.bytesPerSecond,
    })),
  );
  const destinationPref = usePrefsStore((st) => st.prefs.destination);
  const [confirmOpen, setConfirmOpen] = useState(false);

  const view = deriveProgress(s, now);
  const ended = transferEnded(s);

  // Also on arrival: a transfer that ended while another screen was shown moves on at once.
  useEffect(() => {
    if (ended) useNavigationStore.getState().navigate('done');
  }, [ended]);

  useEffect(() => {
    void setTaskbarProgress(view.fraction * 100);
  }, [view.fraction]);
  useEffect(
    () => () => {
      void clearTaskbarProgress();
    },
    [],
  );

  const fileName = currentFileName(s);
  const nameLine = fileName ?? (view.enumerating ? t('progress.scanning.body') : t('progress.heading'));

  let scanningLine = t('devicePicker.scanning');
  if (view.handled > 0) scanningLine = t('progress.scanning.countUp', { n: formatCount(view.handled) });
  else if ((s.scanProgress?.total ?? 0) > 0) scanningLine = t('progress.scanning.found', { n: formatCount(s.scanProgress!.total) });

  const errorTexts = s.lastError !== null ? errorClassTexts(classifyTransferError(s.lastError), t('done.error.title')) : null;

  return (
    <>
      <CanvasHead
        eyebrow={`${t('flow.stepOf', { n: 2, total: 3 })} · ${t('flow.step.transferring')}`}
        title={destinationPref ? <span dir="ltr">{`Copying to ${destinationPref}`}</span> : t('progress.heading')}
        sub={<span dir="ltr">Keep your device unlocked and connected.</span>}
      >
        <Pill tone="accent" led>
          Live
        </Pill>
      </CanvasHead>
      <div className="canvas-body">
        <Card className="xfer-card">
          <div className="xfer-headline">
            <div className="l">
              <div className="tt" id={titleId}>
                {view.enumerating && s.engine === null ? t('progress.scanning.title') : 'Now processing'}
              </div>
              <div className="nm" {...tooltip(fileName)} data-testid="current-file">
                {nameLine}
              </div>
            </div>
            <div className="r" data-testid="progress-figure">
              {view.enumerating ? (
                <div className="xfer-scan-line">{scanningLine}</div>
              ) : (
                <>
                  <div className="pct">
                    {view.percent}
                    <span className="sign">%</span>
                  </div>
                  <div className="of">
                    <span dir="ltr">
                      {formatCount(view.handled)} of {formatCount(view.total)} items
                    </span>
                  </div>
                </>
              )}
            </div>
          </div>
          <div
            className={classNames('xfer-bar', view.enumerating && 'indeterminate')}
            role="progressbar"
            aria-labelledby={titleId}
            aria-valuemin={view.enumerating ? undefined : 0}
            aria-valuemax={view.enumerating ? undefined : 100}
            aria-valuenow={view.enumerating ? undefined : view.percent}
          >
            <div className="fill" style={view.enumerating ? undefined : { '--fill': view.percent }} />
          </div>
          <div className="xfer-meta-row">
            <Metric value={formatBytes(view.movedBytes)} label="Transferred" />
            <Metric value={formatSpeed(s.bytesPerSecond)} label="Speed" />
            <Metric value={formatDuration(view.elapsed)} label="Elapsed" />
            <Metric value={formatCount(view.handled)} label={t('progress.verified')} />
          </div>
          {s.recent.length > 0 && <ActivityList recent={s.recent} />}
        </Card>

        {view.failed > 0 && (
          <Card padding="default" className="xfer-aside">
            <Pill tone="error">
              {formatCount(view.failed)} {t('progress.failed').toLocaleLowerCase(getUiLanguage())}
            </Pill>
          </Card>
        )}

        {errorTexts && (
          <Card padding="default" className="xfer-aside xfer-error" role="alert">
            <div className="ttl">{errorTexts.title}</div>
            <div className="sub">{errorTexts.explanation}</div>
          </Card>
        )}
      </div>
      {/* Outside the scrolling body, under everything that grows while the
          transfer runs (finished rows, the failed count, an error card), so
          that none of it can move the button from under the user's pointer. */}
      <div className="xfer-actions">
        <Button variant="ghost" onClick={() => setConfirmOpen(true)}>
          <Icons.X />
          {t('progress.cancel')}
        </Button>
      </div>
      <ConfirmDialog
        open={confirmOpen}
        onClose={() => setConfirmOpen(false)}
        title={t('progress.cancelModal.title')}
        description={t('progress.cancelModal.body')}
        confirmLabel={t('progress.cancelModal.confirm')}
        confirmVariant="danger"
        cancelLabel={t('progress.cancelModal.keep')}
        onConfirm={() => {
          setConfirmOpen(false);
          void useTransferStore.getState().cancel();
        }}
      />
    </>
  );
}

function Metric({ value, label }: { value: string; label: string }) {
  return (
    <div className="m">
      <div className="v">
        <span dir="ltr">{value}</span>
      </div>
      <div className="l">{label}</div>
    </div>
  );
}
