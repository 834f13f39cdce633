import { useEffect, useState, type ComponentType } from 'react';
import * as BackendApi from '../bridge/BackendApi';
import { DevicePickerScreen } from '../screens/DevicePickerScreen';
import { AppleDriverSetupScreen } from '../screens/AppleDriverSetupScreen';
import { ProgressScreen } from '../screens/ProgressScreen';
import { DoneScreen } from '../screens/DoneScreen';
import { SettingsScreen } from '../screens/SettingsScreen';
import { DevToolsScreen } from '../screens/DevToolsScreen';
import { useDeviceStore } from '../stores/deviceStore';
import { railVisible, useNavigationStore, type ScreenId } from '../stores/navigationStore';
import { usePrefsStore } from '../stores/prefsStore';
import { useTransferStore } from '../stores/transferStore';
import { setUiLanguage, useT } from '../texts/i18n';
import { initUsageEvents, setUsageEnabled, trackAppLaunched } from '../usage/usageEvents';
import type { ThemePreference } from '../bridge/types';
import { classNames } from './classNames';
import { ConfirmDialog } from './ConfirmDialog';
import { ErrorBanner } from './ErrorBanner';
import { StepRail } from './StepRail';
import { TitleBar } from './TitleBar';
import { TooltipLayer } from './Tooltip';

const SCREENS: Record<ScreenId, ComponentType> = {
  devicePicker: DevicePickerScreen,
  appleDriverSetup: AppleDriverSetupScreen,
  progress: ProgressScreen,
  done: DoneScreen,
  settings: SettingsScreen,
  devTools: DevToolsScreen,
};

/** "system" leaves the choice to the system's colour scheme: no attribute at all. */
export function applyTheme(theme: ThemePreference | string): void {
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
  else root.removeAttribute('data-theme');
}

export function applyReduceMotion(on: boolean): void {
  const root = document.documentElement;
  if (on) root.setAttribute('data-reduce-motion', 'true');
  else root.removeAttribute('data-reduce-motion');
}

/** A call that may throw before it returns its promise, as one promise. */
function attempt<T>(fn: () => Promise<T>): Promise<T> {
  try {
    return Promise.resolve(fn());
  } catch (err) {
    return Promise.reject(err);
  }
}

/**
 * Starts the stores, follows the preferences that change the document,
 * guards the window's close while a transfer runs, and lays out the frame
 * around the current screen.
 */
export function AppShell() {
  const t = useT();
  const currentScreen = useNavigationStore((s) => s.currentScreen);
  const theme = usePrefsStore((s) => s.prefs.theme);
  const language = usePrefsStore((s) => s.prefs.language);
  const reduceMotion = usePrefsStore((s) => s.prefs.reduceMotion);
  const shareUsageData = usePrefsStore((s) => s.prefs.shareUsageData);
  const prefsLoaded = usePrefsStore((s) => s.loaded);
  const [closeDialogOpen, setCloseDialogOpen] = useState(false);

  useEffect(() => {
    let live = true;
    const subscriptions: BackendApi.Unsubscribe[] = [];
    let stopCloseRequests: BackendApi.Unsubscribe | null = null;

    BackendApi.setCloseRequestHandler(() => setCloseDialogOpen(true));

    void attempt(() => useDeviceStore.getState().refresh()).catch(() => undefined);

    // The page's start has usually loaded the preferences already, before
    // anything was drawn; a load still out is joined, not repeated.
    const hydrate = () => {
      const prefs = usePrefsStore.getState();
      return prefs.hydrated ? Promise.resolve() : prefs.hydrate();
    };
    void Promise.allSettled([attempt(hydrate), attempt(() => initUsageEvents())]).then(() => {
      if (!live) return;
      const prefs = usePrefsStore.getState();
      if (!prefs.loaded) return;
      setUsageEnabled(prefs.prefs.shareUsageData);
      trackAppLaunched();
    });

    void Promise.allSettled([
      attempt(() => useDeviceStore.getState().subscribe()),
      attempt(() => useTransferStore.getState().subscribe()),
      attempt(() => useTransferStore.getState().subscribeScan()),
    ])
      .then((results) => {
        const stops = results.flatMap((r) => (r.status === 'fulfilled' && typeof r.value === 'function' ? [r.value] : []));
        if (!live) {
          for (const stop of stops) stop();
          return null;
        }
        subscriptions.push(...stops);
        // Registered whether or not every subscription succeeded: without it a system close would end a
        // running transfer with no question asked.
        return BackendApi.onCloseRequested(() => {
          if (useTransferStore.getState().running) setCloseDialogOpen(true);
          else void BackendApi.destroyWindow();
        });
      })
      .then((stop) => {
        if (!stop) return;
        if (live) stopCloseRequests = stop;
        else stop();
      });

    return () => {
      live = false;
      BackendApi.setCloseRequestHandler(null);
      for (const stop of subscriptions.splice(0)) stop();
      stopCloseRequests?.();
      stopCloseRequests = null;
    };
  }, []);

  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => {
    void setUiLanguage(language);
  }, [language]);
  useEffect(() => applyReduceMotion(reduceMotion), [reduceMotion]);
  useEffect(() => {
    if (prefsLoaded) setUsageEnabled(shareUsageData);
  }, [prefsLoaded, shareUsageData]);

  async function cancelAndClose() {
    setCloseDialogOpen(false);
    try {
      await useTransferStore.getState().cancel();
    } catch {
      // The window goes whatever the cancel answered.
    }
    await BackendApi.destroyWindow();
  }

  const withRail = railVisible(currentScreen);
  const Screen = (SCREENS as Partial<Record<string, ComponentType>>)[currentScreen];
  return (
    <div className="window">
      <TitleBar />
      <ErrorBanner />
      <div className={classNames('body', !withRail && 'no-rail')}>
        {withRail && <StepRail />}
        <main className="canvas">{Screen && <Screen />}</main>
      </div>
      <ConfirmDialog
        open={closeDialogOpen}
        onClose={() => setCloseDialogOpen(false)}
        title={t('close.title')}
        description={t('close.body')}
        confirmLabel={t('close.confirm')}
        confirmVariant="danger"
        cancelLabel={t('close.keep')}
        onConfirm={() => void cancelAndClose()}
      />
      <TooltipLayer />
    </div>
  );
}
