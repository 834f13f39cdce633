import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { createTestTransport, installTestTransport, resetEventHandlers, uninstallTestTransport, type TestTransport } from '../bridge/testing';
import type { AppInfo, DatabaseStats } from '../bridge/types';
import { useNavigationStore } from '../stores/navigationStore';
import { DevToolsScreen } from './DevToolsScreen';

const info: AppInfo = {
  name: 'Kestrovan',
  version: '0.4.1',
  identifier: 'com.kestrovan.windows',
  logDir: '/home/u/.local/state/kestrovan/logs',
  dataDir: '/home/u/.local/share/kestrovan',
  deviceBackend: 'libimobiledevice; mtp',
};
const stats: DatabaseStats = { user_version: 3, devices: 2, assets: 4821, transfers: 9, transferred: 4417 };

let tt: TestTransport;

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

const card = (heading: string) => screen.getByRole('heading', { name: heading }).closest('.card') as HTMLElement;
const facts = (heading: string) =>
  [...card(heading).querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);

beforeEach(() => {
  resetEventHandlers();
  tt = installTestTransport(createTestTransport({ answers: { app_info: info, db_health: stats } }));
  useNavigationStore.setState({ currentScreen: 'devTools', history: ['devicePicker', 'settings'] });
});

afterEach(() => {
  cleanup();
  uninstallTestTransport();
});

it('shows both answers, without the transferred count', async () => {
  render(<DevToolsScreen />);
  await settle();
  expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Kestrovan · Dev Tools');
  expect(facts('App info')).toEqual([
    ['Version', '0.4.1'],
    ['Backend', 'libimobiledevice; mtp'],
    ['Data dir', info.dataDir],
    ['Log dir', info.logDir],
  ]);
  expect(facts('Database')).toEqual([
    ['Schema version', '3'],
    ['Devices', '2'],
    ['Assets', '4821'],
    ['Transfers', '9'],
  ]);
  expect(document.body).not.toHaveTextContent('4417');
  expect(screen.queryByTestId('devtools-error')).toBeNull();
});

it('db_health failing on the first load keeps both cards loading with the error; Refresh after recovery fills them', async () => {
  tt.fail('db_health', 'db: no such table: assets');
  render(<DevToolsScreen />);
  await settle();
  expect(tt.callsTo('app_info')).toHaveLength(1);
  expect(within(card('App info')).getByText('Loading…')).toBeInTheDocument();
  expect(within(card('Database')).getByText('Loading…')).toBeInTheDocument();
  expect(screen.queryByText('0.4.1')).toBeNull();
  expect(screen.getByTestId('devtools-error')).toHaveTextContent(/^db: no such table: assets$/);

  tt.answer('db_health', stats);
  await userEvent.setup().click(screen.getByRole('button', { name: 'Refresh' }));
  await settle();
  expect(screen.queryByTestId('devtools-error')).toBeNull();
  expect(screen.queryByText('Loading…')).toBeNull();
  expect(facts('Database')[0]).toEqual(['Schema version', '3']);
});

it('a later failure keeps the values shown and adds the error; each load applies both answers or neither', async () => {
  render(<DevToolsScreen />);
  await settle();
  tt.defer('app_info');
  tt.answer('db_health', { ...stats, assets: 5000 });
  await userEvent.setup().click(screen.getByRole('button', { name: 'Refresh' }));
  await settle();
  // The database answered, app_info has not: nothing changes yet.
  expect(facts('Database')[2]).toEqual(['Assets', '4821']);
  await act(async () => tt.rejectNext('app_info', 'bridge: timed out'));
  await settle();
  expect(facts('Database')[2]).toEqual(['Assets', '4821']);
  expect(facts('App info')[0]).toEqual(['Version', '0.4.1']);
  expect(screen.getByTestId('devtools-error')).toHaveTextContent('bridge: timed out');
});

it('an earlier load that ends after Refresh was clicked does not decide what is shown', async () => {
  tt.defer('db_health');
  render(<DevToolsScreen />);
  await settle();
  await userEvent.setup().click(screen.getByRole('button', { name: 'Refresh' }));
  // The first call belongs to the first load, which the Refresh overtook.
  await act(async () => tt.rejectNext('db_health', 'db: busy'));
  await settle();
  expect(screen.queryByTestId('devtools-error')).toBeNull();
  await act(async () => tt.resolveNext('db_health', stats));
  await settle();
  expect(facts('Database')[2]).toEqual(['Assets', '4821']);
});

it('Back returns to the settings screen', async () => {
  render(<DevToolsScreen />);
  await settle();
  await userEvent.setup().click(screen.getByRole('button', { name: 'Back' }));
  expect(useNavigationStore.getState()).toMatchObject({ currentScreen: 'settings', history: ['devicePicker'] });
});
