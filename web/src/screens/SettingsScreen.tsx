import { CanvasHead } from '../components/CanvasHead';
import { useT } from '../texts/i18n';

// Placeholder: the screen's own module replaces this.
export function SettingsScreen() {
  const t = useT();
  return (
    <>
      <CanvasHead title={t('settings.section.general')} />
      <div className="canvas-body" />
    </>
  );
}
