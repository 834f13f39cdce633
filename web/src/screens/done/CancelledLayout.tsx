import { Button } from '../../components/Button';
import { CanvasHead } from '../../components/CanvasHead';
import { Icons } from '../../components/Icons';
import { formatCount, useT } from '../../texts/i18n';
import { DoneBadge, SettingsButton, StackedActions, useStepEyebrow } from './parts';

export interface CancelledLayoutProps {
  doneSoFar: number;
  onContinue: () => void;
  onDismiss: () => void;
}

export function CancelledLayout({ doneSoFar, onContinue, onDismiss }: CancelledLayoutProps) {
  const t = useT();
  return (
    <>
      <CanvasHead eyebrow={useStepEyebrow()} title={t('done.cancelled.title')}>
        <SettingsButton />
      </CanvasHead>
      <div className="canvas-body">
        <div className="done-hero">
          <DoneBadge kind="pause" />
          <p className="done-sub done-explain">
            {t('done.cancelled.sub', { count: formatCount(doneSoFar) })}
          </p>
          <StackedActions>
            <Button size="large" block onClick={onContinue}>
              {t('done.cancelled.resume')}
              <Icons.ArrowRight size={16} />
            </Button>
            <Button variant="secondary" size="large" block onClick={onDismiss}>
              {t('done.cancelled.dismiss')}
            </Button>
          </StackedActions>
        </div>
      </div>
    </>
  );
}
