import { useEffect, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import * as BackendApi from '../bridge/BackendApi';
import { errorText } from '../bridge/transport';
import { selectedDevice, useDeviceStore } from '../stores/deviceStore';
import { useNavigationStore } from '../stores/navigationStore';
import { usePrefsStore } from '../stores/prefsStore';
import { useTransferStore } from '../stores/transferStore';
import { CancelledLayout } from './done/CancelledLayout';
import { FailedLayout } from './done/FailedLayout';
import { SuccessLayout } from './done/SuccessLayout';
import { notificationFor, summarize } from './done/summary';
import { useMediaCount } from './done/useMediaCount';

/** Back to the start: the transfer store forgets the outcome first. */
function backToStart(): void {
  useTransferStore.getState().reset();
  useNavigationStore.getState().navigate('devicePicker');
}

/**
 * Starts the cancelled transfer again for the device still selected, with the
 * preferences as they are now; without a device or a destination there is
 * nothing to continue, and the user starts over.
 */
function continueTransfer(): void {
  const device = selectedDevice(useDeviceStore.getState());
  const { destination } = useTransferStore.getState();
  if (device === null || !destination) {
    backToStart();
    return;
  }
  const { prefs } = usePrefsStore.getState();
  useNavigationStore.getState().navigate('progress');
  void useTransferStore.getState().start({
    udid: device.id,
    destinationRoot: destination,
    destinationStyle: prefs.organizationStyle,
    convertHeicToJpeg: prefs.convertHeic,
    deleteSourceAfterTransfer: prefs.deleteAfterTransfer,
  });
}

/** How the transfer that just ended went, and what to do next. */
export function DoneScreen() {
  const s = useTransferStore(
    useShallow((st) => ({
      result: st.result,
      lastError: st.lastError,
      cancelled: st.cancelled,
      destination: st.destination,
      startedAt: st.startedAt,
      finishedAt: st.finishedAt,
      engine: st.engine,
    })),
  );
  const device = useDeviceStore((st) => selectedDevice(st));
  const summary = summarize(s);
  const mediaTotal = useMediaCount(s.destination, !summary.failed && !s.cancelled);
  const [openError, setOpenError] = useState<string | null>(null);

  // Once per showing, the first time there is an outcome to tell, and only
  // when the window is out of sight at that moment.
  const decided = useRef(false);
  const hasOutcome = s.result !== null || summary.failed;
  useEffect(() => {
    if (decided.current || !hasOutcome) return;
    decided.current = true;
    if (!document.hidden) return;
    const note = notificationFor(useTransferStore.getState());
    if (note) void BackendApi.notifyUser(note.title, note.body);
  }, [hasOutcome]);

  async function openDestination(): Promise<void> {
    if (!s.destination) return;
    setOpenError(null);
    try {
      await BackendApi.openFolder(s.destination);
    } catch (err) {
      setOpenError(errorText(err));
    }
  }

  if (summary.layout === 'cancelled') {
    return <CancelledLayout doneSoFar={summary.doneSoFar} onContinue={continueTransfer} onDismiss={backToStart} />;
  }
  if (summary.layout === 'failed') {
    return <FailedLayout errorClass={summary.errorClass} errorText={s.lastError ?? ''} onAction={backToStart} />;
  }
  return (
    <SuccessLayout
      summary={summary}
      failedFiles={s.result?.failed ?? []}
      deleteFailureCount={s.result?.deleteFailures?.length ?? 0}
      destination={s.destination}
      deviceName={device?.name ?? null}
      mediaTotal={mediaTotal}
      openError={openError}
      onOpenDestination={() => void openDestination()}
      onTransferMore={backToStart}
    />
  );
}
