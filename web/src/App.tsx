import { AppShell } from './components/AppShell';
import { useDeviceStore } from './stores/deviceStore';
import { useNavigationStore } from './stores/navigationStore';
import { usePrefsStore } from './stores/prefsStore';
import { useTransferStore } from './stores/transferStore';

/** Test builds only: the stores, for browser tests that need a state no screen leads to yet. */
export const TEST_STORES_GLOBAL = '__kestrovanTestStores';

if (import.meta.env.MODE === 'test') {
  (globalThis as Record<string, unknown>)[TEST_STORES_GLOBAL] = {
    device: useDeviceStore,
    navigation: useNavigationStore,
    prefs: usePrefsStore,
    transfer: useTransferStore,
  };
}

/** The page's root component. */
export function App() {
  return <AppShell />;
}
