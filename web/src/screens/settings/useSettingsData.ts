import { useCallback, useEffect, useRef, useState } from 'react';
import * as BackendApi from '../../bridge/BackendApi';
import { errorText } from '../../bridge/transport';
import type { AppInfo, KnownDevice } from '../../bridge/types';
import { useScanHistoryStore } from '../../stores/scanHistoryStore';

export type PendingReset = { kind: 'all' } | { kind: 'device'; id: string; name: string };

export interface SettingsData {
  /** The app_info answer; null until it arrives (and for good when it fails). */
  appInfo: AppInfo | null;
  /** The catalogue's devices, most recently seen first; empty until loaded or when loading fails. */
  knownDevices: KnownDevice[];
  /** The reset awaiting confirmation. */
  pending: PendingReset | null;
  running: boolean;
  /** The error text of the last failed reset. */
  resetError: string | null;
  /** A reset has succeeded during this showing of the screen. */
  resetDone: boolean;
  ask(reset: PendingReset): void;
  /** Closes the confirmation; does nothing while the reset runs. */
  dismiss(): void;
  confirm(): Promise<void>;
}

/** The settings screen's own state for one showing: the app information, the known devices and the reset flow. */
export function useSettingsData(): SettingsData {
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [knownDevices, setKnownDevices] = useState<KnownDevice[]>([]);
  const [pending, setPending] = useState<PendingReset | null>(null);
  const [running, setRunning] = useState(false);
  const [resetError, setResetError] = useState<string | null>(null);
  const [resetDone, setResetDone] = useState(false);
  const live = useRef(true);
  const runningNow = useRef(false);
  // Only the latest device list counts: a reload after a reset overtakes the first load.
  const deviceLoads = useRef(0);

  const loadKnownDevices = useCallback(async () => {
    const load = ++deviceLoads.current;
    let devices: KnownDevice[] = [];
    try {
      const answer = await BackendApi.listKnownDevices();
      devices = Array.isArray(answer) ? answer : [];
    } catch {
      devices = [];
    }
    if (live.current && load === deviceLoads.current) setKnownDevices(devices);
  }, []);

  useEffect(() => {
    live.current = true;
    BackendApi.appInfo().then(
      (info) => {
        if (live.current) setAppInfo(info);
      },
      () => undefined,
    );
    void loadKnownDevices();
    return () => {
      live.current = false;
    };
  }, [loadKnownDevices]);

  const confirm = useCallback(async () => {
    const reset = pending;
    if (reset === null || runningNow.current) return;
    runningNow.current = true;
    setRunning(true);
    setResetError(null);
    try {
      if (reset.kind === 'all') {
        await BackendApi.resetAllData();
        useScanHistoryStore.getState().clearAll();
      } else {
        await BackendApi.resetDeviceData(reset.id);
        useScanHistoryStore.getState().clearScan(reset.id);
      }
      if (live.current) {
        setPending(null);
        setResetDone(true);
        void loadKnownDevices();
      }
    } catch (err) {
      if (live.current) setResetError(errorText(err));
    } finally {
      runningNow.current = false;
      if (live.current) setRunning(false);
    }
  }, [pending, loadKnownDevices]);

  const ask = useCallback((reset: PendingReset) => {
    if (!runningNow.current) setPending(reset);
  }, []);

  const dismiss = useCallback(() => {
    if (!runningNow.current) setPending(null);
  }, []);

  return { appInfo, knownDevices, pending, running, resetError, resetDone, ask, dismiss, confirm };
}
