import { classNames } from './classNames';

export interface SwitchProps {
  checked: boolean;
  /** Called with the new value (the opposite of `checked`); never while disabled. */
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** The accessible name. */
  label: string;
}

export function Switch({ checked, onChange, disabled = false, label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={classNames('switch', checked && 'on')}
      onClick={() => {
        if (!disabled) onChange(!checked);
      }}
    >
      <span className="knob" aria-hidden="true" />
    </button>
  );
}
