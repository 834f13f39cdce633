import type { ComponentPropsWithRef } from 'react';
import { classNames } from './classNames';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'hero';
export type ButtonSize = 'default' | 'large' | 'xl';

export interface ButtonProps extends ComponentPropsWithRef<'button'> {
  /** "primary" when absent. */
  variant?: ButtonVariant;
  /** "default" when absent. */
  size?: ButtonSize;
  /** Full width. */
  block?: boolean;
}

const SIZE_CLASS: Record<ButtonSize, string> = { default: '', large: 'btn-lg', xl: 'btn-xl' };

export function buttonClassName(variant: ButtonVariant = 'primary', size: ButtonSize = 'default', block = false, className?: string): string {
  return classNames('btn', `btn-${variant}`, SIZE_CLASS[size], block && 'btn-block', className);
}

export function Button({ variant, size, block, className, type = 'button', ...rest }: ButtonProps) {
  return <button type={type} className={buttonClassName(variant, size, block, className)} {...rest} />;
}
