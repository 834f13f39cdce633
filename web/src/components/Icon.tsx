import type { ReactNode } from 'react';

export interface IconProps {
  /** A path's data, or drawn content (paths, circles, …) on the 24-unit grid. */
  d: string | ReactNode;
  /** Width and height in pixels; 18 when absent. */
  size?: number;
  /** Stroke width; 1.5 when absent. */
  stroke?: number;
  /** "none" when absent. */
  fill?: string;
  className?: string;
}

/** A stroke icon in the current text colour; decorative, so hidden from assistive technology. */
export function Icon({ d, size = 18, stroke = 1.5, fill = 'none', className }: IconProps) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {typeof d === 'string' ? <path d={d} /> : d}
    </svg>
  );
}
