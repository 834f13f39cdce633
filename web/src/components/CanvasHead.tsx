import type { ReactNode } from 'react';

export interface CanvasHeadProps {
  eyebrow?: ReactNode;
  /** The screen's main heading. */
  title: ReactNode;
  sub?: ReactNode;
  /** The action area (icon buttons). */
  children?: ReactNode;
}

export function CanvasHead({ eyebrow, title, sub, children }: CanvasHeadProps) {
  return (
    <div className="canvas-head">
      <div className="title-block">
        {eyebrow != null && eyebrow !== '' && <div className="eyebrow">{eyebrow}</div>}
        <h1 className="title">{title}</h1>
        {sub != null && sub !== '' && <div className="sub">{sub}</div>}
      </div>
      {children != null && <div className="canvas-head-actions">{children}</div>}
    </div>
  );
}
