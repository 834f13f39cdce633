import type { ReactNode } from 'react';
import { classNames } from './classNames';
import { Switch } from './Switch';

export interface OptionRowProps {
  icon: ReactNode;
  /** The row's title; also its switch's accessible name. */
  title: string;
  desc?: ReactNode;
  on: boolean;
  onChange: (on: boolean) => void;
  /** The destructive look. */
  danger?: boolean;
}

export function OptionRow({ icon, title, desc, on, onChange, danger = false }: OptionRowProps) {
  return (
    <div className={classNames('opt-row', danger && 'danger')}>
      <span className="icon" aria-hidden="true">
        {icon}
      </span>
      <div className="body">
        <div className="ttl">{title}</div>
        {desc != null && desc !== '' && <div className="desc">{desc}</div>}
      </div>
      <Switch checked={on} onChange={onChange} label={title} />
    </div>
  );
}
