import { useId } from 'react';
import { RAIL_STEPS, screenStepIndex, useNavigationStore } from '../stores/navigationStore';
import { useT } from '../texts/i18n';
import { classNames } from './classNames';
import { Icons } from './Icons';
import { ProductLogo } from './ProductLogo';

/** The side rail: the brand, the three steps of a transfer (not clickable) and the Settings entry. */
export function StepRail() {
  const t = useT();
  const currentScreen = useNavigationStore((s) => s.currentScreen);
  const navigate = useNavigationStore((s) => s.navigate);
  const stepsLabel = useId();
  const active = screenStepIndex(currentScreen);
  const onSettings = currentScreen === 'settings';

  return (
    <nav className="rail">
      <div className="rail-brand">
        <ProductLogo size={128} className="logo" />
        <div className="text">
          <div className="name">Kestrovan</div>
          <div className="tag">{t('rail.brand.tag')}</div>
        </div>
      </div>

      <div className="rail-section-label" id={stepsLabel}>
        {t('rail.section.transfer')}
      </div>
      <ol className="steps" aria-labelledby={stepsLabel}>
        {RAIL_STEPS.map((step, index) => {
          const done = active >= 0 && index < active;
          const current = index === active;
          return (
            <li key={step.screen} className={classNames('step', done && 'done', current && 'active')} aria-current={current ? 'step' : undefined}>
              <span className="node">{done ? <Icons.Check size={13} stroke={3.2} /> : index + 1}</span>
              <span className="label">{t(step.labelKey)}</span>
            </li>
          );
        })}
      </ol>

      <div className="rail-divider" />
      <div className="rail-section-label">{t('rail.section.app')}</div>
      <button
        type="button"
        className={classNames('step', 'clickable', onSettings && 'active')}
        aria-current={onSettings ? 'page' : undefined}
        onClick={() => navigate('settings')}
      >
        <span className="node">
          <Icons.Settings size={16} />
        </span>
        <span className="label">{t('common.settings')}</span>
      </button>
    </nav>
  );
}
