import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTestTransport, installTestTransport, resetEventHandlers, uninstallTestTransport, type TestTransport } from '../bridge/testing';
import type { AppInfo, KnownDevice, Prefs } from '../bridge/types';
import { AppShell } from '../components/AppShell';
import { initialDeviceState, useDeviceStore } from '../stores/deviceStore';
import { useNavigationStore } from '../stores/navigationStore';
import { DEFAULT_PREFS, resetPrefsStoreForTests, usePrefsStore } from '../stores/prefsStore';
import { SCAN_HISTORY_KEY, useScanHistoryStore } from '../stores/scanHistoryStore';
import { addLanguageForTests, formatCount, LANGUAGE_TABLE, removeLanguageForTests, setUiLanguage, SUPPORTED_LANGUAGES } from '../texts/i18n';
import { resetUsageForTests } from '../usage/usageEvents';
import { SettingsScreen } from './SettingsScreen';

const info: AppInfo = {
  name: 'Kestrovan',
  version: '0.4.1',
  identifier: 'com.kestrovan.windows',
  logDir: '/home/u/.local/state/kestrovan/logs',
  dataDir: '/home/u/.local/share/kestrovan',
  deviceBackend: 'libimobiledevice; mtp; volumes',
};
const devices: KnownDevice[] = [
  { id: '00008110-000A1B2C3D4E5F60', name: 'Anna’s iPhone', assetCount: 12345, lastSeenAt: 2 },
  { id: 'mtp:SM-G991B', name: 'Galaxy S21', assetCount: 7, lastSeenAt: 1 },
];
const stored: Prefs = { ...DEFAULT_PREFS, destination: '/home/u/Pictures/Phone', theme: 'light' };

let tt: TestTransport;

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

function shell(answers: Record<string, unknown> = {}, deferred: string[] = []): TestTransport {
  tt = installTestTransport(
    createTestTransport({
      answers: {
        app_info: info,
        list_known_devices: devices,
        prefs_get: stored,
        prefs_set: null,
        reset_all_data: null,
        reset_device_data: null,
        open_folder: null,
        discover_devices: [],
        check_apple_drivers_cmd: 'installed',
        ...answers,
      },
      deferred,
    }),
  );
  return tt;
}

/** The settings screen opened from the device picker, with the stored preferences loaded. */
async function openSettings() {
  await usePrefsStore.getState().hydrate();
  useNavigationStore.setState({ currentScreen: 'settings', history: ['devicePicker'] });
  const view = render(<SettingsScreen />);
  await settle();
  return view;
}

const lastSaved = () => tt.callsTo('prefs_set').at(-1)?.prefs as Prefs | undefined;
const versionLine = () => screen.getByText(/^Kestrovan v/);

beforeEach(() => {
  resetEventHandlers();
  resetPrefsStoreForTests();
  resetUsageForTests();
  useDeviceStore.setState({ ...initialDeviceState });
  useNavigationStore.setState({ currentScreen: 'devicePicker', history: [] });
  localStorage.clear();
  useScanHistoryStore.setState({ byUdid: {} });
});

afterEach(async () => {
  cleanup();
  uninstallTestTransport();
  vi.unstubAllEnvs();
  await setUiLanguage('en');
});

describe('appearance and transfer defaults', () => {
  it('each control sets its preference and the save carries all ten keys', async () => {
    shell();
    await openSettings();
    const user = userEvent.setup();
    const theme = screen.getByRole('radiogroup', { name: 'Theme' });
    for (const [label, value] of [['Dark', 'dark'], ['System', 'system'], ['Light', 'light']] as const) {
      await user.click(within(theme).getByRole('radio', { name: label }));
      expect(usePrefsStore.getState().prefs.theme).toBe(value);
      expect(within(theme).getByRole('radio', { name: label })).toHaveAttribute('aria-checked', 'true');
    }
    await user.click(within(screen.getByRole('radiogroup', { name: 'Organization' })).getByRole('radio', { name: 'Flat' }));
    await user.click(screen.getByRole('switch', { name: 'Reduce motion' }));
    await user.click(screen.getByRole('switch', { name: 'Convert HEIC to JPEG' }));
    await user.click(screen.getByRole('switch', { name: 'Skip duplicates (smart copy)' }));
    await user.click(screen.getByRole('switch', { name: 'Share anonymous usage data' }));
    await settle();
    expect(lastSaved()).toEqual({
      ...stored,
      theme: 'light',
      organizationStyle: 'flat',
      reduceMotion: true,
      convertHeic: true,
      smartCopy: false,
      shareUsageData: false,
    });
    expect(Object.keys(lastSaved()!)).toHaveLength(10);
    expect(screen.getByRole('switch', { name: 'Skip duplicates (smart copy)' })).toHaveAttribute('aria-checked', 'false');
  });

  it('the theme arrows wrap both ways, and the row shows the moon only while dark', async () => {
    shell();
    await openSettings();
    const user = userEvent.setup();
    const radio = (name: string) => within(screen.getByRole('radiogroup', { name: 'Theme' })).getByRole('radio', { name });
    const themeRow = () => radio('Light').closest('.set-row')!;
    const sunOrMoon = () => themeRow().querySelector('.ic svg path')?.getAttribute('d');
    const sun = sunOrMoon();
    radio('Light').focus();
    await user.keyboard('{ArrowLeft}');
    expect(usePrefsStore.getState().prefs.theme).toBe('system');
    expect(radio('System')).toHaveFocus();
    await user.keyboard('{ArrowRight}');
    expect(usePrefsStore.getState().prefs.theme).toBe('light');
    await user.keyboard('{ArrowRight}');
    expect(usePrefsStore.getState().prefs.theme).toBe('dark');
    expect(sunOrMoon()).not.toBe(sun);
    await user.keyboard('{ArrowRight}{ArrowRight}');
    expect(usePrefsStore.getState().prefs.theme).toBe('light');
    expect(radio('Light')).toHaveFocus();
    expect(sunOrMoon()).toBe(sun);
  });

  it('the destination is read-only text with its full path as tooltip, "(none)" when empty', async () => {
    shell();
    await openSettings();
    const destination = screen.getByTestId('settings-destination');
    expect(destination).toHaveTextContent('/home/u/Pictures/Phone');
    expect(destination).toHaveAttribute('data-tooltip', '/home/u/Pictures/Phone');
    expect(destination.closest('.set-row')!.querySelector('input, button')).toBeNull();
    await act(() => usePrefsStore.getState().set('destination', ''));
    expect(destination).toHaveTextContent(/^\(none\)$/);
    expect(destination).not.toHaveAttribute('data-tooltip');
  });

  it('the language drop-down lists the page languages by their own names, and a choice stores only the preference', async () => {
    shell();
    const added = LANGUAGE_TABLE.filter((l) => !SUPPORTED_LANGUAGES.some((s) => s.code === l.code));
    for (const l of added) addLanguageForTests(l.code, { 'settings.section.general': `General (${l.code})` });
    try {
      await openSettings();
      const select = screen.getByRole('combobox', { name: 'Language' });
      expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual(LANGUAGE_TABLE.map((l) => l.label));
      expect(select).toHaveValue('en');
      await userEvent.setup().selectOptions(select, 'Português');
      await settle();
      expect(usePrefsStore.getState().prefs.language).toBe('pt');
      expect(lastSaved()).toEqual({ ...stored, language: 'pt' });
      expect(select).toHaveValue('pt');
    } finally {
      for (const l of added) removeLanguageForTests(l.code);
    }
  });

  it('inside the page shell a language choice switches every text at once, the settings screen included', async () => {
    shell();
    addLanguageForTests('xx', { 'settings.section.general': 'Allgemeines', 'common.settings': 'Einstellungen' });
    try {
      render(<AppShell />);
      await settle();
      act(() => useNavigationStore.getState().navigate('settings'));
      await settle();
      await userEvent.setup().selectOptions(screen.getByRole('combobox', { name: 'Language' }), 'xx');
      await settle();
      expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Allgemeines');
      expect(screen.getByRole('button', { name: 'Einstellungen' })).toBeInTheDocument();
      expect(document.documentElement).toHaveAttribute('lang', 'xx');
      expect(tt.callsTo('prefs_set').at(-1)?.prefs).toMatchObject({ language: 'xx' });
    } finally {
      removeLanguageForTests('xx');
    }
  });
});

describe('footer', () => {
  it('the version line waits for app_info, then shows the version and the backends, which are also its tooltip', async () => {
    shell({}, ['app_info']);
    await openSettings();
    expect(versionLine()).toHaveTextContent(/^Kestrovan v…$/);
    expect(screen.getByRole('button', { name: 'Open data folder' })).toBeDisabled();
    await act(async () => tt.resolveNext('app_info', info));
    await settle();
    expect(versionLine()).toHaveTextContent(/^Kestrovan v0\.4\.1 · libimobiledevice; mtp; volumes$/);
    expect(versionLine()).toHaveAttribute('data-tooltip', info.deviceBackend);
    const folder = screen.getByRole('button', { name: 'Open data folder' });
    expect(folder).toBeEnabled();
    await userEvent.setup().click(folder);
    expect(tt.callsTo('open_folder')).toEqual([{ path: info.dataDir }]);
  });

  it('with no backend the version line stands alone; a failed app_info leaves "…" and the folder button disabled', async () => {
    shell({ app_info: { ...info, deviceBackend: '' } });
    const first = await openSettings();
    expect(versionLine()).toHaveTextContent(/^Kestrovan v0\.4\.1$/);
    expect(versionLine()).not.toHaveAttribute('data-tooltip');
    first.unmount();
    tt.fail('app_info', 'bridge: closed');
    render(<SettingsScreen />);
    await settle();
    expect(versionLine()).toHaveTextContent(/^Kestrovan v…$/);
    expect(screen.getByRole('button', { name: 'Open data folder' })).toBeDisabled();
  });

  it('six clicks on the version line do nothing, the seventh opens the developer screen; a new showing counts from 0', async () => {
    shell();
    const first = await openSettings();
    const user = userEvent.setup();
    for (let i = 0; i < 6; i++) await user.click(versionLine());
    expect(useNavigationStore.getState().currentScreen).toBe('settings');
    await user.click(versionLine());
    expect(useNavigationStore.getState()).toMatchObject({ currentScreen: 'devTools', history: ['devicePicker', 'settings'] });
    first.unmount();
    act(() => useNavigationStore.getState().back());
    render(<SettingsScreen />);
    await settle();
    for (let i = 0; i < 6; i++) await user.click(versionLine());
    expect(useNavigationStore.getState().currentScreen).toBe('settings');
    await user.click(versionLine());
    expect(useNavigationStore.getState().currentScreen).toBe('devTools');
  });

  it('the privacy link opens the site page for the language before "-", and is absent when the build has no site', async () => {
    vi.stubEnv('KV_SITE_ORIGIN', 'https://kestrovan.example');
    shell();
    addLanguageForTests('pt', { 'settings.privacyPolicy': 'Política de Privacidade' });
    await setUiLanguage('pt');
    const first = await openSettings();
    await userEvent.setup().click(screen.getByRole('button', { name: 'Política de Privacidade' }));
    expect(tt.callsTo('plugin:shell|open')).toEqual([{ path: 'https://kestrovan.example/pt/privacy/' }]);
    first.unmount();
    removeLanguageForTests('pt');
    await setUiLanguage('en');

    vi.stubEnv('KV_SITE_ORIGIN', '');
    render(<SettingsScreen />);
    await settle();
    expect(screen.queryByRole('button', { name: 'Privacy Policy' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Open data folder' })).toBeInTheDocument();
  });
});

describe('known devices and resets', () => {
  const row = (name: string) => screen.getByText(name).closest('.set-row') as HTMLElement;

  it('lists the known devices in the order answered, with the remembered count grouped', async () => {
    shell();
    await openSettings();
    const titles = [...document.querySelectorAll('.set-row .ttl')].map((e) => e.textContent);
    expect(titles.slice(titles.indexOf('Share anonymous usage data') + 1)).toEqual(['Anna’s iPhone', 'Galaxy S21', 'Reset everything']);
    expect(row('Anna’s iPhone')).toHaveTextContent(
      `${formatCount(12345)} items remembered. Reset clears them so the next scan re-imports.`,
    );
  });

  it('a failed list_known_devices shows no device rows', async () => {
    shell();
    tt.fail('list_known_devices', 'db: locked');
    await openSettings();
    expect(screen.queryByText('Anna’s iPhone')).toBeNull();
    expect(screen.getByRole('button', { name: 'Reset all' })).toBeInTheDocument();
  });

  it('a device reset clears that device, reloads the list, and Back then starts over at the device picker', async () => {
    localStorage.setItem(SCAN_HISTORY_KEY, JSON.stringify({ [devices[0]!.id]: 1, other: 2 }));
    useScanHistoryStore.setState({ byUdid: { [devices[0]!.id]: 1, other: 2 } });
    shell({}, ['reset_device_data']);
    await openSettings();
    const user = userEvent.setup();
    await user.click(within(row('Anna’s iPhone')).getByRole('button', { name: 'Reset' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Reset Anna’s iPhone?' });
    expect(dialog).toHaveTextContent('This clears Kestrovan\'s records for Anna’s iPhone — scan results');
    await user.click(within(dialog).getByRole('button', { name: 'Reset' }));
    expect(within(dialog).getByRole('button', { name: 'Resetting…' })).toBeInTheDocument();
    tt.answer('list_known_devices', [devices[1]]);
    await act(async () => tt.resolveNext('reset_device_data', null));
    await settle();
    expect(tt.callsTo('reset_device_data')).toEqual([{ deviceId: devices[0]!.id }]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(JSON.parse(localStorage.getItem(SCAN_HISTORY_KEY)!)).toEqual({ other: 2 });
    expect(screen.queryByText('Anna’s iPhone')).toBeNull();
    expect(screen.getByText('Galaxy S21')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(useNavigationStore.getState()).toMatchObject({ currentScreen: 'devicePicker', history: [] });
  });

  it('without a reset Back returns to the screen the settings came from', async () => {
    shell();
    await openSettings();
    useNavigationStore.setState({ currentScreen: 'settings', history: ['devicePicker', 'progress', 'done'] });
    await userEvent.setup().click(screen.getByRole('button', { name: 'Back' }));
    expect(useNavigationStore.getState()).toMatchObject({ currentScreen: 'done', history: ['devicePicker', 'progress'] });
  });

  it('a failed full reset keeps the dialog, unclosable while it ran, with "Reset" again and the error under the rows', async () => {
    useScanHistoryStore.setState({ byUdid: { a: 1 } });
    shell({}, ['reset_all_data']);
    await openSettings();
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Reset all' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Reset all data?' });
    await user.click(within(dialog).getByRole('button', { name: 'Reset' }));

    // Escape, the overlay, Cancel and a second confirm change nothing while it runs.
    await user.keyboard('{Escape}');
    await user.click(screen.getByTestId('dialog-overlay'));
    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await user.click(within(dialog).getByRole('button', { name: 'Resetting…' }));
    expect(screen.getByRole('alertdialog', { name: 'Reset all data?' })).toBe(dialog);
    expect(tt.callsTo('reset_all_data')).toHaveLength(1);

    await act(async () => tt.rejectNext('reset_all_data', 'db: database is locked'));
    await settle();
    expect(within(dialog).getByRole('button', { name: 'Reset' })).toBeInTheDocument();
    const error = screen.getByText('db: database is locked');
    expect(error.closest('.card')).toBe(screen.getByRole('button', { name: 'Reset all' }).closest('.card'));
    expect(useScanHistoryStore.getState().byUdid).toEqual({ a: 1 });

    // Another try clears the old error; Cancel closes again once nothing runs; Back goes back as usual.
    tt.fail('reset_all_data', 'db: still locked');
    await user.click(within(dialog).getByRole('button', { name: 'Reset' }));
    await settle();
    expect(screen.queryByText('db: database is locked')).toBeNull();
    expect(screen.getByText('db: still locked')).toBeInTheDocument();
    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(useNavigationStore.getState()).toMatchObject({ currentScreen: 'devicePicker', history: [] });
  });

  it('a successful full reset empties the scan history and writes it', async () => {
    localStorage.setItem(SCAN_HISTORY_KEY, '{"a":1}');
    useScanHistoryStore.setState({ byUdid: { a: 1 } });
    shell();
    await openSettings();
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Reset all' }));
    await user.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Reset' }));
    await settle();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(localStorage.getItem(SCAN_HISTORY_KEY)).toBe('{}');
    expect(tt.callsTo('list_known_devices')).toHaveLength(2);
  });
});
