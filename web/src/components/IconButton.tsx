import type { ComponentPropsWithRef, ReactNode } from 'react';
import { classNames } from './classNames';
import { tooltip } from './Tooltip';

export interface IconButtonProps extends Omit<ComponentPropsWithRef<'button'>, 'title' | 'children'> {
  icon: ReactNode;
  /** Tooltip and accessible name. */
  title: string;
}

export function IconButton({ icon, title, className, type = 'button', ...rest }: IconButtonProps) {
  return (
    <button type={type} className={classNames('icon-btn', className)} {...tooltip(title)} aria-label={title} {...rest}>
      {icon}
    </button>
  );
}
