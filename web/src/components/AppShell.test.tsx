import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as BackendApi from '../bridge/BackendApi';
import {
  ACL_REFUSAL,
  installTestTransport,
  TestTransport,
  uninstallTestTransport,
  type TestTransportSetup,
} from '../bridge/testing';
import type { BridgeMessage } from '../bridge/transport';
import type { AppInfo, Prefs, StartTransferArgs } from '../bridge/types';
import { useDeviceStore } from '../stores/deviceStore';
import { useNavigationStore, type ScreenId } from '../stores/navigationStore';
import { DEFAULT_PREFS, usePrefsStore } from '../stores/prefsStore';
import { useTransferStore } from '../stores/transferStore';
import { addLanguageForTests, removeLanguageForTests, setUiLanguage } from '../texts/i18n';
import { TEST_OPT_IN_GLOBAL } from '../usage/usageEvents';
import { AppShell } from './AppShell';
import { appInfo } from '../testing/fixtures';
import { resetPageStateForTests } from '../testing/resetPage';

const LISTEN = 'plugin:event|listen';
const CLOSE_REQUESTED = BackendApi.EVENTS.closeRequested;
const STORE_EVENTS = [BackendApi.EVENTS.deviceChange, BackendApi.EVENTS.transferProgress, BackendApi.EVENTS.scanProgress];

const info: AppInfo = appInfo();
const storedPrefs = (changes: Partial<Prefs> = {}): Prefs => ({ ...DEFAULT_PREFS, destination: '/home/u/Pictures', ...changes });
const transferArgs: StartTransferArgs = {
  udid: '00008110-000A1B2C3D4E5F60',
  destinationRoot: '/home/u/Pictures',
  destinationStyle: 'dateFolders',
  convertHeicToJpeg: false,
  deleteSourceAfterTransfer: false,
};

/**
 * The stand-in shell, able to hold back (or refuse) chosen messages: the
 * registration of an event (held by the event's name) or a window command
 * (held by its command), so a test decides when, and in which order, each
 * answers.
 */
class GatedTransport extends TestTransport {
  private readonly held = new Map<string, { release(): void; refuse(text: string): void }[]>();
  private readonly holding = new Set<string>();
  private readonly refusing = new Map<string, string>();
  /** Every listen request as asked, in order, whether held or not. */
  readonly asked: string[] = [];

  hold(...keys: string[]): this {
    for (const key of keys) this.holding.add(key);
    return this;
  }

  refuse(event: string, text: string): this {
    this.refusing.set(event, text);
    return this;
  }

  heldCount(key: string): number {
    return this.held.get(key)?.length ?? 0;
  }

  /** Lets the held message at `index` (0 the oldest, -1 the newest) through to the shell. */
  release(key: string, index = 0): Promise<void> {
    this.take(key, index).release();
    return settle();
  }

  refuseHeld(key: string, text: string): Promise<void> {
    this.take(key, 0).refuse(text);
    return settle();
  }

  override post(message: BridgeMessage): Promise<unknown> {
    const isListen = message.cmd === LISTEN;
    const key = isListen ? String(message.args.event) : message.cmd;
    if (isListen) this.asked.push(key);
    const refusal = isListen ? this.refusing.get(key) : undefined;
    if (refusal !== undefined) return Promise.reject(refusal);
    if (!this.holding.has(key)) return super.post(message);
    return new Promise((resolve, reject) => {
      const queue = this.held.get(key) ?? [];
      queue.push({ release: () => resolve(super.post(message)), refuse: (text) => reject(text) });
      this.held.set(key, queue);
    });
  }

  private take(key: string, index: number) {
    const queue = this.held.get(key) ?? [];
    const at = index < 0 ? queue.length + index : index;
    const [next] = queue.splice(at, 1);
    if (!next) throw new Error(`no held message ${key} at ${index}`);
    return next;
  }
}

/** Lets every settled promise run its continuations, inside act so React applies what they set. */
async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

let tt: GatedTransport;

function shellWith(setup: TestTransportSetup = {}): GatedTransport {
  tt = installTestTransport(
    new GatedTransport({
      answers: {
        discover_devices: [],
        check_apple_drivers_cmd: 'installed',
        app_info: info,
        prefs_get: storedPrefs(),
        prefs_set: null,
        cancel_transfer: null,
        ...setup.answers,
      },
      failures: setup.failures,
      deferred: setup.deferred,
      maximized: setup.maximized,
    }) as TestTransport,
  ) as GatedTransport;
  return tt;
}

async function renderShell() {
  const view = render(<AppShell />);
  await settle();
  return view;
}

const html = () => document.documentElement;
/** The rail's Settings entry (the connect, set-up and summary heads carry a Settings button too). */
const railSettings = () => within(screen.getByRole('navigation')).getByRole('button', { name: 'Settings' });

beforeEach(() => {
  resetPageStateForTests();
  html().removeAttribute('data-theme');
  html().removeAttribute('data-reduce-motion');
});

afterEach(async () => {
  cleanup();
  uninstallTestTransport();
  delete (globalThis as Record<string, unknown>)[TEST_OPT_IN_GLOBAL];
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  await setUiLanguage('en');
});

describe('start-up', () => {
  it('refreshes the devices, loads the preferences and subscribes the stores, then registers the close request last', async () => {
    shellWith().hold(...STORE_EVENTS);
    await renderShell();
    const sent = tt.commandCalls().map((c) => c.cmd);
    expect(sent).toEqual(expect.arrayContaining(['discover_devices', 'check_apple_drivers_cmd', 'app_info', 'prefs_get']));
    expect(tt.asked).toEqual(expect.arrayContaining(STORE_EVENTS));
    expect(tt.asked).not.toContain(CLOSE_REQUESTED);

    // The three are awaited together: two answers are not enough.
    await tt.release(BackendApi.EVENTS.scanProgress);
    await tt.release(BackendApi.EVENTS.deviceChange);
    expect(tt.asked).not.toContain(CLOSE_REQUESTED);
    await tt.release(BackendApi.EVENTS.transferProgress);
    expect(tt.asked.filter((e) => e === CLOSE_REQUESTED)).toHaveLength(1);
    expect(tt.asked.indexOf(CLOSE_REQUESTED)).toBeGreaterThan(Math.max(...STORE_EVENTS.map((e) => tt.asked.indexOf(e))));
    for (const e of [...STORE_EVENTS, CLOSE_REQUESTED]) expect(tt.listening(e)).toBe(true);

    // The stores follow their events.
    tt.emit(BackendApi.EVENTS.scanProgress, { photos: 1, videos: 0, other: 0, bytes: 10, total: 1 });
    expect(useTransferStore.getState().scanProgress?.total).toBe(1);
  });

  it('removes the subscriptions that answer after the shell went away, and registers no close request', async () => {
    shellWith().hold(...STORE_EVENTS);
    const { unmount } = await renderShell();
    await tt.release(BackendApi.EVENTS.deviceChange);
    unmount();
    await tt.release(BackendApi.EVENTS.transferProgress);
    await tt.release(BackendApi.EVENTS.scanProgress);
    for (const e of STORE_EVENTS) expect(tt.listening(e)).toBe(false);
    expect(tt.asked).not.toContain(CLOSE_REQUESTED);
    expect(tt.callsTo('plugin:event|unlisten').map((a) => a.event).sort()).toEqual(
      expect.arrayContaining([...STORE_EVENTS].sort()),
    );
  });

  it('removes everything when it goes away after the start-up', async () => {
    shellWith();
    const { unmount } = await renderShell();
    expect(tt.listening(CLOSE_REQUESTED)).toBe(true);
    unmount();
    await settle();
    for (const e of [...STORE_EVENTS, CLOSE_REQUESTED, BackendApi.EVENTS.resize]) expect(tt.listening(e)).toBe(false);
    // The title bar's close no longer reaches a dialog of a shell that is gone.
    useTransferStore.setState({ running: true });
    await BackendApi.closeWindowGuarded();
    expect(tt.destroyed).toBe(true);
  });

  it('shows the refresh and load errors in the banner, device first, one line each', async () => {
    shellWith({ failures: { discover_devices: 'usbmuxd not running', prefs_get: 'io: prefs.json: denied' } });
    await renderShell();
    const banner = screen.getByRole('alert');
    expect([...banner.children].map((line) => line.textContent)).toEqual([
      'Device: usbmuxd not running',
      'Preferences: io: prefs.json: denied',
    ]);
    act(() => useDeviceStore.setState({ lastError: null }));
    expect(screen.getByRole('alert')).toHaveTextContent(/^Preferences: io: prefs.json: denied$/);
    act(() => usePrefsStore.setState({ lastError: null }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows outside text as text', async () => {
    shellWith({ failures: { discover_devices: '<img src=x onerror=alert(1)>' } });
    const { container } = await renderShell();
    expect(screen.getByRole('alert')).toHaveTextContent('Device: <img src=x onerror=alert(1)>');
    expect(container.querySelector('img[src=x]')).toBeNull();
  });
});

describe('usage events at start-up', () => {
  function collector() {
    (globalThis as Record<string, unknown>)[TEST_OPT_IN_GLOBAL] = true;
    vi.stubEnv('KV_USAGE_ORIGIN', 'https://stats.example.test');
    vi.stubEnv('KV_USAGE_SITE_ID', 'a1b2c3d4e5f6');
    const fetch = vi.fn(async (_url: string, _init: RequestInit) => new Response(null, { status: 202 }));
    vi.stubGlobal('fetch', fetch);
    const events = () => fetch.mock.calls.map(([, init]) => (JSON.parse(String(init.body)) as { event_name: string }).event_name);
    return { fetch, events };
  }

  it('sends app_launched once, only after the preferences loaded with consent', async () => {
    const { events } = collector();
    shellWith({ deferred: ['prefs_get'] });
    await renderShell();
    expect(events()).toEqual([]);
    tt.resolveNext('prefs_get', storedPrefs({ shareUsageData: true }));
    await settle();
    expect(events()).toEqual(['app_launched']);
    // Preference changes afterwards switch usage on and off but never launch again.
    await act(() => usePrefsStore.getState().set('shareUsageData', false));
    await act(() => usePrefsStore.getState().set('shareUsageData', true));
    await settle();
    expect(events()).toEqual(['app_launched']);
  });

  it('waits for the usage set-up as well as for the preferences', async () => {
    const { events } = collector();
    shellWith({ deferred: ['plugin:app|version'] });
    await renderShell();
    expect(usePrefsStore.getState().loaded).toBe(true);
    expect(events()).toEqual([]);
    tt.resolveNext('plugin:app|version', '2.0.0');
    await settle();
    expect(events()).toEqual(['app_launched']);
  });

  it('sends nothing with consent off at start-up, not even once consent is given', async () => {
    const { events } = collector();
    shellWith({ answers: { prefs_get: storedPrefs({ shareUsageData: false }) } });
    await renderShell();
    await act(() => usePrefsStore.getState().set('shareUsageData', true));
    await settle();
    expect(events()).toEqual([]);
  });

  it('sends nothing when the preferences fail to load', async () => {
    const { fetch } = collector();
    shellWith({ failures: { prefs_get: 'io: denied' } });
    await renderShell();
    expect(usePrefsStore.getState().hydrated).toBe(true);
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('preference effects on the document', () => {
  it('sets data-theme for light and dark and removes it for "system"', async () => {
    shellWith({ answers: { prefs_get: storedPrefs({ theme: 'dark' }) } });
    await renderShell();
    expect(html()).toHaveAttribute('data-theme', 'dark');
    act(() => usePrefsStore.setState({ prefs: { ...usePrefsStore.getState().prefs, theme: 'light' } }));
    expect(html()).toHaveAttribute('data-theme', 'light');
    act(() => usePrefsStore.setState({ prefs: { ...usePrefsStore.getState().prefs, theme: 'system' } }));
    expect(html()).not.toHaveAttribute('data-theme');
  });

  it('starts with the defaults before the stored preferences arrive', async () => {
    html().setAttribute('data-theme', 'dark');
    html().setAttribute('data-reduce-motion', 'true');
    shellWith({ deferred: ['prefs_get'] });
    await renderShell();
    expect(html()).not.toHaveAttribute('data-theme');
    expect(html()).not.toHaveAttribute('data-reduce-motion');
    expect(html()).toHaveAttribute('lang', 'en');
  });

  it('sets data-reduce-motion to "true" while reduce motion is on and removes it when off', async () => {
    shellWith({ answers: { prefs_get: storedPrefs({ reduceMotion: true }) } });
    await renderShell();
    expect(html()).toHaveAttribute('data-reduce-motion', 'true');
    await act(() => usePrefsStore.getState().set('reduceMotion', false));
    expect(html()).not.toHaveAttribute('data-reduce-motion');
  });

  it('switches the page language with the preference; an unknown code gives English', async () => {
    addLanguageForTests('ar', { 'rail.step.connect': 'اتصال' });
    try {
      shellWith({ answers: { prefs_get: storedPrefs({ language: 'ar' }) } });
      await renderShell();
      await settle();
      expect(html()).toHaveAttribute('dir', 'rtl');
      expect(html()).toHaveAttribute('lang', 'ar');
      expect(screen.getByText('اتصال')).toBeInTheDocument();
      // The window buttons keep their English names.
      expect(screen.getByRole('button', { name: 'Minimize' })).toBeInTheDocument();
      await act(() => usePrefsStore.getState().set('language', 'pt-BR'));
      await settle();
      expect(html()).toHaveAttribute('dir', 'ltr');
      expect(html()).toHaveAttribute('lang', 'en');
      expect(screen.getByText('Connect')).toBeInTheDocument();
    } finally {
      removeLanguageForTests('ar');
    }
  });
});

describe('close guard', () => {
  const startTransfer = async () => {
    tt.defer('start_transfer');
    void useTransferStore.getState().start(transferArgs);
    await settle();
    expect(useTransferStore.getState().running).toBe(true);
  };
  const dialog = () => screen.queryByRole('alertdialog', { name: 'Transfer in progress' });
  const titleBarClose = () => userEvent.click(screen.getByRole('button', { name: 'Close' }));
  const systemClose = async () => {
    await act(() => BackendApi.closeWindow());
    await settle();
  };

  it('the title bar Close without a transfer destroys the window without a close request', async () => {
    shellWith();
    await renderShell();
    await titleBarClose();
    await settle();
    expect(tt.destroyed).toBe(true);
    expect(tt.callsTo('plugin:window|close')).toEqual([]);
    expect(tt.callsTo('cancel_transfer')).toEqual([]);
    expect(dialog()).toBeNull();
  });

  it('a system close without a transfer closes the window', async () => {
    shellWith();
    await renderShell();
    await systemClose();
    expect(tt.destroyed).toBe(true);
    expect(dialog()).toBeNull();
  });

  it('during a transfer both closes ask first; "Keep transferring" and Escape keep it going', async () => {
    shellWith();
    await renderShell();
    // The transfer starts after the handler was registered: the handler reads the present state.
    await startTransfer();

    await systemClose();
    expect(tt.destroyed).toBe(false);
    const open = dialog()!;
    expect(open).toHaveAccessibleDescription(
      'Closing the window will cancel the transfer. Files already verified will stay at the destination.',
    );
    expect(within(open).getByRole('button', { name: 'Cancel and close' })).toHaveClass('btn-danger');
    await userEvent.click(within(open).getByRole('button', { name: 'Keep transferring' }));
    expect(dialog()).toBeNull();

    await titleBarClose();
    expect(dialog()).not.toBeNull();
    await userEvent.keyboard('{Escape}');
    expect(dialog()).toBeNull();

    await titleBarClose();
    fireEvent.click(screen.getByTestId('dialog-overlay'));
    expect(dialog()).toBeNull();

    expect(tt.destroyed).toBe(false);
    expect(tt.callsTo('cancel_transfer')).toEqual([]);
    expect(useTransferStore.getState().running).toBe(true);
  });

  it.each([
    ['answers', (t: TestTransport) => t.resolveNext('cancel_transfer', null)],
    ['fails', (t: TestTransport) => t.rejectNext('cancel_transfer', 'device: cancel refused')],
  ])('"Cancel and close" awaits the cancel, then destroys the window when the cancel %s', async (_, settleCancel) => {
    shellWith({ deferred: ['cancel_transfer'] });
    await renderShell();
    await startTransfer();
    await systemClose();
    await userEvent.click(screen.getByRole('button', { name: 'Cancel and close' }));
    await settle();
    expect(dialog()).toBeNull();
    expect(tt.callsTo('cancel_transfer')).toHaveLength(1);
    expect(tt.destroyed).toBe(false);
    settleCancel(tt);
    await settle();
    expect(tt.destroyed).toBe(true);
  });

  it('a system close after the transfer ended closes without a dialog', async () => {
    shellWith();
    await renderShell();
    await startTransfer();
    tt.resolveNext('start_transfer', { completed: 1, skipped: 0, failed: [], deleteFailures: [], bytesTransferred: 5 });
    await settle();
    await systemClose();
    expect(dialog()).toBeNull();
    expect(tt.destroyed).toBe(true);
  });

  it.each(STORE_EVENTS)('a failed "%s" subscription still leaves the close request guarded', async (event) => {
    shellWith().refuse(event, ACL_REFUSAL(LISTEN));
    await renderShell();
    expect(tt.listening(CLOSE_REQUESTED)).toBe(true);
    for (const other of STORE_EVENTS) expect(tt.listening(other)).toBe(other !== event);
    await startTransfer();
    await systemClose();
    expect(dialog()).not.toBeNull();
    expect(tt.destroyed).toBe(false);
  });

  it('a subscription failing after a wait still leaves the guard registered', async () => {
    shellWith().hold(BackendApi.EVENTS.deviceChange);
    await renderShell();
    expect(tt.asked).not.toContain(CLOSE_REQUESTED);
    await tt.refuseHeld(BackendApi.EVENTS.deviceChange, 'no such event');
    expect(tt.listening(CLOSE_REQUESTED)).toBe(true);
  });
});

describe('title bar', () => {
  const middle = () => screen.getByRole('button', { name: /^(Maximize|Restore)$/ });

  it('shows Restore while maximised and follows every resize', async () => {
    shellWith({ maximized: true });
    await renderShell();
    expect(middle()).toHaveAccessibleName('Restore');
    await userEvent.click(middle());
    await settle();
    expect(tt.maximized).toBe(false);
    expect(middle()).toHaveAccessibleName('Maximize');
    // The window maximised by the system (a double click on the frame, a key): the resize tells.
    tt.maximized = true;
    tt.emit(BackendApi.EVENTS.resize, { width: 1920, height: 1080 });
    await settle();
    expect(middle()).toHaveAccessibleName('Restore');
    await userEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    expect(tt.callsTo('plugin:window|minimize')).toHaveLength(1);
  });

  it('stays usable when the shell refuses every window operation, showing Maximize', async () => {
    const refused = ['is_maximized', 'maximize', 'unmaximize', 'minimize', 'start_dragging', 'destroy'].map((c) => `plugin:window|${c}`);
    shellWith({ failures: Object.fromEntries(refused.map((c) => [c, ACL_REFUSAL(c)])), maximized: true });
    const errors: unknown[] = [];
    const onError = (e: PromiseRejectionEvent) => errors.push(e.reason);
    window.addEventListener('unhandledrejection', onError);
    try {
      await renderShell();
      expect(middle()).toHaveAccessibleName('Maximize');
      await userEvent.click(middle());
      await userEvent.click(screen.getByRole('button', { name: 'Minimize' }));
      fireEvent.mouseDown(screen.getByRole('banner'), { button: 0 });
      await titleClose();
      await settle();
      expect(middle()).toHaveAccessibleName('Maximize');
      // Still usable: the rail still navigates.
      await userEvent.click(railSettings());
      expect(useNavigationStore.getState().currentScreen).toBe('settings');
      expect(errors).toEqual([]);
    } finally {
      window.removeEventListener('unhandledrejection', onError);
    }
    async function titleClose() {
      await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    }
  });

  it('a press on the bar starts a window drag; a press on its buttons or with another button does not', async () => {
    shellWith();
    await renderShell();
    const bar = screen.getByRole('banner');
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Minimize' }), { button: 0 });
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Close' }).firstElementChild!, { button: 0 });
    fireEvent.mouseDown(bar, { button: 2 });
    expect(tt.callsTo('plugin:window|start_dragging')).toHaveLength(0);
    fireEvent.mouseDown(bar, { button: 0 });
    fireEvent.mouseDown(within(bar).getByText('Kestrovan'), { button: 0 });
    await settle();
    expect(tt.callsTo('plugin:window|start_dragging')).toHaveLength(2);
  });

  it('drops a maximised reading that arrives after a newer one', async () => {
    const IS_MAXIMIZED = 'plugin:window|is_maximized';
    shellWith({ maximized: true }).hold(IS_MAXIMIZED);
    await renderShell();
    tt.emit(BackendApi.EVENTS.resize, { width: 1, height: 1 });
    expect(tt.heldCount(IS_MAXIMIZED)).toBe(2);
    tt.maximized = false;
    // The newer reading (not maximised) answers first, the older one last, after the state changed back.
    await tt.release(IS_MAXIMIZED, -1);
    expect(middle()).toHaveAccessibleName('Maximize');
    tt.maximized = true;
    await tt.release(IS_MAXIMIZED, 0);
    expect(middle()).toHaveAccessibleName('Maximize');
  });
});

describe('rail and canvas per screen', () => {
  const steps = () => within(screen.getByRole('list', { name: 'Transfer' })).getAllByRole('listitem');
  const stepState = () =>
    steps().map((li) => ({
      label: li.querySelector('.label')!.textContent,
      done: li.classList.contains('done'),
      active: li.classList.contains('active'),
      current: li.getAttribute('aria-current'),
      check: li.querySelector('.node svg') !== null,
      number: li.querySelector('.node')!.textContent,
    }));
  const show = (screenId: ScreenId | string) =>
    act(() => useNavigationStore.setState({ currentScreen: screenId as ScreenId }));

  it('on the summary the first two steps are checked and the third is active', async () => {
    shellWith();
    await renderShell();
    show('done');
    expect(stepState()).toEqual([
      { label: 'Connect', done: true, active: false, current: null, check: true, number: '' },
      { label: 'Transfer', done: true, active: false, current: null, check: true, number: '' },
      { label: 'Done', done: false, active: true, current: 'step', check: false, number: '3' },
    ]);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Done!');
    expect(within(screen.getByRole('main')).getByRole('button', { name: 'Settings' })).toBeInTheDocument();
  });

  // The connect screen's head holds its own Settings button beside the rail's entry; the
  // progress screen's head has none. The stored destination names the progress title.
  it.each([
    ['devicePicker', [false, false, false], [true, false, false], 'Connect a device', 1],
    ['progress', [true, false, false], [false, true, false], 'Copying to /home/u/Pictures', 0],
  ] as const)('on %s', async (screenId, done, active, heading, headSettings) => {
    shellWith();
    await renderShell();
    show(screenId);
    expect(stepState().map((s) => s.done)).toEqual(done);
    expect(stepState().map((s) => s.active)).toEqual(active);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(heading);
    expect(railSettings()).not.toHaveClass('active');
    expect(within(screen.getByRole('main')).queryAllByRole('button', { name: 'Settings' })).toHaveLength(headSettings);
  });

  it('on settings no step is active or done and the Settings entry is marked', async () => {
    shellWith();
    await renderShell();
    await userEvent.click(railSettings());
    expect(useNavigationStore.getState()).toMatchObject({ currentScreen: 'settings', history: ['devicePicker'] });
    expect(stepState().every((s) => !s.done && !s.active && s.current === null)).toBe(true);
    expect(stepState().map((s) => s.number)).toEqual(['1', '2', '3']);
    const entry = railSettings();
    expect(entry).toHaveClass('step', 'clickable', 'active');
    expect(entry).toHaveAttribute('aria-current', 'page');
    // A second click does not grow the history.
    await userEvent.click(entry);
    expect(useNavigationStore.getState().history).toEqual(['devicePicker']);
  });

  it.each(['appleDriverSetup', 'devTools'])('on %s there is no rail and the canvas takes the width', async (screenId) => {
    shellWith();
    const { container } = await renderShell();
    show(screenId);
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(container.querySelector('.body')).toHaveClass('no-rail');
    expect(screen.getByRole('main')).toHaveClass('canvas');
    show('devicePicker');
    expect(screen.getByRole('navigation')).toHaveClass('rail');
    expect(container.querySelector('.body')).not.toHaveClass('no-rail');
  });

  it('an unknown screen id shows an empty canvas', async () => {
    shellWith();
    await renderShell();
    show('nowhere');
    expect(screen.getByRole('main')).toBeEmptyDOMElement();
    expect(screen.getByRole('navigation')).toBeInTheDocument();
  });

  it('the logos are decorative', async () => {
    shellWith();
    const { container } = await renderShell();
    const logos = [...container.querySelectorAll('img')];
    expect(logos.map((img) => img.className).sort()).toEqual(['badge-logo', 'logo']);
    for (const img of logos) {
      expect(img).toHaveAttribute('alt', '');
      expect(img).toHaveAttribute('aria-hidden', 'true');
    }
    expect(screen.queryAllByRole('img')).toEqual([]);
  });
});
