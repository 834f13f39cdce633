import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import * as BackendApi from '../bridge/BackendApi';
import { Icons } from './Icons';
import { ProductLogo } from './ProductLogo';
import { tooltip } from './Tooltip';

// The window-button names are English in every language.
const LABEL = { minimize: 'Minimize', maximize: 'Maximize', restore: 'Restore', close: 'Close' } as const;

/**
 * The frameless window's own title bar: a drag region for moving the window
 * (its buttons excepted), and minimise, maximise/restore and the guarded close.
 */
export function TitleBar() {
  const [maximized, setMaximized] = useState(false);
  const live = useRef(true);
  const lastRead = useRef(0);

  // Only the newest reading counts: an older answer arriving late must not flip the button back.
  const readMaximized = useCallback(() => {
    const ticket = ++lastRead.current;
    void BackendApi.isWindowMaximized().then((value) => {
      if (live.current && ticket === lastRead.current) setMaximized(value);
    });
  }, []);

  useEffect(() => {
    live.current = true;
    readMaximized();
    let unsubscribe: BackendApi.Unsubscribe | null = null;
    void BackendApi.onWindowResize(() => readMaximized()).then((stop) => {
      if (live.current) unsubscribe = stop;
      else stop();
    });
    return () => {
      live.current = false;
      unsubscribe?.();
    };
  }, [readMaximized]);

  function onMouseDown(event: MouseEvent<HTMLElement>) {
    if (event.button !== 0) return;
    if ((event.target as Element).closest('button, .win-controls')) return;
    void BackendApi.startDragging();
  }

  async function toggleMaximize() {
    await BackendApi.toggleMaximizeWindow();
    // The resize event follows in the real window; reading here as well keeps the button right without one.
    readMaximized();
  }

  const Middle = maximized ? Icons.Restore : Icons.Max;
  const middleLabel = maximized ? LABEL.restore : LABEL.maximize;
  return (
    <header className="titlebar" onMouseDown={onMouseDown}>
      <div className="app">
        <ProductLogo size={64} className="badge-logo" />
        <span>Kestrovan</span>
      </div>
      <div className="spacer" />
      <div className="win-controls">
        <button type="button" {...tooltip(LABEL.minimize)} aria-label={LABEL.minimize} onClick={() => void BackendApi.minimizeWindow()}>
          <Icons.Min />
        </button>
        <button type="button" {...tooltip(middleLabel)} aria-label={middleLabel} onClick={() => void toggleMaximize()}>
          <Middle />
        </button>
        <button
          type="button"
          className="close"
          {...tooltip(LABEL.close)}
          aria-label={LABEL.close}
          onClick={() => void BackendApi.closeWindowGuarded()}
        >
          <Icons.Close />
        </button>
      </div>
    </header>
  );
}
