import { useRef, type KeyboardEvent } from 'react';
import { classNames } from './classNames';

export interface SegmentedOption<V extends string = string> {
  value: V;
  label: string;
}

export interface SegmentedControlProps<V extends string = string> {
  value: V;
  options: readonly SegmentedOption<V>[];
  onChange: (value: V) => void;
  /** The radio group's accessible name. */
  ariaLabel?: string;
}

export function SegmentedControl<V extends string = string>({ value, options, onChange, ariaLabel }: SegmentedControlProps<V>) {
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  // With no option chosen the first one takes the focus stop, so the group stays reachable by Tab.
  const focusStop = Math.max(
    0,
    options.findIndex((o) => o.value === value),
  );

  function onKeyDown(event: KeyboardEvent<HTMLButtonElement>, index: number) {
    let step = 0;
    if (event.key === 'ArrowLeft') step = -1;
    else if (event.key === 'ArrowRight') step = 1;
    else return;
    event.preventDefault();
    const count = options.length;
    const next = (index + step + count) % count;
    const option = options[next];
    if (!option) return;
    onChange(option.value);
    buttons.current[next]?.focus();
  }

  return (
    <div className="seg" role="radiogroup" aria-label={ariaLabel}>
      {options.map((option, index) => {
        const chosen = option.value === value;
        return (
          <button
            key={option.value}
            ref={(el) => {
              buttons.current[index] = el;
            }}
            type="button"
            role="radio"
            aria-checked={chosen}
            tabIndex={index === focusStop ? 0 : -1}
            className={classNames(chosen && 'on')}
            onClick={() => onChange(option.value)}
            onKeyDown={(e) => onKeyDown(e, index)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
