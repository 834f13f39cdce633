import { Card } from '../../components/Card';
import { Icons } from '../../components/Icons';
import { SegmentedControl } from '../../components/SegmentedControl';
import { Switch } from '../../components/Switch';
import type { OrganizationStyle } from '../../bridge/types';
import { usePrefsStore } from '../../stores/prefsStore';
import { useT } from '../../texts/i18n';
import { SettingsGroup, SettingsRow } from './SettingsRow';
import { tooltip } from '../../components/Tooltip';

/** The defaults of a new transfer. The destination is only shown: it is chosen on the device set-up screen. */
export function TransferDefaultsGroup() {
  const t = useT();
  const destination = usePrefsStore((s) => s.prefs.destination);
  const organizationStyle = usePrefsStore((s) => s.prefs.organizationStyle);
  const convertHeic = usePrefsStore((s) => s.prefs.convertHeic);
  const smartCopy = usePrefsStore((s) => s.prefs.smartCopy);
  const setPref = usePrefsStore((s) => s.set);

  const styles: { value: OrganizationStyle; label: string }[] = [
    { value: 'dateFolders', label: t('configure.organization.byDate') },
    { value: 'flat', label: t('configure.organization.flat') },
  ];

  return (
    <SettingsGroup title={t('settings.section.transferDefaults')}>
      <Card>
        <SettingsRow
          icon={<Icons.Folder size={16} />}
          title={t('settings.defaultDestination')}
          sub={t('settings.defaultDestination.sub')}
        >
          <span
            className="block max-w-[280px] truncate font-mono text-[12px] text-[var(--fg-muted)]"
            {...tooltip(destination)}
            dir={destination === '' ? undefined : 'ltr'}
            data-testid="settings-destination"
          >
            {destination === '' ? t('settings.destination.none') : destination}
          </span>
        </SettingsRow>
        <SettingsRow icon={<Icons.Layers size={16} />} title={t('settings.organization')} sub={t('settings.organization.sub')}>
          <SegmentedControl
            value={organizationStyle}
            options={styles}
            ariaLabel={t('settings.organization')}
            onChange={(value) => void setPref('organizationStyle', value)}
          />
        </SettingsRow>
        <SettingsRow
          icon={<Icons.Convert size={16} />}
          title={t('configure.options.convertHeic')}
          sub={t('settings.convertHeic.sub')}
        >
          <Switch
            checked={convertHeic}
            label={t('configure.options.convertHeic')}
            onChange={(on) => void setPref('convertHeic', on)}
          />
        </SettingsRow>
        <SettingsRow icon={<Icons.Skip size={16} />} title={t('configure.options.smartCopy')} sub={t('settings.smartCopy.sub')}>
          <Switch checked={smartCopy} label={t('configure.options.smartCopy')} onChange={(on) => void setPref('smartCopy', on)} />
        </SettingsRow>
      </Card>
    </SettingsGroup>
  );
}
