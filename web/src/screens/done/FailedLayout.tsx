import { Button } from '../../components/Button';
import { CanvasHead } from '../../components/CanvasHead';
import { Icons } from '../../components/Icons';
import { errorClassTexts, type TransferErrorClass } from '../../stores/classify';
import { useT } from '../../texts/i18n';
import { DoneBadge, SettingsButton, StackedActions, useStepEyebrow } from './parts';

export interface FailedLayoutProps {
  errorClass: TransferErrorClass;
  /** The error text as the back-end gave it. */
  errorText: string;
  onAction: () => void;
}

export function FailedLayout({ errorClass, errorText, onAction }: FailedLayoutProps) {
  const t = useT();
  // Read in the render so a language switch redraws the texts.
  const texts = errorClassTexts(errorClass, t('done.error.title'));
  return (
    <>
      <CanvasHead eyebrow={useStepEyebrow()} title={texts.title}>
        <SettingsButton />
      </CanvasHead>
      <div className="canvas-body">
        <div className="done-hero">
          <DoneBadge kind="warning" />
          <p className="done-sub done-explain">
            {texts.explanation}
          </p>
          {errorClass === 'generic' && errorText !== '' && (
            <p className="done-raw-error" data-testid="raw-error">
              {errorText}
            </p>
          )}
          <StackedActions>
            <Button size="large" block onClick={onAction}>
              {texts.buttonLabel}
              <Icons.ArrowRight size={16} />
            </Button>
          </StackedActions>
        </div>
      </div>
    </>
  );
}
