import { Card } from '../../components/Card';
import { Icons } from '../../components/Icons';
import { SegmentedControl } from '../../components/SegmentedControl';
import { SelectField } from '../../components/SelectField';
import { Switch } from '../../components/Switch';
import type { ThemePreference } from '../../bridge/types';
import { usePrefsStore } from '../../stores/prefsStore';
import { SUPPORTED_LANGUAGES, useT } from '../../texts/i18n';
import { SettingsGroup, SettingsRow } from './SettingsRow';

/** Theme, language and reduce motion. Each choice only sets the preference; the page shell applies it. */
export function AppearanceGroup() {
  const t = useT();
  const theme = usePrefsStore((s) => s.prefs.theme);
  const language = usePrefsStore((s) => s.prefs.language);
  const reduceMotion = usePrefsStore((s) => s.prefs.reduceMotion);
  const setPref = usePrefsStore((s) => s.set);

  const themes: { value: ThemePreference; label: string }[] = [
    { value: 'light', label: t('settings.theme.light') },
    { value: 'dark', label: t('settings.theme.dark') },
    { value: 'system', label: t('settings.theme.system') },
  ];
  const languages = SUPPORTED_LANGUAGES.map((l) => ({ value: l.code, label: l.label }));

  return (
    <SettingsGroup title={t('settings.group.appearance')}>
      <Card>
        <SettingsRow
          icon={theme === 'dark' ? <Icons.Moon size={16} /> : <Icons.Sun size={16} />}
          title={t('settings.theme')}
          sub={t('settings.theme.sub')}
        >
          <SegmentedControl
            value={theme}
            options={themes}
            ariaLabel={t('settings.theme')}
            onChange={(value) => void setPref('theme', value)}
          />
        </SettingsRow>
        <SettingsRow icon={<Icons.Globe size={16} />} title={t('settings.language')} sub={t('settings.language.sub')}>
          <SelectField
            value={language}
            options={languages}
            aria-label={t('settings.language')}
            onChange={(value) => void setPref('language', value)}
          />
        </SettingsRow>
        <SettingsRow icon={<Icons.Zap size={16} />} title={t('settings.reduceMotion')} sub={t('settings.reduceMotion.sub')}>
          <Switch
            checked={reduceMotion}
            label={t('settings.reduceMotion')}
            onChange={(on) => void setPref('reduceMotion', on)}
          />
        </SettingsRow>
      </Card>
    </SettingsGroup>
  );
}
