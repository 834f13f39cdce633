import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useNavigationStore } from '../stores/navigationStore';
import { tooltip, TooltipLayer } from './Tooltip';

// The pointer rests: the layer waits its delay (200 ms here) before showing.
const rest = () => act(() => new Promise<void>((done) => setTimeout(done, 300)));

function Page({ initial = 'IMG_0001.HEIC' }: { initial?: string }) {
  const [name, setName] = useState<string | null>(initial);
  const [plain, setPlain] = useState(false);
  return (
    <>
      {name !== null && (
        <span data-testid="anchor" {...tooltip(name)}>
          <b data-testid="inner">{name}</b>
        </span>
      )}
      <button type="button" onClick={() => setName('IMG_0002.HEIC')}>rename</button>
      <button type="button" onClick={() => setName(null)}>remove</button>
      <span data-testid="plain" {...tooltip(plain ? '' : null)} onClick={() => setPlain(true)}>
        no tooltip
      </span>
      <TooltipLayer delayMs={200} />
    </>
  );
}

const tip = () => screen.queryByRole('tooltip');

beforeEach(() => useNavigationStore.setState({ currentScreen: 'done', history: [] }));
afterEach(cleanup);

describe('TooltipLayer', () => {
  it('shows only after the pointer has rested, also over a child, and goes when it leaves', async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.hover(screen.getByTestId('inner'));
    expect(tip()).toBeNull();
    await rest();
    expect(tip()).toHaveTextContent('IMG_0001.HEIC');
    await user.unhover(screen.getByTestId('anchor'));
    expect(tip()).toBeNull();
  });

  it('follows a changed text and goes with the element removed', async () => {
    render(<Page />);
    const user = userEvent.setup();
    await user.hover(screen.getByTestId('anchor'));
    await rest();
    // Changed and removed by the program, the pointer still on the spot.
    act(() => screen.getByRole('button', { name: 'rename' }).click());
    await rest();
    expect(tip()).toHaveTextContent('IMG_0002.HEIC');
    act(() => screen.getByRole('button', { name: 'remove' }).click());
    await rest();
    expect(tip()).toBeNull();
  });

  it('goes when the screen changes, and on a key press', async () => {
    render(<Page />);
    const user = userEvent.setup();
    await user.hover(screen.getByTestId('anchor'));
    await rest();
    expect(tip()).not.toBeNull();
    act(() => useNavigationStore.getState().navigate('settings'));
    expect(tip()).toBeNull();
    await user.unhover(screen.getByTestId('anchor'));
    await user.hover(screen.getByTestId('anchor'));
    await rest();
    expect(tip()).not.toBeNull();
    await user.keyboard('{Shift}');
    expect(tip()).toBeNull();
  });

  it('leaves out an empty text', async () => {
    render(<Page />);
    const user = userEvent.setup();
    expect(screen.getByTestId('plain')).not.toHaveAttribute('data-tooltip');
    await user.click(screen.getByTestId('plain'));
    expect(screen.getByTestId('plain')).not.toHaveAttribute('data-tooltip');
    await user.hover(screen.getByTestId('plain'));
    await rest();
    expect(tip()).toBeNull();
  });
});
