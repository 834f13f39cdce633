// Test builds only: every class of the stylesheet on one page, for browser tests
// and for a person looking at the screenshots. Nothing here reaches the product.
import type { CSSProperties, ReactNode } from 'react';
import { BADGE_MARKS, ICON_DRAWINGS, ICON_NAMES, ICON_VIEW_BOX, type IconDrawing, type IconName } from '../../assets/icons';
import { CableStage } from '../../screens/devicePicker/CableStage';
import { LOGO_128_URL, LOGO_64_URL } from '../../assets/logos';

function Svg({ drawing, size, stroke, name }: { drawing: IconDrawing; size?: number; stroke?: number; name?: string }) {
  return (
    <svg
      className={drawing.flipRtl ? 'icon-svg icon-flip-rtl' : 'icon-svg'}
      data-icon={name}
      width={size ?? drawing.size}
      height={size ?? drawing.size}
      viewBox={ICON_VIEW_BOX}
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke ?? drawing.stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={drawing.d} />
    </svg>
  );
}

function I({ n, size, stroke }: { n: IconName; size?: number; stroke?: number }) {
  return <Svg drawing={ICON_DRAWINGS[n]} size={size} stroke={stroke} name={n} />;
}

const sectionStyle: CSSProperties = { padding: '8px 24px 24px', borderTop: '1px solid var(--divider)' };
const rowStyle: CSSProperties = { display: 'flex', flexWrap: 'wrap', gap: 10, alignItems: 'center' };
const gridTwo: CSSProperties = { display: 'grid', gridTemplateColumns: 'repeat(2, minmax(0, 1fr))', gap: 16 };

function Section({ title, id, children }: { title: string; id: string; children: ReactNode }) {
  return (
    <section style={sectionStyle} aria-labelledby={id}>
      <h2 className="section-label" id={id}>
        {title}
      </h2>
      {children}
    </section>
  );
}

function Switch({ on, disabled, label }: { on: boolean; disabled?: boolean; label: string }) {
  return <button type="button" role="switch" aria-checked={on} aria-label={label} disabled={disabled} className={on ? 'switch on' : 'switch'} />;
}

function WindowFrame() {
  return (
    <div className="window" data-testid="window" style={{ width: '100%', height: 430 }}>
      <header className="titlebar">
        <div className="app">
          <img className="badge-logo" src={LOGO_64_URL} alt="" aria-hidden="true" />
          <span>Kestrovan</span>
        </div>
        <div className="spacer" />
        <div className="win-controls">
          <button type="button" aria-label="Minimize" title="Minimize">
            <I n="Min" />
          </button>
          <button type="button" aria-label="Maximize" title="Maximize">
            <I n="Max" />
          </button>
          <button type="button" className="close" aria-label="Close" title="Close">
            <I n="Close" />
          </button>
        </div>
      </header>
      <div className="body" data-testid="frame-body">
        <aside className="rail" data-testid="rail">
          <div className="rail-brand">
            <img className="logo" src={LOGO_128_URL} alt="" aria-hidden="true" />
            <div className="text">
              <div className="name">Kestrovan</div>
              <div className="tag">Reliable photo transfer</div>
            </div>
          </div>
          <div className="rail-section-label" id="sp-steps">
            Transfer
          </div>
          <ol className="steps" aria-labelledby="sp-steps" data-testid="steps">
            <li className="step done">
              <span className="node">
                <I n="Check" size={13} stroke={3.2} />
              </span>
              <span className="label">Connect</span>
            </li>
            <li className="step active" aria-current="step">
              <span className="node">2</span>
              <span className="label">Transfer</span>
            </li>
            <li className="step">
              <span className="node">3</span>
              <span className="label">Done</span>
            </li>
          </ol>
          <div className="rail-divider" />
          <div className="rail-section-label">App</div>
          <button type="button" className="step clickable">
            <span className="node">
              <I n="Settings" size={16} />
            </span>
            <span className="label">Settings</span>
          </button>
        </aside>
        <main className="canvas">
          <div className="canvas-head">
            <div className="title-block">
              <div className="eyebrow">Step 2 of 3</div>
              <h1>Style page</h1>
              <div className="sub">Every class of the stylesheet, in the current theme and direction.</div>
            </div>
            <div className="canvas-head-actions">
              <button type="button" className="icon-btn" title="Back" aria-label="Back" data-testid="back-button">
                <I n="Back" />
              </button>
              <button type="button" className="icon-btn" title="Settings" aria-label="Settings">
                <I n="Settings" />
              </button>
            </div>
          </div>
          <div className="canvas-body">
            <div className="card card-pad">
              <p style={{ margin: 0, fontSize: 13 }}>
                A card on the canvas, over the dot grid and the accent glow. Latin text in Inter; <span className="mono">/media/card/DCIM/100APPLE/IMG_0001.HEIC</span> in
                JetBrains Mono; fallback scripts: 日本語の写真 · الصور · Фотографии.
              </p>
            </div>
          </div>
        </main>
      </div>
    </div>
  );
}

/** The body without the rail (driver set-up, developer tools): one column, the dot grid from the edge. */
function NoRailFrame() {
  return (
    <div className="window" style={{ width: '100%', height: 150, marginTop: 12 }}>
      <div className="body no-rail" data-testid="frame-body-no-rail">
        <main className="canvas">
          <div className="canvas-head">
            <div className="title-block">
              <div className="eyebrow">No rail</div>
              <h2 className="title">The canvas takes the whole width</h2>
            </div>
          </div>
        </main>
      </div>
    </div>
  );
}

function Buttons() {
  return (
    <>
      <div style={rowStyle}>
        <button type="button" className="btn btn-primary">
          Primary
        </button>
        <button type="button" className="btn btn-secondary">
          Secondary
        </button>
        <button type="button" className="btn btn-ghost">
          Ghost
        </button>
        <button type="button" className="btn btn-danger">
          Danger
        </button>
        <button type="button" className="btn btn-primary" disabled>
          Disabled
        </button>
        <button type="button" className="btn btn-secondary" disabled>
          Disabled
        </button>
      </div>
      <div style={{ ...rowStyle, marginTop: 12 }}>
        <button type="button" className="btn btn-primary btn-lg">
          Transfer More <I n="ArrowRight" size={16} />
        </button>
        <button type="button" className="btn btn-secondary btn-lg">
          <I n="ExternalLink" size={16} /> Open in Explorer
        </button>
        <button type="button" className="btn btn-primary btn-xl">
          Extra large
        </button>
      </div>
      <div style={{ marginTop: 12, maxWidth: 420 }}>
        <button type="button" className="btn btn-hero btn-xl btn-block" data-testid="hero">
          <span className="label">
            <span className="main">Start Transfer</span>
            <span className="sub">1,234 new items · 4.2 GB</span>
          </span>
        </button>
      </div>
    </>
  );
}

function Controls() {
  return (
    <div style={gridTwo}>
      <div>
        <div style={rowStyle}>
          <Switch on={false} label="Switch off" />
          <Switch on label="Switch on" />
          <Switch on={false} disabled label="Switch disabled" />
          <Switch on disabled label="Switch on, disabled" />
          <button type="button" role="switch" aria-checked="true" aria-label="Switch with its own knob" className="switch on">
            <span className="knob" aria-hidden="true" />
          </button>
        </div>
        <div style={{ ...rowStyle, marginTop: 12 }}>
          <span className="pill">Plain</span>
          <span className="pill pill-success">
            <span className="led" data-testid="led" /> Trusted
          </span>
          <span className="pill pill-warn">
            <span className="led" /> Unlock iPhone to continue
          </span>
          <span className="pill pill-danger">Failed</span>
          <span className="pill pill-accent">New</span>
        </div>
        <div style={{ ...rowStyle, marginTop: 12 }}>
          <div className="seg" role="radiogroup" aria-label="Theme">
            <button type="button" role="radio" aria-checked="false">
              System
            </button>
            <button type="button" role="radio" aria-checked="true" className="on">
              Light
            </button>
            <button type="button" role="radio" aria-checked="false">
              Dark
            </button>
          </div>
          <button type="button" className="icon-btn" data-tooltip="Settings" aria-label="Settings">
            <I n="Settings" />
          </button>
          <div role="tooltip" className="tooltip" style={{ position: 'static' }}>
            /home/anna/Pictures/Phone imports/2026
          </div>
        </div>
        <div className="card card-pad-lg" style={{ marginTop: 12 }}>
          <p style={{ margin: 0, fontSize: 13 }}>A card with the large padding.</p>
        </div>
      </div>
      <div role="radiogroup" aria-label="Organisation">
        <button type="button" role="radio" aria-checked="true" className="radio-card selected">
          <span className="dot-outer" />
          <span className="body">
            <span className="title">Date folders</span>
            <span className="desc">
              2026/12/IMG_0001.HEIC
            </span>
          </span>
          <span className="trailing">
            <I n="Calendar" size={20} />
          </span>
        </button>
        <button type="button" role="radio" aria-checked="false" className="radio-card">
          <span className="dot-outer" />
          <span className="body">
            <span className="title">
              One folder
            </span>
            <span className="desc">
              IMG_0001.HEIC
            </span>
          </span>
          <span className="trailing">
            <I n="Layers" size={20} />
          </span>
        </button>
      </div>
    </div>
  );
}

function IconsTable() {
  return (
    <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(104px, 1fr))', gap: 8 }}>
      {ICON_NAMES.map((name) => (
        <div
          key={name}
          className="card"
          style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 6, padding: '10px 4px', color: 'var(--fg-muted)' }}
        >
          <I n={name} size={24} />
          <span className="mono" style={{ fontSize: 11, color: 'var(--fg)' }}>
            {name}
          </span>
        </div>
      ))}
    </div>
  );
}

function Connect() {
  return (
    <div className="connect-hero" style={{ minHeight: 520 }}>
      <CableStage />
      <h3 className="connect-headline" style={{ marginTop: 28 }}>
        Connect a device
      </h3>
      <p className="connect-sub">Plug in an iPhone, a camera or a memory card.</p>
      <div className="searching" data-testid="searching">
        <span>Searching</span>
        <span className="blip" />
        <span className="blip" />
        <span className="blip" />
      </div>
      <div className="trouble">
        <details open>
          <summary>Not showing up?</summary>
          <ul>
            <li>Unlock the phone and tap Trust.</li>
            <li>Try another cable or port.</li>
          </ul>
        </details>
      </div>
    </div>
  );
}

function Setup() {
  return (
    <>
      <div className="card device-card">
        <div className="device-avatar" aria-hidden="true">
          {Array.from({ length: 9 }, (_, i) => (
            <span key={i} />
          ))}
        </div>
        <div className="device-meta">
          <div className="name">Ada’s iPhone</div>
          <div className="row">
            <span>iPhone</span>
            <span className="sep" />
            <span>Connected via USB</span>
            <span className="pill pill-success">
              <span className="led" /> Trusted
            </span>
          </div>
        </div>
        <button type="button" className="btn btn-ghost">
          Change
        </button>
      </div>
      <div className="card dest-row" style={{ marginTop: 12 }}>
        <div className="path">
          <I n="FolderOpen" size={16} />
          <span>home</span>
          <span className="crumb-sep">›</span>
          <span>ada</span>
          <span className="crumb-sep">›</span>
          <span className="leaf">Pictures</span>
        </div>
        <button type="button" className="btn btn-secondary">
          Change
        </button>
        <button type="button" className="btn btn-ghost">
          <I n="ExternalLink" size={14} /> Open
        </button>
      </div>
      <div className="card options-list" style={{ marginTop: 12 }}>
        <div className="opt-row">
          <div className="icon">
            <I n="Convert" size={14} />
          </div>
          <div className="body">
            <div className="ttl">Convert HEIC to JPEG</div>
            <div className="desc">Wider compatibility, a little larger.</div>
          </div>
          <Switch on label="Convert HEIC to JPEG" />
        </div>
        <div className="opt-row">
          <div className="icon">
            <I n="Skip" size={14} />
          </div>
          <div className="body">
            <div className="ttl">Skip duplicates</div>
            <div className="desc">Files already copied here are left alone.</div>
          </div>
          <Switch on label="Skip duplicates" />
        </div>
        <div className="opt-row danger">
          <div className="icon">
            <I n="Trash" size={14} />
          </div>
          <div className="body">
            <div className="ttl">Delete from device after transfer</div>
            <div className="desc">Removes the originals once verified.</div>
          </div>
          <Switch on={false} label="Delete from device after transfer" />
        </div>
      </div>
    </>
  );
}

function Progress() {
  return (
    <div className="card xfer-card">
      <div className="xfer-headline">
        <div className="l">
          <div className="tt">Now processing</div>
          <div className="nm">IMG_4821_with_a_rather_long_file_name_for_the_ellipsis.HEIC</div>
        </div>
        <div className="r" data-testid="xfer-r">
          <div className="pct">
            62<span className="sign">%</span>
          </div>
          <div className="of">740 of 1,194 items</div>
        </div>
      </div>
      <div className="xfer-bar">
        <div className="fill" data-testid="bar-fill" style={{ '--fill': 62 }} />
      </div>
      <div className="xfer-bar indeterminate">
        <div className="fill" data-testid="bar-indeterminate" />
      </div>
      <div className="xfer-meta-row">
        {[
          ['740', 'Copied'],
          ['12', 'Skipped'],
          ['1', 'Failed'],
          ['38 MB/s', 'Speed'],
        ].map(([v, l]) => (
          <div className="m" key={l}>
            <div className="v">{v}</div>
            <div className="l">{l}</div>
          </div>
        ))}
      </div>
      <div className="activity">
        <div className="activity-row done">
          <span className="ic">
            <I n="Check" size={14} stroke={2.4} />
          </span>
          <span className="nm">IMG_4819.HEIC</span>
          <span className="sz" />
          <span className="st">Copied</span>
        </div>
        <div className="activity-row failed">
          <span className="ic">
            <I n="X" size={14} />
          </span>
          <span className="nm">IMG_4820.MOV</span>
          <span className="sz">1.2 GB</span>
          <span className="st">Failed</span>
        </div>
        <div className="activity-row skipped">
          <span className="ic">
            <I n="Skip" size={14} />
          </span>
          <span className="nm">IMG_4821.HEIC</span>
          <span className="sz">2.4 MB</span>
          <span className="st">Already saved</span>
        </div>
      </div>
      <div className="xfer-headline">
        <div className="l">
          <div className="tt">Scanning device</div>
        </div>
        <div className="r">
          <div className="xfer-scan-line">12 copied · scanning…</div>
        </div>
      </div>
      <div className="card card-pad xfer-aside">
        <span className="pill pill-danger">1 failed</span>
      </div>
      <div className="card card-pad xfer-aside xfer-error" role="note">
        <div className="ttl">Connection lost</div>
        <div className="sub">Reconnect the cable, then continue.</div>
      </div>
      <div className="xfer-actions">
        <button type="button" className="btn btn-ghost">
          <I n="X" size={16} /> Cancel Transfer
        </button>
      </div>
    </div>
  );
}

function Summary() {
  return (
    <>
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(4, 1fr)', gap: 16 }}>
        {(
          [
            ['', BADGE_MARKS.check, 'All done'],
            ['partial', BADGE_MARKS.warning, 'Items not copied: 2'],
            ['cancelled', BADGE_MARKS.pause, 'Transfer paused'],
            ['failed', BADGE_MARKS.warning, 'Transfer failed'],
          ] as const
        ).map(([kind, mark, title]) => (
          <div className="done-hero" key={title}>
            <div className={kind ? `done-badge ${kind}` : 'done-badge'} data-testid={`badge-${kind || 'done'}`}>
              <Svg drawing={mark} />
            </div>
            <h3 className="done-title">{title}</h3>
            <p className="done-sub">
              <b>4.2 GB</b> transferred in <b>3m 12s</b>
            </p>
          </div>
        ))}
      </div>
      <div className="result-grid">
        {(
          [
            ['info', '1,194', 'Total'],
            ['success', '1,181', 'Copied'],
            ['muted', '12', 'Skipped'],
            ['danger', '1', 'Failed'],
          ] as const
        ).map(([kind, v, l]) => (
          <div className={`result-card ${kind}`} key={l} data-testid={`result-${kind}`}>
            <span className="accent-bar" />
            <div className="v">{v}</div>
            <div className="l">{l}</div>
          </div>
        ))}
      </div>
      <div className="done-footer">
        <div className="path-line">
          <I n="FolderOpen" size={14} />
          <span>/home/ada/Pictures/2026</span>
        </div>
        <div className="done-actions">
          <button type="button" className="btn btn-secondary btn-lg">
            <I n="ExternalLink" size={16} /> Open in Explorer
          </button>
          <button type="button" className="btn btn-primary btn-lg">
            Transfer More <I n="ArrowRight" size={16} />
          </button>
        </div>
      </div>
      <div className="done-hero">
        <p className="done-sub done-explain">The destination drive ran out of space. Choose a different folder and try again.</p>
        <p className="done-raw-error">io: writing /home/ada/Pictures/2026/IMG_4821.HEIC: no space left on device</p>
        <div className="done-stack">
          <button type="button" className="btn btn-primary btn-lg btn-block">
            Continue Transfer <I n="ArrowRight" size={16} />
          </button>
          <button type="button" className="btn btn-secondary btn-lg btn-block">
            Done
          </button>
        </div>
        <div className="done-footer">
          <div className="path-line">
            <I n="FolderOpen" size={14} />
            <span className="path-text">/home/ada/Pictures/2026/a folder with a rather long name for the ellipsis</span>
          </div>
        </div>
        <div className="card card-pad done-open-error">Couldn't open the destination folder: io: permission denied</div>
        <div className="card done-failed">
          <button type="button" className="done-failed-head" aria-expanded="true">
            <span>2 failed items</span>
            <span className="done-failed-mark" aria-hidden="true">
              ▾
            </span>
          </button>
          <p className="done-failed-note">These items are still on the device. The next transfer tries them again.</p>
          <ul className="done-failed-list">
            <li>
              <span className="done-failed-path">IMG_4820.MOV</span> — device unavailable: read timed out
            </li>
            <li>
              <span className="done-failed-path">/DCIM/101APPLE</span> — libimobiledevice ffi error: afc_read_directory(/DCIM/101APPLE) returned 8
            </li>
          </ul>
        </div>
        <div className="card card-pad done-delete-notice">
          <div className="ttl">1 item(s) transferred but could not be removed from the device</div>
          <div className="sub">These files are safe at the destination. Free up space manually on your device if needed.</div>
        </div>
      </div>
    </>
  );
}

function Settings() {
  const rows: Array<[IconName, string, string, ReactNode]> = [
    ['Folder', 'Destination', '/home/ada/Pictures', <button key="c" type="button" className="btn btn-secondary">Change</button>],
    ['Sun', 'Theme', 'Follows the system', <Switch key="s" on={false} label="Theme" />],
    ['Globe', 'Language', 'English', <span key="p" className="pill">en</span>],
    ['Zap', 'Reduce motion', 'Fewer animations', <Switch key="z" on label="Reduce motion" />],
    ['Chart', 'Share usage data', 'Anonymous counts only', <Switch key="u" on={false} label="Share usage data" />],
    ['Moon', 'Dark theme', 'Shown while the theme is dark', <span key="m" />],
  ];
  return (
    <div className="settings-group">
      <h3 className="grp-title">General</h3>
      <div className="card">
        {rows.map(([icon, ttl, sub, control]) => (
          <div className="set-row" key={ttl}>
            <div className="ic">
              <I n={icon} size={16} />
            </div>
            <div className="body">
              <div className="ttl">{ttl}</div>
              <div className="sub">{sub}</div>
            </div>
            {control}
          </div>
        ))}
      </div>
    </div>
  );
}

function Framework() {
  // The few elements styled by the framework's utilities, through the alias tokens.
  return (
    <div style={gridTwo}>
      <div>
        <div
          role="alert"
          className="border-b border-[color-mix(in_oklch,var(--error)_30%,transparent)] bg-[color-mix(in_oklch,var(--error)_10%,transparent)] px-4 py-2 text-xs text-[var(--error)]"
        >
          <div className="truncate">Device: usbmuxd is not running</div>
        </div>
        <select
          aria-label="Language"
          className="mt-3 h-9 rounded border border-[var(--border-default)] bg-[var(--bg-surface)] px-3 text-sm text-[var(--text-primary)] focus:border-[var(--accent)] focus:outline-none focus:ring-2 focus:ring-[color-mix(in_oklab,var(--accent)_30%,transparent)]"
          defaultValue="en"
        >
          <option value="en">English</option>
          <option value="de">Deutsch</option>
        </select>
      </div>
      <div
        role="dialog"
        aria-labelledby="sp-dialog-title"
        className="w-full max-w-md rounded-lg border border-[var(--border-default)] bg-[var(--bg-surface)] p-5 shadow-xl"
      >
        <h3 id="sp-dialog-title" className="text-base font-semibold text-[var(--text-primary)]">
          Transfer in progress
        </h3>
        <p className="mt-2 text-sm text-[var(--text-secondary)]">Closing the window will cancel the transfer.</p>
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className="btn btn-ghost">
            Keep transferring
          </button>
          <button type="button" className="btn btn-danger">
            Cancel and close
          </button>
        </div>
      </div>
    </div>
  );
}

export function StylePage() {
  return (
    <div className="style-page" data-testid="style-page" style={{ minHeight: '100%', background: 'var(--bg-app)', color: 'var(--fg)' }}>
      <WindowFrame />
      <NoRailFrame />
      <Section title="Buttons" id="sp-buttons">
        <Buttons />
      </Section>
      <Section title="Controls" id="sp-controls">
        <Controls />
      </Section>
      <Section title="Icons" id="sp-icons">
        <IconsTable />
      </Section>
      <Section title="Connect" id="sp-connect">
        <Connect />
      </Section>
      <Section title="Device set-up" id="sp-setup">
        <Setup />
      </Section>
      <Section title="Progress" id="sp-progress">
        <Progress />
      </Section>
      <Section title="Summary" id="sp-summary">
        <Summary />
      </Section>
      <Section title="Settings" id="sp-settings">
        <Settings />
      </Section>
      <Section title="Framework-styled" id="sp-framework">
        <Framework />
      </Section>
    </div>
  );
}
