import type { ReactNode } from 'react';

export interface SectionLabelProps {
  children?: ReactNode;
}

export function SectionLabel({ children }: SectionLabelProps) {
  return <div className="section-label">{children}</div>;
}
