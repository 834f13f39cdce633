import { useEffect, useState } from 'react';
import { getAppVersion } from './bridge/BackendApi';
import { useT } from './texts/i18n';

/** Placeholder until the page shell lands: proves the bridge and the texts reach the screen. */
export function App() {
  const t = useT();
  const [version, setVersion] = useState('…');
  useEffect(() => {
    let live = true;
    void getAppVersion().then((v) => live && setVersion(v));
    return () => {
      live = false;
    };
  }, []);
  return (
    <main>
      <h1>{t('devicePicker.connect.title')}</h1>
      <p>{t('settings.about.version', { version })}</p>
    </main>
  );
}
