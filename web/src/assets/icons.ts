// The program's own icon drawings: strokes on a 24 × 24 view box, drawn in the
// current text colour with no fill and round caps and joins. Each drawing is one
// path (several sub-paths where it needs them), so an icon component needs only
// `d`, its default size and stroke width, and whether it mirrors in right-to-left
// layouts (those carry the class "icon-flip-rtl").

export type IconName =
  | 'Settings'
  | 'Back'
  | 'Close'
  | 'Min'
  | 'Max'
  | 'Restore'
  | 'Check'
  | 'Folder'
  | 'FolderOpen'
  | 'Calendar'
  | 'Layers'
  | 'Trash'
  | 'Convert'
  | 'Skip'
  | 'ArrowRight'
  | 'ExternalLink'
  | 'Sun'
  | 'Moon'
  | 'Globe'
  | 'Zap'
  | 'Chart'
  | 'X'
  | 'AlertTriangle';

export interface IconDrawing {
  /** Path data on the 24 × 24 grid. */
  readonly d: string;
  /** Default width and height in CSS pixels. */
  readonly size: number;
  /** Default stroke width in grid units. */
  readonly stroke: number;
  /** Mirrored horizontally under dir="rtl" (class "icon-flip-rtl"). */
  readonly flipRtl: boolean;
}

/** The view box every drawing is made on. */
export const ICON_VIEW_BOX = '0 0 24 24';
/** Class that mirrors an icon in right-to-left layouts. */
export const ICON_FLIP_RTL_CLASS = 'icon-flip-rtl';

function circle(cx: number, cy: number, r: number): string {
  return `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
}

function roundedRect(x: number, y: number, w: number, h: number, r: number): string {
  return (
    `M${x + r} ${y}h${w - 2 * r}a${r} ${r} 0 0 1 ${r} ${r}v${h - 2 * r}a${r} ${r} 0 0 1 ${-r} ${r}` +
    `h${-(w - 2 * r)}a${r} ${r} 0 0 1 ${-r} ${-r}v${-(h - 2 * r)}a${r} ${r} 0 0 1 ${r} ${-r}z`
  );
}

// Eight teeth on a 9.5 rim over a 7 root circle.
const GEAR =
  'M10.43 5.18L10.84 2.57A9.5 9.5 0 0 1 13.16 2.57L13.57 5.18A7 7 0 0 1 15.71 6.06L17.85 4.51' +
  'A9.5 9.5 0 0 1 19.49 6.15L17.94 8.29A7 7 0 0 1 18.82 10.43L21.43 10.84A9.5 9.5 0 0 1 21.43 13.16' +
  'L18.82 13.57A7 7 0 0 1 17.94 15.71L19.49 17.85A9.5 9.5 0 0 1 17.85 19.49L15.71 17.94' +
  'A7 7 0 0 1 13.57 18.82L13.16 21.43A9.5 9.5 0 0 1 10.84 21.43L10.43 18.82A7 7 0 0 1 8.29 17.94' +
  'L6.15 19.49A9.5 9.5 0 0 1 4.51 17.85L6.06 15.71A7 7 0 0 1 5.18 13.57L2.57 13.16' +
  'A9.5 9.5 0 0 1 2.57 10.84L5.18 10.43A7 7 0 0 1 6.06 8.29L4.51 6.15A9.5 9.5 0 0 1 6.15 4.51' +
  'L8.29 6.06A7 7 0 0 1 10.43 5.18Z';

const SUN_RAYS = [0, 45, 90, 135, 180, 225, 270, 315]
  .map((deg) => {
    const a = (deg * Math.PI) / 180;
    const p = (r: number) => `${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`;
    return `M${p(6.6)}L${p(9)}`;
  })
  .join('');

function drawing(d: string, size = 18, stroke = 1.5, flipRtl = false): IconDrawing {
  return Object.freeze({ d, size, stroke, flipRtl });
}

export const ICON_DRAWINGS: Readonly<Record<IconName, IconDrawing>> = Object.freeze({
  Settings: drawing(GEAR + circle(12, 12, 3)),
  Back: drawing('M15 5l-7 7 7 7', 18, 1.5, true),
  Close: drawing('M5 5l14 14M19 5L5 19', 12, 1.4),
  Min: drawing('M4 12h16', 12, 1.4),
  Max: drawing(roundedRect(4, 4, 16, 16, 2.5), 12, 1.4),
  Restore: drawing('M8 7.5V6.5a2.5 2.5 0 0 1 2.5-2.5h7A2.5 2.5 0 0 1 20 6.5v7a2.5 2.5 0 0 1-2.5 2.5h-1' + roundedRect(4, 8, 12, 12, 2.5), 12, 1.4),
  Check: drawing('M5 12.5l4.5 4.5L19 7.5', 18, 2.2),
  Folder: drawing('M3 7.5A2.5 2.5 0 0 1 5.5 5h3.6l2.2 2.5h7.2A2.5 2.5 0 0 1 21 10v7.5a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z'),
  FolderOpen: drawing(
    'M3 17.5v-10A2.5 2.5 0 0 1 5.5 5h3.6l2.2 2.5h6.2A2.5 2.5 0 0 1 20 10v.5' +
      'M3 17.5l2.4-5.9A2 2 0 0 1 7.3 10.4h13.1a1 1 0 0 1 .95 1.35l-2.3 6.6A2.5 2.5 0 0 1 16.7 20H5.5A2.5 2.5 0 0 1 3 17.5z',
  ),
  Calendar: drawing(roundedRect(3.5, 5, 17, 15.5, 2.5) + 'M3.5 10h17M8 3v4M16 3v4M8 14h.01M12 14h.01M16 14h.01M8 17h.01M12 17h.01'),
  Layers: drawing('M12 3.5l8.5 4.5-8.5 4.5L3.5 8zM3.5 12l8.5 4.5 8.5-4.5M3.5 16l8.5 4.5 8.5-4.5'),
  Trash: drawing('M4 7h16M9.5 7V5a1 1 0 0 1 1-1h3a1 1 0 0 1 1 1v2M6 7l.9 12.1A2 2 0 0 0 8.9 21h6.2a2 2 0 0 0 2-1.9L18 7M10 11v6M14 11v6'),
  Convert: drawing('M4 8h15M15.5 4.5L19 8l-3.5 3.5M20 16H5M8.5 12.5L5 16l3.5 3.5'),
  Skip: drawing('M6 5.5v13l9.5-6.5zM18.5 5v14'),
  ArrowRight: drawing('M4 12h16M14 6l6 6-6 6', 18, 1.5, true),
  ExternalLink: drawing('M12 4.5H7A2.5 2.5 0 0 0 4.5 7v10A2.5 2.5 0 0 0 7 19.5h10a2.5 2.5 0 0 0 2.5-2.5v-5M15 4h5v5M20 4l-8.5 8.5', 16),
  Sun: drawing(circle(12, 12, 4) + SUN_RAYS),
  Moon: drawing('M20 14.6A8.2 8.2 0 1 1 9.4 4a6.6 6.6 0 0 0 10.6 10.6z'),
  Globe: drawing(circle(12, 12, 9) + 'M3 12h18M12 3c2.6 2.5 3.9 5.5 3.9 9s-1.3 6.5-3.9 9c-2.6-2.5-3.9-5.5-3.9-9S9.4 5.5 12 3z'),
  Zap: drawing('M13.5 2.5L4.5 13.5H12l-1.5 8 9-11H12z'),
  Chart: drawing('M3.5 20.5h17M7 17v-5M12 17V6.5M17 17V9.5'),
  X: drawing('M6 6l12 12M18 6L6 18', 14, 2),
  AlertTriangle: drawing('M10.27 4.5a2 2 0 0 1 3.46 0l7.3 12.6A2 2 0 0 1 19.3 20H4.7a2 2 0 0 1-1.73-2.9zM12 9.5v4.5M12 17h.01'),
});

export const ICON_NAMES = Object.freeze(Object.keys(ICON_DRAWINGS) as IconName[]);

/** Marks drawn inside the summary's round badge (44 × 44), same grid and style. */
export const BADGE_MARKS = Object.freeze({
  /** A finished transfer. */
  check: drawing('M6 12.5l4 4L18 8', 44, 2.2),
  /** A cancelled transfer: two vertical bars. */
  pause: drawing('M9.5 7.5v9M14.5 7.5v9', 44, 2.2),
  /** A failed transfer: the warning triangle. */
  warning: drawing(ICON_DRAWINGS.AlertTriangle.d, 44, 1.8),
});

/** The path data alone, by name, for an icon component that takes `d`. */
export const ICON_PATHS: Readonly<Record<IconName, string>> = Object.freeze(
  Object.fromEntries(ICON_NAMES.map((name) => [name, ICON_DRAWINGS[name].d])) as Record<IconName, string>,
);
