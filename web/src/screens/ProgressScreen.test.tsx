import { Profiler } from 'react';
import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as BackendApiModule from '../bridge/BackendApi';
import {
  createTestTransport,
  installTestTransport,
  resetEventHandlers,
  uninstallTestTransport,
  type TestTransport,
} from '../bridge/testing';
import type { FinishedFile, StartTransferArgs } from '../bridge/types';
import { useNavigationStore } from '../stores/navigationStore';
import { DEFAULT_PREFS, resetPrefsStoreForTests, usePrefsStore } from '../stores/prefsStore';
import { applyGatheredProgress, PROGRESS_APPLY_MS, resetTransferStoreForTests, useTransferStore } from '../stores/transferStore';
import { transferProgress as progress } from '../testing/fixtures';
import { ELAPSED_TICK_MS, ProgressScreen } from './ProgressScreen';

let tt: TestTransport;
let stops: BackendApiModule.Unsubscribe[] = [];

const args: StartTransferArgs = {
  udid: '00008110-000A1B2C3D4E5F60',
  destinationRoot: '/home/u/Pictures/Phone',
  destinationStyle: 'dateFolders',
  convertHeicToJpeg: false,
  deleteSourceAfterTransfer: false,
};

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
// Each payload drawn on its own, as if its gathering interval ended at once.
const emit = (payload: unknown) =>
  act(() => {
    expect(tt.emit('transfer-progress', payload)).toBe(true);
    applyGatheredProgress();
  });
const taskbarCalls = () => tt.callsTo('plugin:window|set_progress_bar').map((a) => a.value);

async function showRunning(): Promise<void> {
  useNavigationStore.setState({ currentScreen: 'progress', history: ['devicePicker'] });
  void useTransferStore.getState().start(args);
  render(<ProgressScreen />);
  await flush();
}

beforeEach(async () => {
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
  resetEventHandlers();
  tt = installTestTransport(createTestTransport({ deferred: ['start_transfer'] }));
  resetTransferStoreForTests();
  resetPrefsStoreForTests();
  usePrefsStore.setState({ prefs: { ...DEFAULT_PREFS, destination: '/home/u/Pictures/Phone' } });
  useNavigationStore.setState({ currentScreen: 'devicePicker', history: [] });
  stops = [await useTransferStore.getState().subscribe(), await useTransferStore.getState().subscribeScan()];
});

afterEach(() => {
  cleanup();
  for (const stop of stops) stop();
  uninstallTestTransport();
  vi.useRealTimers();
});

describe('head', () => {
  it('names the destination preference, or says "Transferring…" without one', async () => {
    await showRunning();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Copying to /home/u/Pictures/Phone');
    expect(screen.getByText('Step 2 of 3 · Transferring')).toBeInTheDocument();
    expect(screen.getByText('Keep your device unlocked and connected.')).toBeInTheDocument();
    expect(screen.getByText('Live')).toHaveClass('pill', 'pill-accent');
    act(() => usePrefsStore.setState({ prefs: { ...DEFAULT_PREFS, destination: '' } }));
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Transferring…');
  });
});

describe('enumerating', () => {
  it('before the first payload: scanning title, reading line, "Scanning…" and an indeterminate bar', async () => {
    await showRunning();
    expect(screen.getByText('Scanning device')).toBeInTheDocument();
    expect(screen.getByTestId('current-file')).toHaveTextContent('Reading your device…');
    expect(screen.getByTestId('progress-figure')).toHaveTextContent('Scanning…');
    const bar = screen.getByRole('progressbar', { name: 'Scanning device' });
    expect(bar).toHaveClass('indeterminate');
    expect(bar).not.toHaveAttribute('aria-valuenow');
    expect(bar.querySelector('.fill')).not.toHaveAttribute('style');
    expect(screen.queryByText('%')).toBeNull();
  });

  it('counts what the scan found, then what was handled, while the walk goes on', async () => {
    await showRunning();
    act(() => void tt.emit('scan-progress', { photos: 1200, videos: 34, other: 0, bytes: 0, total: 1234 }));
    expect(screen.getByTestId('progress-figure')).toHaveTextContent(/^1,234 found…$/);

    await emit(progress({ total: 30, inFlightFilename: 'IMG_0001.HEIC' }));
    expect(screen.getByText('Now processing')).toBeInTheDocument();
    expect(screen.getByTestId('current-file')).toHaveTextContent('IMG_0001.HEIC');
    // Nothing handled yet: still the scan's figure.
    expect(screen.getByTestId('progress-figure')).toHaveTextContent('1,234 found…');

    await emit(progress({ total: 30, completed: 1200, skipped: 5 }));
    expect(screen.getByTestId('progress-figure')).toHaveTextContent(/^1,205 copied · scanning…$/);
    // Nothing in flight while enumerating: the reading line again.
    expect(screen.getByTestId('current-file')).toHaveTextContent('Reading your device…');
    expect(screen.getByRole('progressbar')).toHaveClass('indeterminate');
  });

  it('names the file of a single download by the last part of its remote path', async () => {
    await showRunning();
    await emit({ udid: 'u', remotePath: '/DCIM/100APPLE/IMG_0042.MOV', bytesDownloaded: 1, totalBytes: 2 });
    expect(screen.getByTestId('current-file')).toHaveTextContent(/^IMG_0042\.MOV$/);
    // The per-file payload is no aggregate: the screen still waits for the first one.
    expect(screen.getByText('Scanning device')).toBeInTheDocument();
  });
});

describe('counting', () => {
  it.each([
    { name: '7 copied of 9', completed: 7, skipped: 0, total: 9, shown: '77', fill: '77', taskbar: 78 },
    { name: '5 copied and 2 skipped of 9', completed: 5, skipped: 2, total: 9, shown: '77', fill: '77', taskbar: 78 },
    { name: 'no total yet', completed: 0, skipped: 0, total: 0, shown: '0', fill: '0', taskbar: 0 },
    { name: 'all 3 of 3', completed: 3, skipped: 0, total: 3, shown: '100', fill: '100', taskbar: 100 },
  ])('$name shows $shown %', async ({ completed, skipped, total, shown, fill, taskbar }) => {
    await showRunning();
    await emit(progress({ enumerating: false, completed, skipped, total }));
    const figure = screen.getByTestId('progress-figure');
    expect(figure.querySelector('.pct')).toHaveTextContent(new RegExp(`^${shown}%$`));
    expect(figure.querySelector('.of')).toHaveTextContent(`${completed + skipped} of ${total} items`);
    const bar = screen.getByRole('progressbar');
    expect(bar).not.toHaveClass('indeterminate');
    expect(bar).toHaveAttribute('aria-valuenow', shown);
    // The share the stylesheet slides the fill to.
    expect(bar.querySelector<HTMLElement>('.fill')!.style.getPropertyValue('--fill')).toBe(fill);
    await flush();
    expect(taskbarCalls().at(-1)).toEqual({ status: 'normal', progress: taskbar });
  });

  it('the file line says "Transferring…" with nothing in flight once the walk is over', async () => {
    await showRunning();
    await emit(progress({ enumerating: false, total: 4, completed: 4 }));
    expect(screen.getByTestId('current-file')).toHaveTextContent('Transferring…');
  });

  it('metrics: moved bytes with skipped ones, the smoothed speed, the elapsed clock, handled files', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(Date.UTC(2026, 11, 16, 12, 0, 0));
    await showRunning();
    const metric = (label: string) => screen.getByText(label, { selector: '.l' }).previousElementSibling;
    expect(metric('Speed')).toHaveTextContent('—');
    expect(metric('Elapsed')).toHaveTextContent('0 s');

    act(() => vi.advanceTimersByTime(2000));
    await emit(progress({ completed: 2, skipped: 1, bytesTransferred: 3 * 1024 * 1024, bytesSkipped: 1024 * 1024 }));
    expect(metric('Transferred')).toHaveTextContent('4.0 MB');
    expect(metric('Speed')).toHaveTextContent('2.0 MB/s');
    expect(metric('Copied')).toHaveTextContent('3');

    act(() => vi.advanceTimersByTime(59 * ELAPSED_TICK_MS));
    expect(metric('Elapsed')).toHaveTextContent('1 min 1 s');
  });

  it('a failed count shows as a badge in lower case', async () => {
    await showRunning();
    await emit(progress({ completed: 4, failed: 3 }));
    expect(screen.getByText('3 failed')).toHaveClass('pill', 'pill-danger');
    await emit(progress({ completed: 4, failed: 0 }));
    expect(screen.queryByText(/failed$/)).toBeNull();
  });
});

describe('recent files', () => {
  const finished = (n: number, outcome: FinishedFile['outcome']): FinishedFile => ({ filename: `IMG_000${n}.HEIC`, outcome });

  it('shows the last six, oldest first, each with its state', async () => {
    await showRunning();
    expect(screen.queryByTestId('activity')).toBeNull();
    const outcomes: FinishedFile['outcome'][] = ['copied', 'copied', 'failed', 'skipped', 'copied', 'failed', 'skipped'];
    for (const [i, outcome] of outcomes.entries()) await emit(progress({ completed: i + 1, lastFinished: finished(i + 1, outcome) }));
    // A payload without a finished file changes nothing in the list.
    await emit(progress({ completed: 7 }));

    const rows = within(screen.getByTestId('activity')).getAllByRole('listitem');
    expect(rows.map((r) => r.querySelector('.nm')!.textContent)).toEqual([2, 3, 4, 5, 6, 7].map((n) => `IMG_000${n}.HEIC`));
    expect(rows.map((r) => r.querySelector('.st')!.textContent)).toEqual(['Copied', 'Failed', 'Already saved', 'Copied', 'Failed', 'Already saved']);
    expect(rows.map((r) => r.className)).toEqual([
      'activity-row done',
      'activity-row failed',
      'activity-row skipped',
      'activity-row done',
      'activity-row failed',
      'activity-row skipped',
    ]);
    for (const row of rows) {
      expect(row.querySelector('.ic svg')).not.toBeNull();
      expect(row.querySelector('.sz')).toBeEmptyDOMElement();
    }
  });
});

describe('cancel', () => {
  it('"Keep going" closes the dialog and the transfer goes on', async () => {
    const user = userEvent.setup();
    await showRunning();
    await user.click(screen.getByRole('button', { name: 'Cancel Transfer' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Cancel this transfer?' });
    expect(dialog).toHaveTextContent('Items already verified will stay at the destination. In-flight items will stop within a couple of seconds.');
    await user.click(within(dialog).getByRole('button', { name: 'Keep going' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(tt.callsTo('cancel_transfer')).toHaveLength(0);
    expect(useTransferStore.getState().running).toBe(true);
    expect(useNavigationStore.getState().currentScreen).toBe('progress');
  });

  it('confirming calls cancel_transfer once, and the cancellation moves on to the summary', async () => {
    const user = userEvent.setup();
    tt.answer('cancel_transfer', null);
    await showRunning();
    await user.click(screen.getByRole('button', { name: 'Cancel Transfer' }));
    const dialog = screen.getByRole('alertdialog');
    const confirm = within(dialog).getByRole('button', { name: 'Cancel Transfer' });
    expect(confirm).toHaveClass('btn-danger');
    await user.click(confirm);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await flush();
    expect(tt.callsTo('cancel_transfer')).toEqual([{}]);
    // Still here until the transfer has actually stopped; the button stays.
    expect(useNavigationStore.getState().currentScreen).toBe('progress');
    expect(screen.getByRole('button', { name: 'Cancel Transfer' })).toBeEnabled();

    await act(async () => tt.rejectNext('start_transfer', 'device: operation cancelled'));
    await flush();
    expect(useTransferStore.getState().cancelled).toBe(true);
    expect(useNavigationStore.getState().currentScreen).toBe('done');
  });

  it('a cancel request that fails shows its class on a card and the transfer keeps running', async () => {
    const user = userEvent.setup();
    tt.fail('cancel_transfer', 'device: lock poisoned');
    await showRunning();
    await user.click(screen.getByRole('button', { name: 'Cancel Transfer' }));
    await user.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Cancel Transfer' }));
    await flush();
    const card = screen.getByRole('alert');
    expect(card).toHaveTextContent('Transfer failed');
    expect(card).toHaveTextContent('Something went wrong during the transfer. Please try again.');
    expect(useNavigationStore.getState().currentScreen).toBe('progress');
    expect(useTransferStore.getState().running).toBe(true);
  });
});

describe('the move to the summary', () => {
  it.each([
    ['a result', { completed: 1, skipped: 0, failed: [], deleteFailures: [], bytesTransferred: 10 }, null],
    ['a failure', null, 'device: device 00008110 not connected'],
  ])('follows %s', async (_, answer, failure) => {
    await showRunning();
    await act(async () => (failure ? tt.rejectNext('start_transfer', failure) : tt.resolveNext('start_transfer', answer)));
    await flush();
    expect(useNavigationStore.getState().currentScreen).toBe('done');
  });

  it('arriving after the transfer ended moves on at once', async () => {
    useTransferStore.setState({ running: false, cancelled: true });
    useNavigationStore.setState({ currentScreen: 'progress', history: ['settings'] });
    render(<ProgressScreen />);
    expect(useNavigationStore.getState().currentScreen).toBe('done');
  });

  it('an idle store (before the start lands) stays', async () => {
    useNavigationStore.setState({ currentScreen: 'progress', history: [] });
    render(<ProgressScreen />);
    await flush();
    expect(useNavigationStore.getState().currentScreen).toBe('progress');
  });
});

describe('taskbar', () => {
  it('starts at 0 when the screen appears and is cleared when it goes away', async () => {
    await showRunning();
    expect(taskbarCalls()).toEqual([{ status: 'normal', progress: 0 }]);
    cleanup();
    await flush();
    expect(taskbarCalls().at(-1)).toEqual({ status: 'none', progress: 0 });
  });
});

describe('a fast copy', () => {
  const finished = (n: number): FinishedFile => ({ filename: `IMG_${String(n).padStart(4, '0')}.JPG`, outcome: 'copied' });

  it('draws the screen once per interval, whatever the payloads, with the last counts and every finished file once', async () => {
    await showRunning();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let draws = 0;
    cleanup();
    render(
      <Profiler id="progress" onRender={() => void draws++}>
        <ProgressScreen />
      </Profiler>,
    );
    draws = 0;
    // Forty files finish within one interval, as from a card read at speed.
    act(() => {
      for (let n = 1; n <= 40; n++) {
        tt.emit('transfer-progress', progress({ total: 600, completed: n, skipped: 0, bytesTransferred: n * 3_300_000, inFlightFilename: `IMG_${n + 1}.JPG`, lastFinished: finished(n) }));
      }
    });
    expect(draws).toBe(0);
    act(() => void vi.advanceTimersByTime(PROGRESS_APPLY_MS));
    expect(draws).toBe(1);
    expect(screen.getByTestId('progress-figure')).toHaveTextContent('40 copied · scanning…');
    expect(screen.getByTestId('current-file')).toHaveTextContent('IMG_41.JPG');
    const names = () => within(screen.getByTestId('activity')).getAllByRole('listitem').map((r) => r.querySelector('.nm')!.textContent);
    expect(names()).toEqual([35, 36, 37, 38, 39, 40].map((n) => finished(n).filename));

    // Then a few at a time: each interval draws once and adds its files once.
    for (const [from, to] of [[41, 42], [43, 43], [44, 47]] as const) {
      draws = 0;
      act(() => {
        for (let n = from; n <= to; n++) tt.emit('transfer-progress', progress({ total: 600, completed: n, lastFinished: finished(n) }));
      });
      act(() => void vi.advanceTimersByTime(PROGRESS_APPLY_MS));
      expect(draws).toBe(1);
      const shown = names();
      expect(shown.slice(-(to - from + 1))).toEqual(Array.from({ length: to - from + 1 }, (_, i) => finished(from + i).filename));
      expect(new Set(shown).size).toBe(shown.length);
      expect(screen.getByTestId('progress-figure')).toHaveTextContent(`${to} copied · scanning…`);
    }
  });

  it('the summary follows the answer at once, with the last payload taken', async () => {
    await showRunning();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    act(() => {
      tt.emit('transfer-progress', progress({ total: 3, completed: 3, lastFinished: finished(3) }));
      tt.resolveNext('start_transfer', { completed: 3, skipped: 0, failed: [], deleteFailures: [], bytesTransferred: 9 });
    });
    await act(async () => {
      await Promise.resolve();
    });
    expect(useNavigationStore.getState().currentScreen).toBe('done');
    expect(useTransferStore.getState().engine).toMatchObject({ completed: 3 });
    expect(useTransferStore.getState().recent).toEqual([finished(3)]);
  });
});
