import type { ReactNode } from 'react';
import { classNames } from './classNames';

export type PillTone = 'success' | 'warning' | 'error' | 'accent';

export interface PillProps {
  /** Plain when absent. */
  tone?: PillTone;
  /** A small dot before the text. */
  led?: boolean;
  className?: string;
  children?: ReactNode;
}

const TONE_CLASS: Record<PillTone, string> = {
  success: 'pill-success',
  warning: 'pill-warn',
  error: 'pill-danger',
  accent: 'pill-accent',
};

export function Pill({ tone, led = false, className, children }: PillProps) {
  return (
    <span className={classNames('pill', tone && TONE_CLASS[tone], className)}>
      {led && <span className="led" aria-hidden="true" />}
      {children}
    </span>
  );
}
