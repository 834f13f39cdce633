// Scan times per device id, kept in the web view's local storage. The page
// adds no entries; the data resets remove them.

import { create } from 'zustand';

export const SCAN_HISTORY_KEY = 'kestrovan:scanHistory:v1';

export type ScanHistory = Record<string, number>;

export interface ScanHistoryState {
  byUdid: ScanHistory;
  /** Removes `udid` and saves; an id that is not stored changes and writes nothing. */
  clearScan(udid: string): void;
  /** Empties the record and saves it. */
  clearAll(): void;
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored record; empty when storage is missing or holds nothing, broken JSON or a non-object. */
export function loadScanHistory(): ScanHistory {
  try {
    const text = storage()?.getItem(SCAN_HISTORY_KEY);
    if (text === null || text === undefined) return {};
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {};
    return parsed as ScanHistory;
  } catch {
    return {};
  }
}

function save(byUdid: ScanHistory): void {
  try {
    storage()?.setItem(SCAN_HISTORY_KEY, JSON.stringify(byUdid));
  } catch {
    // A history that cannot be written only means the next scan starts afresh.
  }
}

export const useScanHistoryStore = create<ScanHistoryState>()((set, get) => ({
  byUdid: loadScanHistory(),

  clearScan(udid) {
    const current = get().byUdid;
    if (!Object.hasOwn(current, udid)) return;
    const next = { ...current };
    delete next[udid];
    set({ byUdid: next });
    save(next);
  },

  clearAll() {
    set({ byUdid: {} });
    save({});
  },
}));
