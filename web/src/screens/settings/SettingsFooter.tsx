import { useRef } from 'react';
import * as BackendApi from '../../bridge/BackendApi';
import type { AppInfo } from '../../bridge/types';
import { useNavigationStore } from '../../stores/navigationStore';
import { getUiLanguage, useT } from '../../texts/i18n';
import { privacyPolicyUrl, siteOrigin } from './privacyLink';
import { tooltip } from '../../components/Tooltip';

/** Clicks on the version line that open the developer screen. */
export const DEV_TOOLS_CLICKS = 7;

const LINK_CLASS =
  'cursor-pointer border-0 bg-transparent p-0 font-[inherit] text-[inherit] hover:text-[var(--fg)] ' +
  'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-[var(--accent)] ' +
  'disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:text-[inherit]';

/** The version line (and the hidden way to the developer screen), the privacy page and the data folder. */
export function SettingsFooter({ appInfo }: { appInfo: AppInfo | null }) {
  const t = useT();
  const navigate = useNavigationStore((s) => s.navigate);
  // Counted without a render: the clicks change nothing visible until the last one.
  const clicks = useRef(0);
  const origin = siteOrigin();

  const backend = appInfo?.deviceBackend ?? '';
  let versionLine = t('settings.about.version', { version: appInfo?.version ?? '…' });
  if (backend !== '') versionLine += ` · ${backend}`;

  function onVersionClick() {
    clicks.current += 1;
    if (clicks.current < DEV_TOOLS_CLICKS) return;
    clicks.current = 0;
    navigate('devTools');
  }

  return (
    <footer className="mt-[18px] flex items-center justify-between gap-4 font-mono text-[11.5px] text-[var(--fg-faint)]">
      <span className="min-w-0 truncate select-none" {...tooltip(backend)} onClick={onVersionClick}>
        {versionLine}
      </span>
      <span className="flex flex-none items-center gap-4">
        {origin !== '' && (
          <button
            type="button"
            className={LINK_CLASS}
            onClick={() => void BackendApi.openUrl(privacyPolicyUrl(origin, getUiLanguage()))}
          >
            {t('settings.privacyPolicy')}
          </button>
        )}
        <button
          type="button"
          className={LINK_CLASS}
          disabled={appInfo === null}
          onClick={() => {
            if (appInfo) BackendApi.openFolder(appInfo.dataDir).catch(() => undefined);
          }}
        >
          {t('settings.openDataFolder')}
        </button>
      </span>
    </footer>
  );
}
