// The page's shared state put back as a fresh start leaves it, for unit tests
// that start the page (its shell, its start-up or its screens) over and over.

import * as BackendApi from '../bridge/BackendApi';
import { resetEventHandlers } from '../bridge/testing';
import { initialDeviceState, useDeviceStore } from '../stores/deviceStore';
import { useNavigationStore } from '../stores/navigationStore';
import { resetPrefsStoreForTests } from '../stores/prefsStore';
import { resetTransferStoreForTests } from '../stores/transferStore';
import { resetUsageForTests } from '../usage/usageEvents';

export function resetPageStateForTests(): void {
  resetEventHandlers();
  resetUsageForTests();
  resetPrefsStoreForTests();
  resetTransferStoreForTests();
  useDeviceStore.setState({ ...initialDeviceState });
  useNavigationStore.setState({ currentScreen: 'devicePicker', history: [] });
  BackendApi.setCloseRequestHandler(null);
}
