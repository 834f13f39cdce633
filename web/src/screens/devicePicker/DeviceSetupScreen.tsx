import { useEffect, useLayoutEffect, useState } from 'react';
import * as BackendApi from '../../bridge/BackendApi';
import type { DeviceInfo, StartTransferArgs } from '../../bridge/types';
import { errorText } from '../../bridge/transport';
import { Button } from '../../components/Button';
import { CanvasHead } from '../../components/CanvasHead';
import { Card } from '../../components/Card';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Icons } from '../../components/Icons';
import { OptionRow } from '../../components/OptionRow';
import { RadioCard } from '../../components/RadioCard';
import { SectionLabel } from '../../components/SectionLabel';
import { deviceSourceLabel, selectedDevice, useDeviceStore } from '../../stores/deviceStore';
import { useNavigationStore } from '../../stores/navigationStore';
import { usePrefsStore } from '../../stores/prefsStore';
import { useTransferStore } from '../../stores/transferStore';
import { useT } from '../../texts/i18n';
import { SettingsButton } from './ConnectScreen';
import { CopiedHereLine, DeviceCard, DeviceChoiceCard, deviceReady } from './DeviceCards';
import { PathCrumbs } from './PathCrumbs';

/** The text key that says why Start is not allowed, or null when it is; the lock is named before trust. */
export function blockingReason(device: DeviceInfo | null, destination: string): string | null {
  if (device?.isLocked) return 'setup.hint.locked';
  if (device?.requiresUserTrust) return 'setup.start.blocked.untrusted';
  if (device && destination === '') return 'configure.start.blocked.noDestination';
  if (!device) return 'configure.start.blocked.disconnected';
  return null;
}

interface CopiedAnswer {
  udid: string;
  destination: string;
  count: number;
}

/**
 * How many of the device's files are already in the destination. An answer
 * counts only for the device and destination it was asked for: one that comes
 * back after either changed, or after the screen went away, is dropped.
 */
function useCopiedCount(udid: string | null, destination: string): number {
  const [answer, setAnswer] = useState<CopiedAnswer | null>(null);
  useEffect(() => {
    if (udid === null || destination === '') return;
    let current = true;
    BackendApi.copiedCount(udid, destination).then(
      (n) => {
        if (current) setAnswer({ udid, destination, count: typeof n === 'number' && Number.isFinite(n) ? n : 0 });
      },
      () => {
        if (current) setAnswer({ udid, destination, count: 0 });
      },
    );
    return () => {
      current = false;
    };
  }, [udid, destination]);
  if (udid === null || destination === '' || answer === null) return 0;
  return answer.udid === udid && answer.destination === destination ? answer.count : 0;
}

/** At least one device is connected: pick it, choose the destination and the options, start. */
export function DeviceSetupScreen() {
  const t = useT();
  const devices = useDeviceStore((s) => s.devices) ?? [];
  const device = useDeviceStore(selectedDevice);
  const select = useDeviceStore((s) => s.select);
  const navigate = useNavigationStore((s) => s.navigate);
  const prefs = usePrefsStore((s) => s.prefs);
  const prefsAnswered = usePrefsStore((s) => s.hydrated);
  const setPref = usePrefsStore((s) => s.set);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);

  // Whenever nothing present is selected, the first device is.
  const firstId = devices[0]?.id;
  useLayoutEffect(() => {
    if (device === null && firstId !== undefined) select(firstId);
  }, [device, firstId, select]);

  const destination = prefs.destination;
  // Until the preferences have answered, an empty destination is one not
  // known yet: nothing may say that none is chosen, and nothing may start.
  const destinationUnknown = !prefsAnswered && destination === '';
  const copiedCount = useCopiedCount(device?.id ?? null, destination);
  const blocked = blockingReason(device, destination);
  const reason = destinationUnknown && blocked === 'configure.start.blocked.noDestination' ? null : blocked;
  const canStart = blocked === null;
  const multi = devices.length > 1;

  function start() {
    if (!device || !canStart) return;
    const args: StartTransferArgs = {
      udid: device.id,
      destinationRoot: prefs.destination,
      destinationStyle: prefs.organizationStyle,
      convertHeicToJpeg: prefs.convertHeic,
      deleteSourceAfterTransfer: prefs.deleteAfterTransfer,
    };
    navigate('progress');
    void useTransferStore.getState().start(args);
  }

  async function chooseDestination() {
    const chosen = await BackendApi.openFolderDialog();
    if (chosen !== null) await setPref('destination', chosen);
  }

  async function openDestination() {
    setOpenError(null);
    try {
      await BackendApi.openFolder(destination);
    } catch (err) {
      setOpenError(errorText(err));
    }
  }

  function switchDelete(on: boolean) {
    if (on) setConfirmDelete(true);
    else void setPref('deleteAfterTransfer', false);
  }

  const title = multi
    ? t('setup.title.devices')
    : device
      ? t('setup.title.detected', { source: deviceSourceLabel(device.source) })
      : t('common.iphone');

  return (
    <>
      <CanvasHead
        eyebrow={`${t('flow.stepOf', { n: 1, total: 3 })} · ${t('flow.step.connected')}`}
        title={title}
        sub={multi ? t('setup.sub.multi') : t('setup.sub.single')}
      >
        <SettingsButton />
      </CanvasHead>
      <div className="canvas-body setup-body">
        {multi ? (
          <>
            <SectionLabel>{t('common.iphone')}</SectionLabel>
            <div className="device-choices" role="radiogroup" aria-label={t('common.iphone')}>
              {devices.map((d) => (
                <DeviceChoiceCard key={d.id} device={d} active={d.id === device?.id} onSelect={() => select(d.id)} />
              ))}
            </div>
            <CopiedHereLine count={copiedCount} />
          </>
        ) : (
          device && <DeviceCard device={device} copiedCount={copiedCount} />
        )}

        {device && !deviceReady(device) && (
          <Card padding="default" className="picker-card picker-card-warn setup-hint" data-testid="setup-hint">
            <Icons.AlertTriangle />
            <span>{t(device.isLocked ? 'setup.hint.locked' : 'setup.hint.untrusted')}</span>
          </Card>
        )}

        <div className="setup-start">
          <Button variant="hero" size="xl" block disabled={!canStart} onClick={start}>
            <span className="label">
              <span className="main">{t('configure.start.label')}</span>
            </span>
          </Button>
          {reason !== null && (
            <p className="blocking-reason" data-testid="blocking-reason">
              {t(reason)}
            </p>
          )}
        </div>

        <SectionLabel>{t('configure.section.destination')}</SectionLabel>
        <Card className="dest-row">
          {destination === '' ? (
            <div className="path path-empty" aria-busy={destinationUnknown || undefined}>
              {!destinationUnknown && <em>{t('configure.destination.empty')}</em>}
            </div>
          ) : (
            <PathCrumbs path={destination} />
          )}
          <Button variant="secondary" onClick={() => void chooseDestination()}>
            {`${t('configure.destination.change')}…`}
          </Button>
          <Button variant="ghost" disabled={destination === ''} onClick={() => void openDestination()}>
            <Icons.ExternalLink size={14} />
            {t('done.openExplorer')}
          </Button>
        </Card>

        <SectionLabel>{t('configure.section.organization')}</SectionLabel>
        <div role="radiogroup" aria-label={t('configure.section.organization')}>
          <RadioCard
            selected={prefs.organizationStyle === 'dateFolders'}
            onSelect={() => void setPref('organizationStyle', 'dateFolders')}
            title={t('configure.organization.byDate')}
            desc={t('configure.organization.byDate.desc')}
            trailing={<Icons.Calendar size={20} />}
          />
          <RadioCard
            selected={prefs.organizationStyle === 'flat'}
            onSelect={() => void setPref('organizationStyle', 'flat')}
            title={t('configure.organization.flat')}
            desc={t('configure.organization.flat.desc')}
            trailing={<Icons.Layers size={20} />}
          />
        </div>

        <SectionLabel>{t('configure.section.options')}</SectionLabel>
        <Card className="options-list">
          <OptionRow
            icon={<Icons.Convert size={14} />}
            title={t('configure.options.convertHeic')}
            desc={t('configure.options.convertHeic.desc')}
            on={prefs.convertHeic}
            onChange={(on) => void setPref('convertHeic', on)}
          />
          <OptionRow
            icon={<Icons.Skip size={14} />}
            title={t('configure.options.smartCopy')}
            desc={t('configure.options.smartCopy.desc')}
            on={prefs.smartCopy}
            onChange={(on) => void setPref('smartCopy', on)}
          />
          <OptionRow
            icon={<Icons.Trash size={14} />}
            title={t('configure.options.deleteAfter')}
            desc={t('configure.options.deleteAfter.desc')}
            on={prefs.deleteAfterTransfer}
            onChange={switchDelete}
            danger
          />
        </Card>

        {openError !== null && (
          <Card padding="default" className="picker-card picker-card-error" data-testid="open-error">
            {t('done.openExplorer.error', { message: openError })}
          </Card>
        )}
      </div>

      <ConfirmDialog
        open={confirmDelete}
        onClose={() => setConfirmDelete(false)}
        title={t('configure.deleteWarning.title')}
        description={t('configure.deleteWarning.body')}
        confirmLabel={t('configure.deleteWarning.confirm')}
        confirmVariant="danger"
        cancelLabel={t('common.cancel')}
        onConfirm={() => {
          setConfirmDelete(false);
          void setPref('deleteAfterTransfer', true);
        }}
      />
    </>
  );
}
