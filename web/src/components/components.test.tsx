import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Button, type ButtonProps } from './Button';
import { CanvasHead } from './CanvasHead';
import { Card } from './Card';
import { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';
import { Icon } from './Icon';
import { Icons } from './Icons';
import { IconButton } from './IconButton';
import { OptionRow } from './OptionRow';
import { Pill, type PillProps } from './Pill';
import { RadioCard } from './RadioCard';
import { SectionLabel } from './SectionLabel';
import { SegmentedControl } from './SegmentedControl';
import { SelectField } from './SelectField';
import { Switch } from './Switch';

afterEach(cleanup);

describe('Button', () => {
  const cases: [Partial<ButtonProps>, string][] = [
    [{}, 'btn btn-primary'],
    [{ variant: 'secondary' }, 'btn btn-secondary'],
    [{ variant: 'ghost', size: 'default' }, 'btn btn-ghost'],
    [{ variant: 'danger', size: 'large' }, 'btn btn-danger btn-lg'],
    [{ variant: 'hero', size: 'xl', block: true }, 'btn btn-hero btn-xl btn-block'],
    [{ block: true, className: 'extra more' }, 'btn btn-primary btn-block extra more'],
    [{ className: '' }, 'btn btn-primary'],
  ];
  it.each(cases)('%o gives "%s"', (props, classes) => {
    render(<Button {...props}>Go</Button>);
    expect(screen.getByRole('button', { name: 'Go' }).className).toBe(classes);
  });

  it('is of type "button" unless told otherwise, and passes other attributes on', async () => {
    const onClick = vi.fn();
    render(
      <>
        <Button onClick={onClick} aria-describedby="x" disabled={false}>
          A
        </Button>
        <Button type="submit">B</Button>
        <Button disabled onClick={onClick}>
          C
        </Button>
      </>,
    );
    const a = screen.getByRole('button', { name: 'A' });
    expect(a).toHaveAttribute('type', 'button');
    expect(a).toHaveAttribute('aria-describedby', 'x');
    expect(screen.getByRole('button', { name: 'B' })).toHaveAttribute('type', 'submit');
    await userEvent.click(a);
    await userEvent.click(screen.getByRole('button', { name: 'C' }));
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});

describe('Card', () => {
  it.each([
    [undefined, 'card'],
    ['none', 'card'],
    ['default', 'card card-pad'],
    ['large', 'card card-pad-lg'],
  ] as const)('padding %s gives "%s"; a click handler is passed on', async (padding, classes) => {
    const onClick = vi.fn();
    render(
      <Card padding={padding} onClick={onClick} data-testid="card">
        x
      </Card>,
    );
    const card = screen.getByTestId('card');
    expect(card.className).toBe(classes);
    await userEvent.click(card);
    expect(onClick).toHaveBeenCalledOnce();
  });
});

describe('Switch', () => {
  it('is a labelled switch that asks for the opposite value', async () => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch checked={false} onChange={onChange} label="Reduce motion" />);
    const sw = screen.getByRole('switch', { name: 'Reduce motion' });
    expect(sw).toHaveAttribute('aria-checked', 'false');
    expect(sw).not.toHaveClass('on');
    await userEvent.click(sw);
    expect(onChange).toHaveBeenLastCalledWith(true);
    rerender(<Switch checked onChange={onChange} label="Reduce motion" />);
    expect(sw).toHaveAttribute('aria-checked', 'true');
    expect(sw).toHaveClass('switch', 'on');
    await userEvent.click(sw);
    expect(onChange).toHaveBeenLastCalledWith(false);
    // The keyboard reaches it like any button.
    sw.focus();
    await userEvent.keyboard(' ');
    expect(onChange).toHaveBeenCalledTimes(3);
  });

  it('does nothing while disabled', async () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onChange={onChange} label="L" disabled />);
    const sw = screen.getByRole('switch', { name: 'L' });
    expect(sw).toBeDisabled();
    await userEvent.click(sw);
    fireEvent.click(sw);
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('Pill', () => {
  it.each([
    [undefined, 'pill'],
    ['success', 'pill pill-success'],
    ['warning', 'pill pill-warn'],
    ['error', 'pill pill-danger'],
    ['accent', 'pill pill-accent'],
  ] as [PillProps['tone'], string][])('tone %s gives "%s"', (tone, classes) => {
    render(<Pill tone={tone}>Live</Pill>);
    expect(screen.getByText('Live').className).toBe(classes);
  });

  it('puts the dot before the text only with led', () => {
    const { container, rerender } = render(<Pill led>Live</Pill>);
    const pill = container.querySelector('.pill')!;
    expect(pill.firstElementChild).toHaveClass('led');
    expect(pill.firstElementChild).toHaveAttribute('aria-hidden', 'true');
    expect(pill).toHaveTextContent(/^Live$/);
    rerender(<Pill>Live</Pill>);
    expect(container.querySelector('.led')).toBeNull();
  });
});

describe('SelectField', () => {
  it('is a native drop-down that reports the chosen value', async () => {
    const onChange = vi.fn();
    render(
      <SelectField
        aria-label="Language"
        value="de"
        onChange={onChange}
        options={[
          { value: 'en', label: 'English' },
          { value: 'de', label: 'Deutsch' },
          { value: 'he', label: 'עברית' },
        ]}
      />,
    );
    const select = screen.getByRole('combobox', { name: 'Language' });
    expect(select).toHaveValue('de');
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['English', 'Deutsch', 'עברית']);
    await userEvent.selectOptions(select, 'עברית');
    expect(onChange).toHaveBeenCalledExactlyOnceWith('he');
  });
});

describe('ConfirmDialog', () => {
  function setup(props: Partial<ConfirmDialogProps> = {}) {
    const onClose = vi.fn();
    const onConfirm = vi.fn();
    const all: ConfirmDialogProps = {
      open: true,
      onClose,
      onConfirm,
      title: 'Reset all data?',
      description: 'This clears everything.',
      confirmLabel: 'Reset',
      confirmVariant: 'danger',
      ...props,
    };
    const view = render(
      <>
        <button type="button">outside</button>
        <ConfirmDialog {...all} />
      </>,
    );
    return { onClose, onConfirm, ...view };
  }

  it('renders nothing while closed', () => {
    setup({ open: false });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.queryByText('Reset all data?')).toBeNull();
  });

  it('is a modal alert dialog labelled by its title and described by its description', () => {
    setup();
    const dialog = screen.getByRole('alertdialog', { name: 'Reset all data?' });
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(dialog).toHaveAccessibleDescription('This clears everything.');
    expect(screen.getByRole('button', { name: 'Reset' }).className).toBe('btn btn-danger');
    // The default cancel label, as a ghost button, which takes the focus.
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    expect(cancel.className).toBe('btn btn-ghost');
    expect(cancel).toHaveFocus();
  });

  it('confirm calls onConfirm alone; cancel, Escape anywhere and the overlay call onClose; the panel does nothing', async () => {
    const { onClose, onConfirm } = setup({ cancelLabel: 'Keep going' });
    await userEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(onConfirm).toHaveBeenCalledOnce();
    expect(onClose).not.toHaveBeenCalled();

    await userEvent.click(screen.getByText('This clears everything.'));
    await userEvent.click(screen.getByRole('alertdialog'));
    expect(onClose).not.toHaveBeenCalled();

    await userEvent.click(screen.getByRole('button', { name: 'Keep going' }));
    expect(onClose).toHaveBeenCalledTimes(1);

    // Escape with the focus outside the dialog, even on the page's body.
    (document.activeElement as HTMLElement).blur();
    await userEvent.keyboard('{Escape}');
    expect(onClose).toHaveBeenCalledTimes(2);

    await userEvent.click(screen.getByTestId('dialog-overlay'));
    expect(onClose).toHaveBeenCalledTimes(3);
    expect(onConfirm).toHaveBeenCalledOnce();
  });

  it.each([
    ['no confirm label', { confirmLabel: undefined }],
    ['no confirm handler', { onConfirm: undefined }],
  ])('without a confirm button when there is %s', (_, props) => {
    setup(props);
    expect(screen.getAllByRole('button', { hidden: false }).map((b) => b.textContent)).toEqual(['outside', 'Cancel']);
  });

  it('keeps Tab inside and gives the focus back when it closes', async () => {
    function Harness() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            open
          </button>
          <ConfirmDialog open={open} onClose={() => setOpen(false)} title="T" confirmLabel="OK" onConfirm={() => setOpen(false)} />
        </>
      );
    }
    render(<Harness />);
    await userEvent.click(screen.getByRole('button', { name: 'open' }));
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveFocus();
    await userEvent.tab();
    expect(screen.getByRole('button', { name: 'OK' })).toHaveFocus();
    await userEvent.tab();
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveFocus();
    await userEvent.tab({ shift: true });
    expect(screen.getByRole('button', { name: 'OK' })).toHaveFocus();
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByRole('button', { name: 'open' })).toHaveFocus();
  });

  it('a click on the panel’s text keeps Tab and Shift+Tab inside the dialog', async () => {
    setup();
    for (const shift of [false, true]) {
      await userEvent.click(screen.getByText('This clears everything.'));
      await userEvent.tab({ shift });
      expect(screen.getByRole('alertdialog')).toContainElement(document.activeElement as HTMLElement);
      expect(document.activeElement).toBe(screen.getByRole('button', { name: shift ? 'Reset' : 'Cancel' }));
    }
  });

  it('with a dialog opened over another, Escape closes only the top one', async () => {
    const under = vi.fn();
    const over = vi.fn();
    const { rerender } = render(
      <>
        <ConfirmDialog open onClose={under} title="Cancel this transfer?" />
        <ConfirmDialog open onClose={over} title="Transfer in progress" />
      </>,
    );
    await userEvent.keyboard('{Escape}');
    expect(over).toHaveBeenCalledOnce();
    expect(under).not.toHaveBeenCalled();
    rerender(
      <>
        <ConfirmDialog open onClose={under} title="Cancel this transfer?" />
        <ConfirmDialog open={false} onClose={over} title="Transfer in progress" />
      </>,
    );
    await userEvent.keyboard('{Escape}');
    expect(under).toHaveBeenCalledOnce();
    expect(over).toHaveBeenCalledOnce();
  });

  it('stops listening for Escape once closed', async () => {
    const { onClose, rerender } = setup();
    rerender(<ConfirmDialog open={false} onClose={onClose} title="x" />);
    await userEvent.keyboard('{Escape}');
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('CanvasHead', () => {
  it('shows the title as the main heading, the optional lines and the action area', () => {
    const { container, rerender } = render(
      <CanvasHead eyebrow="Step 1 of 3" title="Connect a device" sub="Plug it in.">
        <button type="button">act</button>
      </CanvasHead>,
    );
    expect(screen.getByRole('heading', { level: 1, name: 'Connect a device' })).toBeInTheDocument();
    expect(container.querySelector('.canvas-head .eyebrow')).toHaveTextContent('Step 1 of 3');
    expect(container.querySelector('.canvas-head .sub')).toHaveTextContent('Plug it in.');
    expect(container.querySelector('.canvas-head-actions')).toContainElement(screen.getByRole('button', { name: 'act' }));
    rerender(<CanvasHead title="Only" />);
    expect(container.querySelector('.eyebrow')).toBeNull();
    expect(container.querySelector('.sub')).toBeNull();
    expect(container.querySelector('.canvas-head-actions')).toBeNull();
  });
});

describe('IconButton and Icon', () => {
  it('names the button by its title and hides the drawing', async () => {
    const onClick = vi.fn();
    const { container } = render(<IconButton icon={<Icon d="M4 12h16" />} title="Settings" onClick={onClick} />);
    const button = screen.getByRole('button', { name: 'Settings' });
    expect(button).toHaveAttribute('data-tooltip', 'Settings');
    expect(button).toHaveClass('icon-btn');
    await userEvent.click(button);
    expect(onClick).toHaveBeenCalledOnce();
    const svg = container.querySelector('svg')!;
    expect(svg).toHaveAttribute('aria-hidden', 'true');
    expect(svg).toHaveAttribute('viewBox', '0 0 24 24');
    expect(svg).toHaveAttribute('width', '18');
    expect(svg).toHaveAttribute('stroke-width', '1.5');
    expect(svg).toHaveAttribute('fill', 'none');
    expect(svg.querySelector('path')).toHaveAttribute('d', 'M4 12h16');
  });

  it('takes size, stroke, fill, class and drawn content', () => {
    const { container } = render(<Icon d={<circle cx="12" cy="12" r="3" />} size={12} stroke={1.4} fill="red" className="icon-flip-rtl" />);
    const svg = container.querySelector('svg')!;
    expect(svg).toHaveAttribute('width', '12');
    expect(svg).toHaveAttribute('height', '12');
    expect(svg).toHaveAttribute('stroke-width', '1.4');
    expect(svg).toHaveAttribute('fill', 'red');
    expect(svg).toHaveClass('icon-flip-rtl');
    expect(svg.querySelector('circle')).not.toBeNull();
  });
});

describe('RadioCard', () => {
  it('is a radio named by its title, or by ariaLabel', async () => {
    const onSelect = vi.fn();
    const { rerender } = render(<RadioCard selected={false} onSelect={onSelect} title="By date" desc="YYYY/MM/photo.jpg" trailing={<Icon d="M1 1" />} />);
    const radio = screen.getByRole('radio', { name: 'By date' });
    expect(radio).toHaveAttribute('aria-checked', 'false');
    expect(radio.className).toBe('radio-card');
    expect(radio).toHaveTextContent('YYYY/MM/photo.jpg');
    await userEvent.click(radio);
    expect(onSelect).toHaveBeenCalledOnce();
    rerender(<RadioCard selected onSelect={onSelect} title={<b>Flat</b>} ariaLabel="Flat layout" />);
    const named = screen.getByRole('radio', { name: 'Flat layout' });
    expect(named).toHaveAttribute('aria-checked', 'true');
    expect(named.className).toBe('radio-card selected');
  });
});

describe('OptionRow', () => {
  it('holds a switch labelled by the title', async () => {
    const onChange = vi.fn();
    const { container, rerender } = render(<OptionRow icon={<Icon d="M1 1" />} title="Convert HEIC to JPEG" desc="Adds size." on={false} onChange={onChange} />);
    expect(container.firstElementChild!.className).toBe('opt-row');
    expect(screen.getByText('Adds size.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('switch', { name: 'Convert HEIC to JPEG' }));
    expect(onChange).toHaveBeenCalledExactlyOnceWith(true);
    rerender(<OptionRow icon={null} title="Delete" on onChange={onChange} danger />);
    expect(container.firstElementChild!.className).toBe('opt-row danger');
    expect(screen.getByRole('switch', { name: 'Delete' })).toHaveAttribute('aria-checked', 'true');
  });
});

describe('SegmentedControl', () => {
  const options = [
    { value: 'light', label: 'Light' },
    { value: 'dark', label: 'Dark' },
    { value: 'system', label: 'System' },
  ];
  function Controlled({ start, spy }: { start: string; spy: (v: string) => void }) {
    const [value, setValue] = useState(start);
    return (
      <SegmentedControl
        value={value}
        options={options}
        ariaLabel="Theme"
        onChange={(v) => {
          spy(v);
          setValue(v);
        }}
      />
    );
  }

  it('is a radio group with the chosen option marked', async () => {
    const spy = vi.fn();
    render(<Controlled start="dark" spy={spy} />);
    expect(screen.getByRole('radiogroup', { name: 'Theme' })).toHaveClass('seg');
    const radios = screen.getAllByRole('radio');
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['false', 'true', 'false']);
    expect(radios.map((r) => r.className)).toEqual(['', 'on', '']);
    // One Tab stop: the chosen option.
    expect(radios.map((r) => r.tabIndex)).toEqual([-1, 0, -1]);
    await userEvent.click(screen.getByRole('radio', { name: 'System' }));
    expect(spy).toHaveBeenLastCalledWith('system');
    expect(screen.getByRole('radio', { name: 'System' })).toHaveAttribute('aria-checked', 'true');
  });

  it('arrows choose the neighbour of the focused button, wrap at both ends and move the focus', async () => {
    const spy = vi.fn();
    render(<Controlled start="light" spy={spy} />);
    const radio = (name: string) => screen.getByRole('radio', { name });
    act(() => radio('Light').focus());
    await userEvent.keyboard('{ArrowLeft}');
    expect(spy).toHaveBeenLastCalledWith('system');
    expect(radio('System')).toHaveFocus();
    await userEvent.keyboard('{ArrowRight}');
    expect(spy).toHaveBeenLastCalledWith('light');
    expect(radio('Light')).toHaveFocus();
    await userEvent.keyboard('{ArrowRight}{ArrowRight}');
    expect(spy).toHaveBeenLastCalledWith('system');
    expect(radio('System')).toHaveFocus();
    expect(radio('System')).toHaveAttribute('aria-checked', 'true');
    await userEvent.keyboard('{ArrowUp}{Enter}');
    expect(spy).toHaveBeenCalledTimes(4 + 1);
  });

  it('moves from the focused button even when it is not the chosen one', async () => {
    const spy = vi.fn();
    render(<SegmentedControl value="light" options={options} onChange={spy} />);
    act(() => screen.getByRole('radio', { name: 'Dark' }).focus());
    await userEvent.keyboard('{ArrowRight}');
    expect(spy).toHaveBeenCalledExactlyOnceWith('system');
  });
});

describe('SectionLabel', () => {
  it('is a caption with its class', () => {
    render(<SectionLabel>Destination</SectionLabel>);
    expect(screen.getByText('Destination')).toHaveClass('section-label');
  });
});

describe('Icons', () => {
  const drawn = (node: ReturnType<typeof render>) => node.container.querySelector('svg')!;
  it.each([
    ['Settings', '18', '1.5', false],
    ['Close', '12', '1.4', false],
    ['Min', '12', '1.4', false],
    ['Max', '12', '1.4', false],
    ['Restore', '12', '1.4', false],
    ['X', '14', '2', false],
    ['ExternalLink', '16', '1.5', false],
    ['Check', '18', '2.2', false],
    ['Back', '18', '1.5', true],
    ['ArrowRight', '18', '1.5', true],
    ['Folder', '18', '1.5', false],
  ] as const)('%s draws at %s with stroke %s; mirrored under rtl: %s', (name, size, stroke, flips) => {
    const svg = drawn(render(<>{Icons[name]({})}</>));
    expect(svg).toHaveAttribute('width', size);
    expect(svg).toHaveAttribute('stroke-width', stroke);
    expect(svg.classList.contains('icon-flip-rtl')).toBe(flips);
    expect(svg).toHaveAttribute('aria-hidden', 'true');
  });

  it('has every icon of the set, and takes a caller size, stroke and class', () => {
    expect(Object.keys(Icons).sort()).toEqual(
      [
        'Settings', 'Back', 'Close', 'Min', 'Max', 'Restore', 'Check', 'Folder', 'FolderOpen', 'Calendar', 'Layers', 'Trash',
        'Convert', 'Skip', 'ArrowRight', 'ExternalLink', 'Sun', 'Moon', 'X', 'AlertTriangle', 'Chart', 'Globe', 'Zap',
      ].sort(),
    );
    const svg = drawn(render(<Icons.Back size={13} stroke={3.2} className="mine" />));
    expect(svg).toHaveAttribute('width', '13');
    expect(svg).toHaveAttribute('stroke-width', '3.2');
    expect(svg).toHaveClass('icon-flip-rtl', 'mine');
  });
});
