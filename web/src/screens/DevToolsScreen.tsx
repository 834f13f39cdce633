import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import * as BackendApi from '../bridge/BackendApi';
import { errorText } from '../bridge/transport';
import type { AppInfo, DatabaseStats } from '../bridge/types';
import { Button } from '../components/Button';
import { Card } from '../components/Card';
import { CanvasHead } from '../components/CanvasHead';
import { IconButton } from '../components/IconButton';
import { Icons } from '../components/Icons';
import { useNavigationStore } from '../stores/navigationStore';

// A support screen: its texts are the same English in every language.

interface Shown {
  info: AppInfo | null;
  stats: DatabaseStats | null;
  error: string | null;
}

/** The application's and the catalogue's diagnostics, reached from the settings screen's version line. */
export function DevToolsScreen() {
  const [shown, setShown] = useState<Shown>({ info: null, stats: null, error: null });
  const live = useRef(true);
  // A slower earlier load must not overwrite what a later Refresh brought.
  const loads = useRef(0);

  // Both answers or neither: a half-filled screen would mix two moments.
  const load = useCallback(async () => {
    const id = ++loads.current;
    try {
      const [info, stats] = await Promise.all([BackendApi.appInfo(), BackendApi.dbHealth()]);
      if (live.current && id === loads.current) setShown({ info, stats, error: null });
    } catch (err) {
      if (live.current && id === loads.current) setShown((s) => ({ ...s, error: errorText(err) }));
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const { info, stats, error } = shown;
  return (
    <>
      <CanvasHead eyebrow="Internal" title="Kestrovan · Dev Tools">
        <IconButton icon={<Icons.Back />} title="Back" onClick={() => useNavigationStore.getState().back()} />
      </CanvasHead>
      <div className="canvas-body gap-3">
        {error !== null && (
          <Card padding="default" className="border-[var(--danger)]! text-[12.5px] text-[var(--danger)]" data-testid="devtools-error">
            {error}
          </Card>
        )}
        <Card padding="default">
          <div className="flex items-center justify-between gap-3">
            <h2 className="text-[13.5px] font-semibold text-[var(--fg-strong)]">App info</h2>
            <Button variant="ghost" onClick={() => void load()}>
              Refresh
            </Button>
          </div>
          {info ? (
            <Facts
              rows={[
                ['Version', info.version],
                ['Backend', info.deviceBackend],
                ['Data dir', <span className="text-[11.5px] break-all">{info.dataDir}</span>],
                ['Log dir', <span className="text-[11.5px] break-all">{info.logDir}</span>],
              ]}
            />
          ) : (
            <Loading />
          )}
        </Card>
        <Card padding="default">
          <h2 className="text-[13.5px] font-semibold text-[var(--fg-strong)]">Database</h2>
          {stats ? (
            <Facts
              rows={[
                ['Schema version', String(stats.user_version)],
                ['Devices', String(stats.devices)],
                ['Assets', String(stats.assets)],
                ['Transfers', String(stats.transfers)],
              ]}
            />
          ) : (
            <Loading />
          )}
        </Card>
      </div>
    </>
  );
}

function Loading() {
  return <p className="mt-2 text-[13px] text-[var(--fg-muted)]">Loading…</p>;
}

function Facts({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="mt-2 grid grid-cols-[max-content_minmax(0,1fr)] gap-x-4 gap-y-1 text-[13px]">
      {rows.map(([term, value]) => (
        <div key={term} className="contents">
          <dt className="text-[var(--fg-muted)]">{term}</dt>
          <dd className="m-0 min-w-0 font-mono text-[var(--fg-strong)]">{value}</dd>
        </div>
      ))}
    </dl>
  );
}
