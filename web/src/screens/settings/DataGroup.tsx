import type { KnownDevice } from '../../bridge/types';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { Icons } from '../../components/Icons';
import { Switch } from '../../components/Switch';
import { usePrefsStore } from '../../stores/prefsStore';
import { formatCount, useT } from '../../texts/i18n';
import type { PendingReset } from './useSettingsData';
import { SettingsGroup, SettingsRow } from './SettingsRow';

export interface DataGroupProps {
  knownDevices: readonly KnownDevice[];
  resetError: string | null;
  onAsk: (reset: PendingReset) => void;
}

/** Usage-data consent, the devices the catalogue remembers with their resets, and the full reset. */
export function DataGroup({ knownDevices, resetError, onAsk }: DataGroupProps) {
  const t = useT();
  const shareUsageData = usePrefsStore((s) => s.prefs.shareUsageData);
  const setPref = usePrefsStore((s) => s.set);

  return (
    <SettingsGroup title={t('settings.group.data')}>
      <Card>
        <SettingsRow icon={<Icons.Chart size={16} />} title={t('settings.usageData')} sub={t('settings.usageData.sub')}>
          <Switch
            checked={shareUsageData}
            label={t('settings.usageData')}
            onChange={(on) => void setPref('shareUsageData', on)}
          />
        </SettingsRow>
        {knownDevices.map((device) => (
          <SettingsRow
            key={device.id}
            icon={<Icons.Folder size={16} />}
            title={device.name}
            sub={t('settings.reset.device.sub', { count: formatCount(device.assetCount) })}
          >
            <Button
              variant="secondary"
              aria-description={device.name}
              onClick={() => onAsk({ kind: 'device', id: device.id, name: device.name })}
            >
              {t('settings.reset.action')}
            </Button>
          </SettingsRow>
        ))}
        <SettingsRow icon={<Icons.Trash size={16} />} title={t('settings.reset.all.title')} sub={t('settings.reset.all.sub')}>
          <Button variant="danger" onClick={() => onAsk({ kind: 'all' })}>
            {t('settings.reset.all.action')}
          </Button>
        </SettingsRow>
        {resetError !== null && (
          <div className="px-[18px] pb-[13px] text-[12px] text-[var(--danger)]">
            {resetError}
          </div>
        )}
      </Card>
    </SettingsGroup>
  );
}
