// Which screen the canvas shows, and the screens navigated away from. Lives
// as long as the page; never saved.

import { create } from 'zustand';

export const SCREEN_IDS = ['devicePicker', 'appleDriverSetup', 'progress', 'done', 'settings', 'devTools'] as const;

export type ScreenId = (typeof SCREEN_IDS)[number];

export interface NavigationState {
  /** The screen shown. A value outside SCREEN_IDS shows an empty canvas. */
  currentScreen: ScreenId;
  /** Screens navigated away from, oldest first; unbounded. */
  history: ScreenId[];
  /** Shows `screen`; the current one goes on the history unless it is the same screen. */
  navigate(screen: ScreenId): void;
  /** Returns to the last screen of the history; nothing happens when it is empty. */
  back(): void;
  /** Back to the start screen with an empty history. */
  reset(): void;
}

export const INITIAL_SCREEN: ScreenId = 'devicePicker';

export const useNavigationStore = create<NavigationState>()((set, get) => ({
  currentScreen: INITIAL_SCREEN,
  history: [],
  navigate(screen) {
    const { currentScreen, history } = get();
    if (screen === currentScreen) return;
    set({ currentScreen: screen, history: [...history, currentScreen] });
  },
  back() {
    const { history } = get();
    const previous = history[history.length - 1];
    if (previous === undefined) return;
    set({ currentScreen: previous, history: history.slice(0, -1) });
  },
  reset() {
    set({ currentScreen: INITIAL_SCREEN, history: [] });
  },
}));

/** The rail's steps, in order: the screen each one stands for. */
export const RAIL_STEPS: readonly { screen: ScreenId; labelKey: string }[] = [
  { screen: 'devicePicker', labelKey: 'rail.step.connect' },
  { screen: 'progress', labelKey: 'rail.step.transfer' },
  { screen: 'done', labelKey: 'rail.step.done' },
];

/** The position of `screen` among the rail's steps, -1 for a screen that is no step. */
export function screenStepIndex(screen: string): number {
  return RAIL_STEPS.findIndex((step) => step.screen === screen);
}

/** Whether the side rail is shown with `screen`: not on the driver set-up and developer screens. */
export function railVisible(screen: string): boolean {
  return screen !== 'appleDriverSetup' && screen !== 'devTools';
}
