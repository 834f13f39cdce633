import { useEffect, useLayoutEffect, useRef, type MouseEvent } from 'react';
import * as BackendApi from '../bridge/BackendApi';
import { Button } from '../components/Button';
import { CanvasHead } from '../components/CanvasHead';
import { Card } from '../components/Card';
import { Icons } from '../components/Icons';
import { useDeviceStore } from '../stores/deviceStore';
import { useDriverInstallStore } from '../stores/driverInstallStore';
import { useNavigationStore } from '../stores/navigationStore';
import { useT } from '../texts/i18n';
import { declineDriverSetup } from './devicePicker/driverJump';
import './devicePicker/picker.css';

/** Reads the same in every language. */
export const DRIVERS_EYEBROW = 'Setup required';
/**
 * Apple Devices on the Microsoft Store, as its web page: the shell hands only
 * http and https links to the system (a store scheme would be refused and the
 * link would do nothing).
 */
export const DRIVERS_STORE_URL = 'https://apps.microsoft.com/detail/9NP83LWLPZ9K';

/**
 * Installs Apple's driver package and waits for it. Any device that appears
 * (a card or an Android phone needs no Apple package) leads back to the
 * device picker, and so does going on without an iPhone.
 */
export function AppleDriverSetupScreen() {
  const t = useT();
  const navigate = useNavigationStore((s) => s.navigate);
  const devicePresent = useDeviceStore((s) => (s.devices?.length ?? 0) > 0);
  const busy = useDriverInstallStore((s) => s.busy);
  const message = useDriverInstallStore((s) => s.message);
  const installButton = useRef<HTMLButtonElement>(null);
  // The disabled button loses the keyboard focus to the page; it takes it
  // back when the attempt ends, unless the user has moved it elsewhere.
  const refocus = useRef(false);

  useEffect(() => {
    if (busy || !refocus.current) return;
    refocus.current = false;
    const active = document.activeElement;
    if (active === null || active === document.body || active === installButton.current) installButton.current?.focus();
  }, [busy]);

  // Before the first paint, so that a finished attempt's message never flashes.
  useLayoutEffect(() => {
    useDriverInstallStore.getState().shown();
  }, []);

  useEffect(() => {
    if (devicePresent) navigate('devicePicker');
  }, [devicePresent, navigate]);

  function install() {
    refocus.current = document.activeElement === installButton.current;
    void useDriverInstallStore.getState().install();
  }

  function continueWithout() {
    declineDriverSetup();
    navigate('devicePicker');
  }

  function openStore(event: MouseEvent<HTMLAnchorElement>) {
    event.preventDefault();
    void BackendApi.openUrl(DRIVERS_STORE_URL);
  }

  return (
    <div className="drivers-screen">
      <CanvasHead eyebrow={DRIVERS_EYEBROW} title={t('drivers.title')} sub={t('drivers.description')} />
      <div className="canvas-body drivers-body">
        <Card padding="large" className="drivers-card">
          <Button ref={installButton} size="large" block disabled={busy} onClick={install}>
            {busy ? t('drivers.installing') : t('drivers.install')}
          </Button>
          <p className="drivers-note">{t('drivers.installNote')}</p>
        </Card>
        <div className="drivers-manual">
          <p>{t('drivers.manual')}</p>
          <ul>
            <li>
              <a href={DRIVERS_STORE_URL} onClick={openStore}>
                {t('drivers.manual.store')}
              </a>
            </li>
            <li>{t('drivers.manual.itunes')}</li>
          </ul>
        </div>
        {message !== null && (
          <p className="drivers-message" role="status">
            {t(message.key, message.values)}
          </p>
        )}
        <Button variant="ghost" className="drivers-continue" onClick={continueWithout}>
          {t('drivers.continueWithoutIphone')}
          <Icons.ArrowRight size={16} />
        </Button>
      </div>
    </div>
  );
}
