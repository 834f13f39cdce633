import type { ComponentPropsWithRef } from 'react';
import { classNames } from './classNames';

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectFieldProps extends Omit<ComponentPropsWithRef<'select'>, 'value' | 'onChange' | 'children'> {
  value: string;
  /** Called with the chosen option's value. */
  onChange: (value: string) => void;
  options: readonly SelectOption[];
}

const FIELD_CLASS =
  'h-9 rounded border border-[var(--border-default)] bg-[var(--bg-surface)] px-3 text-sm text-[var(--text-primary)] ' +
  'focus:border-[var(--accent)] focus:outline-none focus:ring-2 focus:ring-[color-mix(in_oklab,var(--accent)_30%,transparent)]';

export function SelectField({ value, onChange, options, className, ...rest }: SelectFieldProps) {
  return (
    <select className={classNames(FIELD_CLASS, className)} value={value} onChange={(e) => onChange(e.target.value)} {...rest}>
      {options.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  );
}
