import type { ReactNode } from 'react';
import { BADGE_MARKS } from '../../assets/icons';
import { Icon } from '../../components/Icon';
import { IconButton } from '../../components/IconButton';
import { Icons } from '../../components/Icons';
import { classNames } from '../../components/classNames';
import { useNavigationStore } from '../../stores/navigationStore';
import { useT } from '../../texts/i18n';

export type BadgeKind = 'check' | 'pause' | 'warning' | 'partial';

const BADGE_CLASS: Record<BadgeKind, string | null> = { check: null, pause: 'cancelled', warning: 'failed', partial: 'partial' };

/**
 * The round badge over the summary's title: a check, a pause mark, or a
 * warning triangle, red when the transfer failed and amber when it ended with
 * items left behind (the check would say everything came across).
 */
export function DoneBadge({ kind }: { kind: BadgeKind }) {
  const mark = BADGE_MARKS[kind === 'partial' ? 'warning' : kind];
  return (
    <div className={classNames('done-badge', BADGE_CLASS[kind])} data-testid={`done-badge-${kind}`}>
      <Icon d={mark.d} size={mark.size} stroke={mark.stroke} />
    </div>
  );
}

/** The settings icon in the head of every layout; the summary stays as it is for the way back. */
export function SettingsButton() {
  const t = useT();
  return (
    <IconButton
      icon={<Icons.Settings />}
      title={t('common.settings')}
      onClick={() => useNavigationStore.getState().navigate('settings')}
    />
  );
}

export function useStepEyebrow(): string {
  const t = useT();
  return t('flow.stepOf', { n: 3, total: 3 });
}

/** The stacked full-width actions of the cancelled and failed layouts. */
export function StackedActions({ children }: { children: ReactNode }) {
  return <div className="done-stack">{children}</div>;
}
