import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadScanHistory, SCAN_HISTORY_KEY, useScanHistoryStore } from './scanHistoryStore';

beforeEach(() => {
  localStorage.clear();
  useScanHistoryStore.setState({ byUdid: {} });
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe('loading the scan history', () => {
  it.each([
    ['nothing stored', null, {}],
    ['broken JSON', '{"vol:1A2B3C4D": 17', {}],
    ['null', 'null', {}],
    ['a number', '42', {}],
    ['a string', '"vol:1A2B3C4D"', {}],
    ['an array', '["vol:1A2B3C4D"]', {}],
    ['an empty text', '', {}],
    ['an object', '{"vol:1A2B3C4D":1765886400000,"mtp:x":1}', { 'vol:1A2B3C4D': 1765886400000, 'mtp:x': 1 }],
  ])('%s (%j) loads as %j', (_what, text, expected) => {
    if (text !== null) localStorage.setItem(SCAN_HISTORY_KEY, text);
    expect(loadScanHistory()).toEqual(expected);
  });

  it('missing storage loads as empty', () => {
    vi.stubGlobal('localStorage', undefined);
    expect(loadScanHistory()).toEqual({});
  });

  it('storage that throws on access loads as empty', () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(loadScanHistory()).toEqual({});
    // and writing is dropped without a word
    useScanHistoryStore.setState({ byUdid: { a: 1 } });
    expect(() => useScanHistoryStore.getState().clearAll()).not.toThrow();
    expect(useScanHistoryStore.getState().byUdid).toEqual({});
  });
});

describe('clearing', () => {
  it('clearScan removes a stored id and saves the rest', () => {
    useScanHistoryStore.setState({ byUdid: { a: 1, b: 2 } });
    useScanHistoryStore.getState().clearScan('a');
    expect(useScanHistoryStore.getState().byUdid).toEqual({ b: 2 });
    expect(JSON.parse(localStorage.getItem(SCAN_HISTORY_KEY)!)).toEqual({ b: 2 });
  });

  it('clearScan of an unknown id writes nothing', () => {
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    useScanHistoryStore.setState({ byUdid: { a: 1 } });
    const before = useScanHistoryStore.getState().byUdid;
    useScanHistoryStore.getState().clearScan('toString'); // not an own key either
    useScanHistoryStore.getState().clearScan('b');
    expect(setItem).not.toHaveBeenCalled();
    expect(useScanHistoryStore.getState().byUdid).toBe(before);
    expect(localStorage.getItem(SCAN_HISTORY_KEY)).toBeNull();
  });

  it('clearAll writes {} even when the record was empty already', () => {
    useScanHistoryStore.getState().clearAll();
    expect(localStorage.getItem(SCAN_HISTORY_KEY)).toBe('{}');
    useScanHistoryStore.setState({ byUdid: { a: 1 } });
    localStorage.setItem(SCAN_HISTORY_KEY, '{"a":1}');
    useScanHistoryStore.getState().clearAll();
    expect(useScanHistoryStore.getState().byUdid).toEqual({});
    expect(localStorage.getItem(SCAN_HISTORY_KEY)).toBe('{}');
  });

  it('a write that fails is ignored', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    useScanHistoryStore.setState({ byUdid: { a: 1 } });
    expect(() => useScanHistoryStore.getState().clearScan('a')).not.toThrow();
    expect(useScanHistoryStore.getState().byUdid).toEqual({});
  });
});
