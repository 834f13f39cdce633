import type { ComponentPropsWithRef } from 'react';
import { classNames } from './classNames';

export type CardPadding = 'none' | 'default' | 'large';

export interface CardProps extends ComponentPropsWithRef<'div'> {
  /** "none" when absent. */
  padding?: CardPadding;
}

const PADDING_CLASS: Record<CardPadding, string> = { none: '', default: 'card-pad', large: 'card-pad-lg' };

export function Card({ padding = 'none', className, ...rest }: CardProps) {
  return <div className={classNames('card', PADDING_CLASS[padding], className)} {...rest} />;
}
