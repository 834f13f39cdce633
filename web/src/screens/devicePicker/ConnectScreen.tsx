import { Card } from '../../components/Card';
import { CanvasHead } from '../../components/CanvasHead';
import { IconButton } from '../../components/IconButton';
import { Icons } from '../../components/Icons';
import { useDeviceStore } from '../../stores/deviceStore';
import { useNavigationStore } from '../../stores/navigationStore';
import { useT } from '../../texts/i18n';
import { CableStage } from './CableStage';

// Lines that read the same in every language.
export const CONNECT_EYEBROW = 'Step 1 of 3';
export const CONNECT_SUB = "Plug in your iPhone or Android phone, or insert an SD card. We'll detect it automatically.";
export const CONNECT_WAITING = 'Waiting for a device…';
export const CONNECT_HINT = 'For phones, use a good USB cable and unlock the device. For SD cards, use a card reader.';
export const BACKEND_PREFIX = 'backend: ';

/** Whether the back-end's device backends lack the Apple library. */
export function backendLacksApple(backend: string | null): boolean {
  return backend !== null && !backend.includes('libimobiledevice');
}

export function SettingsButton() {
  const t = useT();
  const navigate = useNavigationStore((s) => s.navigate);
  return <IconButton icon={<Icons.Settings />} title={t('common.settings')} onClick={() => navigate('settings')} />;
}

/** Nothing is connected yet. */
export function ConnectScreen() {
  const t = useT();
  const initialLoading = useDeviceStore((s) => s.initialLoading);
  const backend = useDeviceStore((s) => s.backend);
  const lastError = useDeviceStore((s) => s.lastError);
  return (
    <>
      <CanvasHead eyebrow={CONNECT_EYEBROW} title={t('devicePicker.connect.title')} sub={<span dir="ltr">{CONNECT_SUB}</span>}>
        <SettingsButton />
      </CanvasHead>
      <div className="canvas-body">
        <div className="connect-hero">
          <CableStage />
          <h2 className="connect-headline">{initialLoading ? t('common.loading') : <span dir="ltr">{CONNECT_WAITING}</span>}</h2>
          <p className="connect-sub">
            <span dir="ltr">{CONNECT_HINT}</span>
          </p>
          <div className="searching" role="status" aria-label={t('devicePicker.searching')}>
            <span>{t('devicePicker.searching')}</span>
            <span className="blip" aria-hidden="true" />
            <span className="blip" aria-hidden="true" />
            <span className="blip" aria-hidden="true" />
          </div>
          {backendLacksApple(backend) && (
            <Card padding="default" className="picker-card picker-card-warn" data-testid="backend-card">
              <div className="picker-card-title">{t('devicePicker.backend.noop.title')}</div>
              <p className="picker-card-body">{t('devicePicker.backend.noop.body')}</p>
              <div className="picker-card-mono">
                {BACKEND_PREFIX}
                {backend}
              </div>
            </Card>
          )}
          {lastError !== null && (
            <Card padding="default" className="picker-card picker-card-error" data-testid="connect-error">
              {lastError}
            </Card>
          )}
          <div className="trouble">
            <details>
              <summary>{t('devicePicker.troubleshooting.summary')}</summary>
              <ul>
                <li>{t('devicePicker.troubleshooting.unlock')}</li>
                <li>{t('devicePicker.troubleshooting.trust')}</li>
                <li>{t('devicePicker.troubleshooting.cable')}</li>
              </ul>
            </details>
          </div>
        </div>
      </div>
    </>
  );
}
