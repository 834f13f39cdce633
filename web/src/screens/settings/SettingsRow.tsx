import type { ReactNode } from 'react';

export interface SettingsRowProps {
  icon: ReactNode;
  title: ReactNode;
  sub?: ReactNode;
  /** The control at the end of the row. */
  children?: ReactNode;
}

/** One row of a settings card: icon, title, optional sub line, and the control on the right. */
export function SettingsRow({ icon, title, sub, children }: SettingsRowProps) {
  return (
    <div className="set-row">
      <span className="ic">{icon}</span>
      <div className="body">
        <div className="ttl">{title}</div>
        {sub != null && sub !== '' && <div className="sub">{sub}</div>}
      </div>
      <div className="flex min-w-0 items-center justify-end">{children}</div>
    </div>
  );
}

/** A group's caption and its card. */
export function SettingsGroup({ title, children }: { title: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-group">
      <h2 className="grp-title">{title}</h2>
      {children}
    </section>
  );
}
