import { CanvasHead } from '../components/CanvasHead';
import { useT } from '../texts/i18n';

// Placeholder: the screen's own module replaces this.
export function DevicePickerScreen() {
  const t = useT();
  return (
    <>
      <CanvasHead title={t('devicePicker.connect.title')} />
      <div className="canvas-body" />
    </>
  );
}
