import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration, formatSpeed } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [733.94, '734 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [5.25 * 1048576, '5.3 MB'],
    [1073741824, '1.00 GB'],
    [1.5 * 1073741824, '1.50 GB'],
    [5000 * 1073741824, '5000.00 GB'],
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [Number.NEGATIVE_INFINITY, '0 B'],
    [null, '0 B'],
    [undefined, '0 B'],
  ])('%s reads %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0 s'],
    [0.49, '0 s'],
    [0.5, '1 s'],
    [59.4, '59 s'],
    [59.5, '1 min'],
    [59.6, '1 min'],
    [60, '1 min'],
    [61, '1 min 1 s'],
    [90.5, '1 min 31 s'],
    [119.6, '2 min'],
    [3599.4, '59 min 59 s'],
    [3599.7, '1 h 0 min'],
    [3600, '1 h 0 min'],
    [5400, '1 h 30 min'],
    [7170, '2 h 0 min'],
    [7169, '1 h 59 min'],
    [90000, '25 h 0 min'],
  ])('%s s reads %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it.each([[-1], [-0.0001], [Number.NaN], [Number.POSITIVE_INFINITY], [null], [undefined]])(
    '%s reads "—"',
    (s) => {
      expect(formatDuration(s)).toBe('—');
    },
  );
});

describe('formatSpeed', () => {
  it.each([
    [0, '—'],
    [null, '—'],
    [undefined, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [2048, '2.0 KB/s'],
    [500, '500 B/s'],
    [3 * 1048576, '3.0 MB/s'],
  ])('%s reads %s', (v, text) => {
    expect(formatSpeed(v)).toBe(text);
  });
});
