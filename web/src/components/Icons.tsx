import type { ReactNode } from 'react';
import { ICON_DRAWINGS, ICON_FLIP_RTL_CLASS, ICON_NAMES, type IconName } from '../assets/icons';
import { Icon } from './Icon';

export type { IconName } from '../assets/icons';

export interface NamedIconProps {
  /** The drawing's default size when absent. */
  size?: number;
  /** The drawing's default stroke width when absent. */
  stroke?: number;
  className?: string;
}

export type NamedIcon = (props: NamedIconProps) => ReactNode;

function named(name: IconName): NamedIcon {
  const drawing = ICON_DRAWINGS[name];
  function NamedIconComponent({ size = drawing.size, stroke = drawing.stroke, className }: NamedIconProps) {
    const classes = [drawing.flipRtl ? ICON_FLIP_RTL_CLASS : '', className ?? ''].filter(Boolean).join(' ');
    return <Icon d={drawing.d} size={size} stroke={stroke} className={classes || undefined} />;
  }
  NamedIconComponent.displayName = `Icons.${name}`;
  return NamedIconComponent;
}

/** The program's icons by name, each with its drawing's default size and stroke; Back and ArrowRight mirror under rtl. */
export const Icons: Readonly<Record<IconName, NamedIcon>> = Object.freeze(
  Object.fromEntries(ICON_NAMES.map((name) => [name, named(name)])) as Record<IconName, NamedIcon>,
);
