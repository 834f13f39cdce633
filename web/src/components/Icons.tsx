import type { ReactNode } from 'react';
import { Icon } from './Icon';
import { ICON_DRAWINGS } from './iconDrawings';

export type IconName = keyof typeof ICON_DRAWINGS;

export interface NamedIconProps {
  size?: number;
  stroke?: number;
  className?: string;
}

type NamedIcon = (props: NamedIconProps) => ReactNode;

interface Defaults {
  size: number;
  stroke: number;
  /** Mirrored in right-to-left layouts. */
  flip?: boolean;
}

const DEFAULTS: Partial<Record<IconName, Defaults>> = {
  Close: { size: 12, stroke: 1.4 },
  Min: { size: 12, stroke: 1.4 },
  Max: { size: 12, stroke: 1.4 },
  Restore: { size: 12, stroke: 1.4 },
  X: { size: 14, stroke: 2 },
  ExternalLink: { size: 16, stroke: 1.5 },
  Check: { size: 18, stroke: 2.2 },
  Back: { size: 18, stroke: 1.5, flip: true },
  ArrowRight: { size: 18, stroke: 1.5, flip: true },
};

function named(name: IconName): NamedIcon {
  const { size: defaultSize, stroke: defaultStroke, flip } = DEFAULTS[name] ?? { size: 18, stroke: 1.5 };
  const drawing = ICON_DRAWINGS[name];
  function NamedIconComponent({ size = defaultSize, stroke = defaultStroke, className }: NamedIconProps) {
    const classes = [flip ? 'icon-flip-rtl' : '', className ?? ''].filter(Boolean).join(' ');
    return <Icon d={drawing} size={size} stroke={stroke} className={classes || undefined} />;
  }
  NamedIconComponent.displayName = `Icons.${name}`;
  return NamedIconComponent;
}

/** The program's icons by name, each with its default size and stroke. */
export const Icons = Object.fromEntries(Object.keys(ICON_DRAWINGS).map((name) => [name, named(name as IconName)])) as Record<
  IconName,
  NamedIcon
>;
