import { useDeviceStore } from '../stores/deviceStore';
import { usePrefsStore } from '../stores/prefsStore';
import { useT } from '../texts/i18n';
import { tooltip } from './Tooltip';

/** The last errors of the device and preference stores, one line each, under the title bar. */
export function ErrorBanner() {
  const t = useT();
  const deviceError = useDeviceStore((s) => s.lastError);
  const prefsError = usePrefsStore((s) => s.lastError);
  const lines: string[] = [];
  if (deviceError != null) lines.push(t('errors.device', { message: deviceError }));
  if (prefsError != null) lines.push(t('errors.prefs', { message: prefsError }));
  if (lines.length === 0) return null;
  return (
    <div role="alert" className="error-banner border-b border-[var(--error)]/30 bg-[var(--error)]/10 px-4 py-2 text-xs text-[var(--error)]">
      {lines.map((line) => (
        <div key={line} className="truncate" {...tooltip(line)}>
          {line}
        </div>
      ))}
    </div>
  );
}
