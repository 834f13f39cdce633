import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createTestTransport,
  installTestTransport,
  resetEventHandlers,
  uninstallTestTransport,
  type TestTransport,
} from '../bridge/testing';
import type { DeviceInfo } from '../bridge/types';
import { initialDeviceState, useDeviceStore } from '../stores/deviceStore';
import { useNavigationStore } from '../stores/navigationStore';
import { DEFAULT_PREFS, resetPrefsStoreForTests, usePrefsStore } from '../stores/prefsStore';
import { initialTransferState, resetTransferStoreForTests, useTransferStore, type TransferState } from '../stores/transferStore';
import { connectedDevice, transferProgress as engine, transferResult as result } from '../testing/fixtures';
import { setUiLanguage } from '../texts/i18n';
import { DoneScreen } from './DoneScreen';

let tt: TestTransport;
const T0 = Date.UTC(2026, 11, 16, 12, 0, 0);
const DEST = '/home/u/Pictures/Phone';
const NOTIFY = 'plugin:notification|notify';

const device = (id: string, name: string): DeviceInfo => connectedDevice({ id, name });
const IPHONE = device('00008110-000A1B2C3D4E5F60', 'Anna’s iPhone');
const PIXEL = device('mtp:usb#vid_18d1&pid_4ee1#ABC', 'Pixel 8');

const failedFile = (n: number, error: string) => ({ assetId: n, filename: `IMG_000${n}.HEIC`, attempts: 1, error });

/** The store as a transfer leaves it: `durationMs` from start to answer. */
function ended(outcome: Partial<TransferState>, durationMs = 10_000): void {
  useTransferStore.setState({
    ...initialTransferState,
    destination: DEST,
    startedAt: T0,
    finishedAt: T0 + durationMs,
    ...outcome,
  });
}

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
const show = async () => {
  const view = render(<DoneScreen />);
  await flush();
  return view;
};
const card = (kind: string) => screen.getByTestId(`result-${kind}`).querySelector('.v')!;

function setHidden(hidden: boolean): void {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
}

beforeEach(() => {
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
  resetEventHandlers();
  tt = installTestTransport(
    createTestTransport({
      answers: {
        count_media_in_folder: { photos: 1000, videos: 234, total: 1234 },
        open_folder: null,
        'plugin:notification|is_permission_granted': true,
      },
      deferred: ['start_transfer'],
    }),
  );
  resetTransferStoreForTests();
  resetPrefsStoreForTests();
  useDeviceStore.setState({ ...initialDeviceState, devices: [IPHONE, PIXEL], selectedUdid: IPHONE.id, initialLoading: false });
  useNavigationStore.setState({ currentScreen: 'done', history: ['devicePicker', 'progress'] });
  setHidden(false);
});

afterEach(() => {
  cleanup();
  uninstallTestTransport();
  delete (document as unknown as Record<string, unknown>).hidden;
  delete (document as unknown as Record<string, unknown>).visibilityState;
});

describe('layouts, in their order', () => {
  it('cancelled wins over a result and an error', async () => {
    ended({ cancelled: true, result: result({ completed: 3 }), lastError: 'device: x' });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Transfer cancelled');
    expect(screen.getByTestId('done-badge-pause')).toHaveClass('done-badge', 'cancelled');
  });

  it('failed when there is no result and an error text', async () => {
    ended({ lastError: 'device: device 00008110 not connected' });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Transfer failed');
    expect(screen.getByTestId('done-badge-warning')).toHaveClass('done-badge', 'failed');
  });

  it('success otherwise', async () => {
    ended({ result: result({ completed: 3, bytesTransferred: 3_000_000 }) });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Done!');
    expect(screen.getByText('Step 3 of 3 · Complete')).toBeInTheDocument();
    expect(screen.getByTestId('done-badge-check')).not.toHaveClass('cancelled');
  });
});

describe('success', () => {
  it.each([
    { name: '0 copied, 0 failed, some skipped', r: result({ skipped: 40 }), title: 'Already up to date' },
    { name: '0 copied, 0 failed, nothing skipped', r: result(), title: 'Already up to date' },
    { name: '0 copied and 1 failed', r: result({ failed: [failedFile(1, 'io: denied')] }), title: 'Items not copied: 1' },
    { name: '1 copied', r: result({ completed: 1, bytesTransferred: 2048 }), title: 'All done' },
  ])('$name shows $title', async ({ r, title }) => {
    ended({ result: r }, 2000);
    await show();
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent(title);
    const sub = document.querySelector('.done-sub')!;
    if (title === 'Already up to date') expect(sub).toHaveTextContent(/^Everything found was already at the destination\.$/);
    else expect(sub.textContent).toMatch(/^\S+ K?B transferred in 2 s( · avg .+\/s)?$/);
  });

  it('the byte line: moved bytes, the duration and the average speed', async () => {
    ended({ result: result({ completed: 30, bytesTransferred: 30 * 1024 * 1024 }) }, 10_000);
    await show();
    const sub = document.querySelector('.done-sub')!;
    expect(sub).toHaveTextContent(/^30\.0 MB transferred in 10 s · avg 3\.0 MB\/s$/);
    expect([...sub.querySelectorAll('b')].map((b) => b.textContent)).toEqual(['30.0 MB', '10 s', '3.0 MB/s']);
  });

  it.each([
    ['equal start and finish times', { startedAt: T0, finishedAt: T0 }, '0 s'],
    ['no finish time', { startedAt: T0, finishedAt: null }, '—'],
  ])('%s give no average speed', async (_, times, duration) => {
    ended({ result: result({ completed: 2, bytesTransferred: 5000 }), ...times });
    await show();
    expect(document.querySelector('.done-sub')).toHaveTextContent(new RegExp(`^4\\.9 KB transferred in ${duration}$`));
  });

  it('the four result cards with their counts', async () => {
    ended({ result: result({ completed: 1181, skipped: 12, failed: [failedFile(1, 'x')] }) });
    await show();
    expect(card('info')).toHaveTextContent('1,234');
    expect(card('success')).toHaveTextContent('1,181');
    expect(card('muted')).toHaveTextContent('12');
    expect(card('danger')).toHaveTextContent('1');
    expect([...document.querySelectorAll('.result-card .l')].map((l) => l.textContent)).toEqual(['Total', 'Copied', 'Skipped', 'Failed']);
  });

  it('the sub line names the selected listed device, and is absent without one', async () => {
    useDeviceStore.setState({ selectedUdid: PIXEL.id });
    ended({ result: result({ completed: 1 }) });
    const view = await show();
    expect(document.querySelector('.canvas-head .sub')).toHaveTextContent(/^Everything new from Pixel 8 is now on your PC\.$/);
    expect(document.querySelector('.canvas-head .sub b')).toHaveTextContent('Pixel 8');
    view.unmount();

    for (const selection of [{ selectedUdid: null }, { selectedUdid: 'vol:gone', devices: [IPHONE] }]) {
      useDeviceStore.setState(selection);
      const again = await show();
      expect(document.querySelector('.canvas-head .sub')).toBeNull();
      again.unmount();
    }
  });

  it('the sub line does not say everything is on the PC when a file or a folder the device would not list failed', async () => {
    useDeviceStore.setState({ selectedUdid: PIXEL.id });
    for (const failed of [
      failedFile(3, 'io: Input/output error (os error 5)'),
      { assetId: 0, filename: '/DCIM/101APPLE', attempts: 1, error: 'libimobiledevice ffi error: afc_read_directory(/DCIM/101APPLE) returned 8' },
    ]) {
      ended({ result: result({ completed: 4, failed: [failed] }) });
      const view = await show();
      expect(card('danger')).toHaveTextContent('1');
      expect(document.querySelector('.canvas-head .sub')).toBeNull();
      expect(document.body).not.toHaveTextContent(/is now on your PC/);
      view.unmount();
    }
  });

  const LISTING_REFUSED = {
    assetId: 0,
    filename: '/DCIM/101APPLE',
    attempts: 1,
    error: 'libimobiledevice ffi error: afc_read_directory(/DCIM/101APPLE) returned 8',
  };

  it.each([
    { name: 'a file', failed: [failedFile(3, 'io: Input/output error (os error 5)')], heading: 'Items not copied: 1' },
    { name: 'a folder the device would not list', failed: [LISTING_REFUSED], heading: 'Items not copied: 1' },
    { name: 'a file and a folder', failed: [failedFile(3, 'codec: bad header'), LISTING_REFUSED], heading: 'Items not copied: 2' },
  ])('with $name failed it says not everything was copied, under an amber warning instead of the check', async ({ failed, heading }) => {
    ended({ result: result({ completed: 40, bytesTransferred: 4_000_000, failed }) });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(/^Finished with problems$/);
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent(new RegExp(`^${heading}$`));
    expect(document.body).not.toHaveTextContent(/Done!|All done/);
    expect(screen.queryByTestId('done-badge-check')).toBeNull();
    expect(screen.getByTestId('done-badge-partial')).toHaveClass('done-badge', 'partial');
    expect(screen.getByTestId('done-badge-partial')).not.toHaveClass('failed');
    // What is left behind, and that it is not lost, shows without opening the list.
    expect(screen.getByRole('button', { name: new RegExp(`^${failed.length} failed items`) })).toHaveAttribute('aria-expanded', 'false');
    expect(screen.getByText('These items are still on the device. The next transfer tries them again.')).toBeInTheDocument();
    // The bytes that did come across are still told.
    expect(document.querySelector('.done-sub')).toHaveTextContent(/^3\.8 MB transferred in 10 s · avg /);
  });

  it('with nothing failed it is "Done!" and "All done" under the check, and says nothing is left on the device', async () => {
    ended({ result: result({ completed: 40, bytesTransferred: 4_000_000 }) });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(/^Done!$/);
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent(/^All done$/);
    expect(screen.getByTestId('done-badge-check')).toBeInTheDocument();
    expect(screen.queryByTestId('done-badge-partial')).toBeNull();
    expect(screen.queryByText(/still on the device/)).toBeNull();
  });

  it('with failed items the texts follow the page language', async () => {
    await setUiLanguage('de');
    try {
      ended({ result: result({ completed: 4, failed: [LISTING_REFUSED] }) });
      await show();
      expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(/^Mit Problemen abgeschlossen$/);
      expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent(/^Nicht kopierte Elemente: 1$/);
      expect(screen.getByText('Diese Elemente sind noch auf dem Gerät. Die nächste Übertragung versucht sie erneut.')).toBeInTheDocument();
    } finally {
      await setUiLanguage('en');
    }
  });

  it('the destination line and the two buttons; Transfer More goes back to the start', async () => {
    const user = userEvent.setup();
    ended({ result: result({ completed: 1 }) });
    await show();
    expect(screen.getByTestId('destination-line')).toHaveTextContent(DEST);
    expect(screen.getByTestId('destination-line')).toHaveAttribute('data-tooltip', DEST);
    await user.click(screen.getByRole('button', { name: 'Transfer More' }));
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
    expect(useTransferStore.getState().result).toBeNull();
  });

  it('the settings icon leaves the summary as it is', async () => {
    const user = userEvent.setup();
    ended({ result: result({ completed: 1 }) });
    await show();
    await user.click(screen.getByRole('button', { name: 'Settings' }));
    expect(useNavigationStore.getState().currentScreen).toBe('settings');
    expect(useTransferStore.getState().result).toEqual(result({ completed: 1 }));
  });

  it('the failed-items list starts closed and opens and closes on its header', async () => {
    const user = userEvent.setup();
    ended({ result: result({ completed: 2, failed: [failedFile(3, 'io: Permission denied (os error 13)'), failedFile(5, 'codec: bad header')] }) });
    await show();
    const header = screen.getByRole('button', { name: /2 failed items/ });
    expect(header).toHaveAttribute('aria-expanded', 'false');
    expect(header).toHaveTextContent('▸');
    expect(screen.queryByText(/IMG_0003/)).toBeNull();
    await user.click(header);
    expect(header).toHaveAttribute('aria-expanded', 'true');
    expect(header).toHaveTextContent('▾');
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'IMG_0003.HEIC — io: Permission denied (os error 13)',
      'IMG_0005.HEIC — codec: bad header',
    ]);
    await user.click(header);
    expect(screen.queryByText(/IMG_0003/)).toBeNull();
  });

  it.each([
    ['en-US', '1,234'],
    ['de-DE', '1.234'],
  ])('the failed-items count is grouped as the Failed card is, in the system locale %s', async (locale, grouped) => {
    const spies = [
      vi.spyOn(navigator, 'languages', 'get').mockReturnValue([locale]),
      vi.spyOn(navigator, 'language', 'get').mockReturnValue(locale),
    ];
    try {
      const failed = Array.from({ length: 1234 }, (_, i) => failedFile(i, 'io: Input/output error (os error 5)'));
      ended({ result: result({ completed: 1, failed }) });
      await show();
      expect(card('danger')).toHaveTextContent(grouped);
      expect(screen.getByRole('button', { name: `${grouped} failed items` })).toBeInTheDocument();
      expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent(`Items not copied: ${grouped}`);
    } finally {
      for (const spy of spies) spy.mockRestore();
    }
  });

  it('the delete-failures notice shows only with entries', async () => {
    ended({ result: result({ completed: 2, deleteFailures: [failedFile(1, 'x'), failedFile(2, 'y')] }) });
    const view = await show();
    expect(screen.getByText('2 item(s) transferred but could not be removed from the device')).toBeInTheDocument();
    view.unmount();
    ended({ result: result({ completed: 2 }) });
    await show();
    expect(screen.queryByText(/could not be removed/)).toBeNull();
  });
});

describe('the folder total', () => {
  it('shows "—" before its answer and the answer after', async () => {
    tt.defer('count_media_in_folder');
    ended({ result: result({ completed: 1 }) });
    await show();
    expect(card('info')).toHaveTextContent(/^—$/);
    expect(tt.callsTo('count_media_in_folder')).toEqual([{ path: DEST }]);
    await act(async () => tt.resolveNext('count_media_in_folder', { photos: 1, videos: 1, total: 2 }));
    expect(card('info')).toHaveTextContent(/^2$/);
  });

  it('a failure leaves "—"', async () => {
    tt.fail('count_media_in_folder', `not a directory: ${DEST}`);
    ended({ result: result({ completed: 1 }) });
    await show();
    expect(card('info')).toHaveTextContent(/^—$/);
  });

  it.each([
    ['cancelled', { cancelled: true, engine: engine({ completed: 1 }) }],
    ['failed', { lastError: 'device: operation failed' }],
  ])('is never asked in the %s layout', async (_, outcome) => {
    ended(outcome);
    await show();
    expect(tt.callsTo('count_media_in_folder')).toEqual([]);
  });

  it('is not asked without a destination', async () => {
    ended({ result: result({ completed: 1 }), destination: null });
    await show();
    expect(tt.callsTo('count_media_in_folder')).toEqual([]);
    expect(screen.getByRole('button', { name: 'Open in Explorer' })).toBeDisabled();
    expect(screen.queryByTestId('destination-line')).toBeNull();
  });

  it('a late total of an earlier showing is dropped', async () => {
    tt.defer('count_media_in_folder');
    ended({ result: result({ completed: 1 }) });
    const first = await show();
    first.unmount();
    await show();
    expect(tt.pendingCount('count_media_in_folder')).toBe(2);
    await act(async () => tt.resolveNext('count_media_in_folder', { photos: 111, videos: 0, total: 111 }));
    expect(card('info')).toHaveTextContent(/^—$/);
    await act(async () => tt.resolveNext('count_media_in_folder', { photos: 222, videos: 0, total: 222 }));
    expect(card('info')).toHaveTextContent(/^222$/);
  });

  it('a late total for a destination that changed is dropped', async () => {
    tt.defer('count_media_in_folder');
    ended({ result: result({ completed: 1 }) });
    await show();
    act(() => useTransferStore.setState({ destination: '/media/B' }));
    await flush();
    expect(tt.callsTo('count_media_in_folder')).toEqual([{ path: DEST }, { path: '/media/B' }]);
    await act(async () => tt.resolveNext('count_media_in_folder', { photos: 9, videos: 0, total: 9 }));
    expect(card('info')).toHaveTextContent(/^—$/);
    await act(async () => tt.resolveNext('count_media_in_folder', { photos: 5, videos: 0, total: 5 }));
    expect(card('info')).toHaveTextContent(/^5$/);
  });
});

describe('Open in Explorer', () => {
  it('opens the destination; a failure shows its line, and the next attempt clears it first', async () => {
    const user = userEvent.setup();
    tt.fail('open_folder', 'io: No such file or directory (os error 2)');
    ended({ result: result({ completed: 1 }) });
    await show();
    await user.click(screen.getByRole('button', { name: 'Open in Explorer' }));
    expect(tt.callsTo('open_folder')).toEqual([{ path: DEST }]);
    expect(screen.getByRole('alert')).toHaveTextContent(
      /^Couldn't open the destination folder: io: No such file or directory \(os error 2\)$/,
    );

    tt.answer('open_folder', null).defer('open_folder');
    await user.click(screen.getByRole('button', { name: 'Open in Explorer' }));
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => tt.resolveNext('open_folder', null));
    expect(screen.queryByRole('alert')).toBeNull();
    // The screen stays where it is.
    expect(useNavigationStore.getState().currentScreen).toBe('done');
  });
});

describe('cancelled', () => {
  it.each([
    ['the last payload', { engine: engine({ completed: 1200, skipped: 34 }) }, '1,234'],
    ['nothing at all', {}, '0'],
  ])('counts what was done so far from %s', async (_, outcome, count) => {
    ended({ cancelled: true, ...outcome });
    await show();
    expect(screen.getByText(new RegExp(`^Your progress is saved \\(${count} done so far\\)\\.`))).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Continue Transfer' })).toHaveClass('btn-primary', 'btn-lg', 'btn-block');
    expect(screen.getByRole('button', { name: 'Done' })).toHaveClass('btn-secondary', 'btn-lg', 'btn-block');
  });

  it('Continue Transfer starts again with the current preferences', async () => {
    const user = userEvent.setup();
    ended({ cancelled: true, engine: engine({ completed: 3 }) });
    // Changed after the cancelled transfer started: the new run follows them.
    usePrefsStore.setState({
      prefs: { ...DEFAULT_PREFS, destination: '/elsewhere', organizationStyle: 'flat', convertHeic: true, deleteAfterTransfer: true },
    });
    await show();
    await user.click(screen.getByRole('button', { name: 'Continue Transfer' }));
    expect(useNavigationStore.getState().currentScreen).toBe('progress');
    expect(tt.callsTo('start_transfer')).toEqual([
      {
        args: {
          udid: IPHONE.id,
          destinationRoot: DEST,
          destinationStyle: 'flat',
          convertHeicToJpeg: true,
          deleteSourceAfterTransfer: true,
        },
      },
    ]);
    expect(useTransferStore.getState()).toMatchObject({ running: true, cancelled: false, destination: DEST });
  });

  it.each([
    ['the device is gone', { selectedUdid: null }, {}],
    ['no destination is set', {}, { destination: null }],
    ['the destination is empty', {}, { destination: '' }],
  ])('Continue Transfer goes back to the start when %s', async (_, deviceState, outcome) => {
    const user = userEvent.setup();
    useDeviceStore.setState(deviceState);
    ended({ cancelled: true, ...outcome });
    await show();
    await user.click(screen.getByRole('button', { name: 'Continue Transfer' }));
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
    expect(tt.callsTo('start_transfer')).toEqual([]);
    expect(useTransferStore.getState().cancelled).toBe(false);
  });

  it('Done goes back to the start', async () => {
    const user = userEvent.setup();
    ended({ cancelled: true });
    await show();
    await user.click(screen.getByRole('button', { name: 'Done' }));
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
    expect(useTransferStore.getState()).toMatchObject({ cancelled: false, destination: null });
  });
});

describe('failed', () => {
  it.each([
    {
      text: 'disk full: No space left on device (os error 28)',
      title: 'Not enough space',
      sub: 'The destination drive ran out of space. Choose a different folder and try again.',
      button: 'Change destination',
      raw: false,
    },
    {
      text: 'device unavailable: usbmuxd went away',
      title: 'Connection lost',
      sub: 'The connection between your phone and PC was lost, so the transfer stopped. Reconnect the cable, then choose Continue Transfer to pick up where it left off — already-copied files are skipped.',
      button: 'Reconnect device',
      raw: false,
    },
    {
      text: 'device: device 00008110 not connected',
      title: 'Transfer failed',
      sub: 'Something went wrong during the transfer. Please try again.',
      button: 'Transfer More',
      raw: true,
    },
    { text: 'Disk full: capitalised is generic', title: 'Transfer failed', sub: 'Something went wrong during the transfer. Please try again.', button: 'Transfer More', raw: true },
    { text: '', title: 'Transfer failed', sub: 'Something went wrong during the transfer. Please try again.', button: 'Transfer More', raw: false },
  ])('$text gives $title and $button, which goes back to the start', async ({ text, title, sub, button, raw }) => {
    const user = userEvent.setup();
    ended({ lastError: text });
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(title);
    expect(screen.getByText(sub)).toBeInTheDocument();
    expect(screen.getByText('Step 3 of 3')).toBeInTheDocument();
    if (raw) expect(screen.getByTestId('raw-error')).toHaveTextContent(new RegExp(`^${text}$`));
    else expect(screen.queryByTestId('raw-error')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['', button]);
    await user.click(screen.getByRole('button', { name: button }));
    expect(useNavigationStore.getState().currentScreen).toBe('devicePicker');
    expect(useTransferStore.getState().lastError).toBeNull();
    expect(tt.callsTo('start_transfer')).toEqual([]);
  });
});

describe('notification', () => {
  const notified = () => tt.callsTo(NOTIFY).map((a) => a.options);

  it.each([
    {
      name: 'a success',
      outcome: { result: result({ completed: 1234 }) },
      note: { title: 'Kestrovan — Transfer complete', body: '1,234 files transferred.' },
    },
    {
      name: 'a success with failures',
      outcome: { result: result({ completed: 2, failed: [failedFile(1, 'x')] }) },
      note: { title: 'Kestrovan — Transfer incomplete', body: '2 verified, 1 failed.' },
    },
    {
      name: 'a result whose only failure is a folder the device would not list',
      outcome: { result: result({ completed: 0, failed: [{ assetId: 0, filename: 'SD card/DCIM/Camera', attempts: 1, error: 'device: listing refused' }] }) },
      note: { title: 'Kestrovan — Transfer incomplete', body: '0 verified, 1 failed.' },
    },
    {
      name: 'an up-to-date result',
      outcome: { result: result({ skipped: 5 }) },
      note: { title: 'Kestrovan — Transfer complete', body: '0 files transferred.' },
    },
    {
      name: 'a failure',
      outcome: { lastError: 'disk full: No space left on device (os error 28)' },
      note: { title: 'Kestrovan — Transfer failed', body: 'disk full: No space left on device (os error 28)' },
    },
    { name: 'a failure with an empty text', outcome: { lastError: '' }, note: { title: 'Kestrovan — Transfer failed', body: '' } },
  ])('for $name while the window is hidden', async ({ outcome, note }) => {
    setHidden(true);
    ended(outcome);
    await show();
    expect(notified()).toEqual([note]);
  });

  it('none while the window is visible, not even when it is hidden later in the same showing', async () => {
    ended({ result: result({ completed: 3 }) });
    await show();
    setHidden(true);
    act(() => useTransferStore.setState({ result: result({ completed: 4 }) }));
    await flush();
    expect(notified()).toEqual([]);
  });

  it('never for a cancelled transfer', async () => {
    setHidden(true);
    ended({ cancelled: true, engine: engine({ completed: 3 }) });
    await show();
    expect(notified()).toEqual([]);
    expect(tt.calls.filter((c) => c.cmd.startsWith('plugin:notification'))).toEqual([]);
  });

  it('once per showing: a change in the showing sends nothing more, a new showing decides again', async () => {
    setHidden(true);
    ended({ result: result({ completed: 3 }) });
    const view = await show();
    act(() => useTransferStore.setState({ result: result({ completed: 5 }) }));
    await flush();
    expect(notified()).toHaveLength(1);
    view.unmount();
    await show();
    expect(notified()).toEqual([
      { title: 'Kestrovan — Transfer complete', body: '3 files transferred.' },
      { title: 'Kestrovan — Transfer complete', body: '5 files transferred.' },
    ]);
  });

  it('asks for the permission first and sends nothing when it is refused', async () => {
    setHidden(true);
    tt.answer('plugin:notification|is_permission_granted', false);
    ended({ result: result({ completed: 3 }) });
    await show();
    expect(tt.calls.map((c) => c.cmd).filter((c) => c.startsWith('plugin:notification'))).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
    ]);
  });
});
