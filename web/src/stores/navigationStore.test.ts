import { beforeEach, describe, expect, it } from 'vitest';
import { railVisible, screenStepIndex, SCREEN_IDS, useNavigationStore, type ScreenId } from './navigationStore';

const nav = () => useNavigationStore.getState();
const state = () => ({ currentScreen: nav().currentScreen, history: nav().history });

beforeEach(() => {
  useNavigationStore.setState({ currentScreen: 'devicePicker', history: [] });
});

describe('NavigationStore', () => {
  it('starts on the device picker with an empty history', () => {
    expect(state()).toEqual({ currentScreen: 'devicePicker', history: [] });
  });

  type Op = ['navigate', ScreenId] | ['back'] | ['reset'];
  const cases: { name: string; ops: Op[]; expected: ReturnType<typeof state> }[] = [
    { name: 'navigate pushes the screen left', ops: [['navigate', 'settings']], expected: { currentScreen: 'settings', history: ['devicePicker'] } },
    { name: 'navigate to the screen shown changes nothing', ops: [['navigate', 'devicePicker']], expected: { currentScreen: 'devicePicker', history: [] } },
    {
      name: 'navigate to the same screen twice in a row keeps one entry',
      ops: [['navigate', 'settings'], ['navigate', 'settings']],
      expected: { currentScreen: 'settings', history: ['devicePicker'] },
    },
    { name: 'back with an empty history changes nothing', ops: [['back']], expected: { currentScreen: 'devicePicker', history: [] } },
    {
      name: 'devicePicker → settings → back returns to devicePicker',
      ops: [['navigate', 'settings'], ['back']],
      expected: { currentScreen: 'devicePicker', history: [] },
    },
    {
      name: 'back pops one screen at a time',
      ops: [['navigate', 'progress'], ['navigate', 'done'], ['navigate', 'settings'], ['navigate', 'devTools'], ['back'], ['back']],
      expected: { currentScreen: 'done', history: ['devicePicker', 'progress'] },
    },
    {
      name: 'the history may hold a screen more than once',
      ops: [['navigate', 'settings'], ['navigate', 'devicePicker'], ['navigate', 'settings']],
      expected: { currentScreen: 'settings', history: ['devicePicker', 'settings', 'devicePicker'] },
    },
    {
      name: 'reset after a data reset: devicePicker with an empty history, and back stays there',
      ops: [['navigate', 'progress'], ['navigate', 'settings'], ['reset'], ['back']],
      expected: { currentScreen: 'devicePicker', history: [] },
    },
  ];

  it.each(cases)('$name', ({ ops, expected }) => {
    for (const [op, arg] of ops) {
      if (op === 'navigate') nav().navigate(arg);
      else nav()[op]();
    }
    expect(state()).toEqual(expected);
  });

  it('keeps a long history without limit', () => {
    for (let i = 0; i < 500; i++) nav().navigate(i % 2 ? 'devicePicker' : 'settings');
    expect(nav().history).toHaveLength(500);
  });
});

describe('rail per screen', () => {
  const table: [ScreenId, number, boolean][] = [
    ['devicePicker', 0, true],
    ['progress', 1, true],
    ['done', 2, true],
    ['settings', -1, true],
    ['appleDriverSetup', -1, false],
    ['devTools', -1, false],
  ];
  it('covers every screen id', () => {
    expect(table.map(([id]) => id).sort()).toEqual([...SCREEN_IDS].sort());
  });
  it.each(table)('%s: step index %i, rail shown %s', (screen, index, visible) => {
    expect(screenStepIndex(screen)).toBe(index);
    expect(railVisible(screen)).toBe(visible);
  });
  it('an unknown screen is no step and keeps the rail', () => {
    expect(screenStepIndex('nowhere')).toBe(-1);
    expect(railVisible('nowhere')).toBe(true);
  });
});
