import { CanvasHead } from '../components/CanvasHead';
import { useT } from '../texts/i18n';

// Placeholder: the screen's own module replaces this.
export function ProgressScreen() {
  const t = useT();
  return (
    <>
      <CanvasHead title={t('progress.heading')} />
      <div className="canvas-body" />
    </>
  );
}
