import type { ReactNode } from 'react';
import { classNames } from './classNames';

export interface RadioCardProps {
  selected: boolean;
  onSelect: () => void;
  title: ReactNode;
  desc?: ReactNode;
  /** Shown at the end of the card (an icon). */
  trailing?: ReactNode;
  /** The accessible name; the title when absent and the title is text. */
  ariaLabel?: string;
}

export function RadioCard({ selected, onSelect, title, desc, trailing, ariaLabel }: RadioCardProps) {
  const label = ariaLabel ?? (typeof title === 'string' || typeof title === 'number' ? String(title) : undefined);
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      aria-label={label}
      className={classNames('radio-card', selected && 'selected')}
      onClick={onSelect}
    >
      <span className="dot-outer" aria-hidden="true" />
      <span className="body">
        <span className="title">{title}</span>
        {desc != null && desc !== '' && <span className="desc">{desc}</span>}
      </span>
      {trailing != null && (
        <span className="trailing" aria-hidden="true">
          {trailing}
        </span>
      )}
    </button>
  );
}
