import { CanvasHead } from '../components/CanvasHead';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { IconButton } from '../components/IconButton';
import { Icons } from '../components/Icons';
import { useNavigationStore } from '../stores/navigationStore';
import { useT } from '../texts/i18n';
import { AppearanceGroup } from './settings/AppearanceGroup';
import { DataGroup } from './settings/DataGroup';
import { SettingsFooter } from './settings/SettingsFooter';
import { TransferDefaultsGroup } from './settings/TransferDefaultsGroup';
import { useSettingsData, type PendingReset } from './settings/useSettingsData';

/** The preferences, the stored device data and its resets, and the way to the privacy page, data folder and developer screen. */
export function SettingsScreen() {
  const t = useT();
  const data = useSettingsData();

  // After a reset the screens behind this one may show devices and transfers that no longer exist.
  function goBack() {
    const nav = useNavigationStore.getState();
    if (data.resetDone) nav.reset();
    else nav.back();
  }

  return (
    <>
      <CanvasHead eyebrow={t('settings.eyebrow')} title={t('settings.section.general')} sub={t('settings.head.sub')}>
        <IconButton icon={<Icons.Back />} title={t('common.back')} onClick={goBack} />
      </CanvasHead>
      <div className="canvas-body">
        <AppearanceGroup />
        <TransferDefaultsGroup />
        <DataGroup knownDevices={data.knownDevices} resetError={data.resetError} onAsk={data.ask} />
        <SettingsFooter appInfo={data.appInfo} />
      </div>
      <ResetDialog pending={data.pending} running={data.running} onClose={data.dismiss} onConfirm={() => void data.confirm()} />
    </>
  );
}

function ResetDialog({
  pending,
  running,
  onClose,
  onConfirm,
}: {
  pending: PendingReset | null;
  running: boolean;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const t = useT();
  const title =
    pending?.kind === 'device' ? t('settings.reset.confirm.device.title', { name: pending.name }) : t('settings.reset.confirm.all.title');
  const description =
    pending?.kind === 'device' ? t('settings.reset.confirm.device.body', { name: pending.name }) : t('settings.reset.confirm.all.body');
  return (
    <ConfirmDialog
      open={pending !== null}
      onClose={onClose}
      title={title}
      description={description}
      confirmLabel={running ? t('settings.reset.confirm.working') : t('settings.reset.confirm.action')}
      confirmVariant="danger"
      cancelLabel={t('common.cancel')}
      onConfirm={onConfirm}
    />
  );
}
