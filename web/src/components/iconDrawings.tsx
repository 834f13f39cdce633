import type { ReactNode } from 'react';

// Stroke drawings on the 24-unit grid, drawn in the current text colour.
export const ICON_DRAWINGS = {
  Settings: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.8v2.4M12 18.8v2.4M2.8 12h2.4M18.8 12h2.4M5.5 5.5l1.7 1.7M16.8 16.8l1.7 1.7M5.5 18.5l1.7-1.7M16.8 7.2l1.7-1.7" />
      <circle cx="12" cy="12" r="6.6" />
    </>
  ),
  Back: <path d="M15 5l-7 7 7 7" />,
  Close: <path d="M6 6l12 12M18 6L6 18" />,
  Min: <path d="M5 12h14" />,
  Max: <rect x="5" y="5" width="14" height="14" rx="2" />,
  Restore: (
    <>
      <rect x="4" y="8" width="12" height="12" rx="2" />
      <path d="M8 8V6a2 2 0 0 1 2-2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-2" />
    </>
  ),
  Check: <path d="M5 12.5l4.5 4.5L19 7" />,
  Folder: <path d="M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />,
  FolderOpen: <path d="M3 17V7a2 2 0 0 1 2-2h4l2 2.5h6a2 2 0 0 1 2 2V11M3 17l2.6-5.2A1.5 1.5 0 0 1 7 11h13.5a1 1 0 0 1 .9 1.4L19 18a1.6 1.6 0 0 1-1.5 1H5a2 2 0 0 1-2-2z" />,
  Calendar: (
    <>
      <rect x="3.5" y="5" width="17" height="15" rx="2" />
      <path d="M3.5 10h17M8 3v4M16 3v4" />
    </>
  ),
  Layers: <path d="M12 3l9 4.5-9 4.5-9-4.5zM3 12l9 4.5 9-4.5M3 16.5L12 21l9-4.5" />,
  Trash: <path d="M4 7h16M9.5 7V4.5h5V7M6 7l1 12.5a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5L18 7M10 11v6M14 11v6" />,
  Convert: <path d="M4 8h13l-3.5-3.5M20 16H7l3.5 3.5" />,
  Skip: <path d="M6 5l10 7-10 7zM18.5 5v14" />,
  ArrowRight: <path d="M4 12h15M13 6l6 6-6 6" />,
  ExternalLink: <path d="M14 4h6v6M20 4l-9 9M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" />,
  Sun: (
    <>
      <circle cx="12" cy="12" r="4" />
      <path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4" />
    </>
  ),
  Moon: <path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z" />,
  X: <path d="M6 6l12 12M18 6L6 18" />,
  AlertTriangle: <path d="M12 4L2.5 20h19zM12 10v4.5M12 17.5v.01" />,
  Chart: <path d="M4 20h16M7 16v-4M12 16V7M17 16v-7" />,
  Globe: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z" />
    </>
  ),
  Zap: <path d="M13 2.5L4.5 13.5H12l-1 8 8.5-11H12z" />,
} satisfies Record<string, ReactNode>;
