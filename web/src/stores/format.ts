// Value formatters shared by the progress and summary screens. Every language
// shows the same figures: binary steps, a point as decimal sign.

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/** Bytes as "734 B", "1.5 KB", "1.0 MB", "1.00 GB"; negative or non-finite values read "0 B". */
export function formatBytes(n: number | null | undefined): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '0 B';
  if (n < KIB) return `${Math.round(n)} B`;
  if (n < MIB) return `${(n / KIB).toFixed(1)} KB`;
  if (n < GIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${(n / GIB).toFixed(2)} GB`;
}

const roundHalfUp = (x: number) => Math.floor(x + 0.5);

/**
 * Seconds as "59 s", "1 min 1 s", "1 h 30 min"; "—" when missing, negative or
 * not finite. A part that rounds up to 60 carries into the next unit, so no
 * part ever reads 60.
 */
export function formatDuration(s: number | null | undefined): string {
  if (typeof s !== 'number' || !Number.isFinite(s) || s < 0) return '—';
  if (s < 60) {
    const secs = roundHalfUp(s);
    if (secs < 60) return `${secs} s`;
  }
  if (s < 3600) {
    let mins = Math.floor(s / 60);
    let secs = roundHalfUp(s % 60);
    if (secs === 60) {
      mins += 1;
      secs = 0;
    }
    if (mins < 60) return secs === 0 ? `${mins} min` : `${mins} min ${secs} s`;
  }
  let hours = Math.floor(s / 3600);
  let mins = roundHalfUp((s % 3600) / 60);
  if (mins === 60) {
    hours += 1;
    mins = 0;
  }
  return `${hours} h ${mins} min`;
}

/** Bytes per second as "2.0 KB/s"; "—" when missing, zero or not finite. */
export function formatSpeed(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v) || v === 0) return '—';
  return `${formatBytes(v)}/s`;
}
