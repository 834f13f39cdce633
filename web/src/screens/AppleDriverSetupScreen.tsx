import { CanvasHead } from '../components/CanvasHead';
import { useT } from '../texts/i18n';

// Placeholder: the screen's own module replaces this.
export function AppleDriverSetupScreen() {
  const t = useT();
  return (
    <>
      <CanvasHead title={t('drivers.title')} />
      <div className="canvas-body" />
    </>
  );
}
