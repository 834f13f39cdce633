import { describe, expect, it } from 'vitest';
import { classifyTransferError, errorClassTexts } from './classify';

describe('classifyTransferError', () => {
  it.each([
    ['disk full: No space left on device (os error 28)', 'diskFull'],
    ['disk full:', 'diskFull'],
    ['Disk full: No space left on device', 'generic'],
    ['io: disk full: No space left on device', 'generic'],
    [' disk full: leading blank', 'generic'],
    ['device unavailable: iPhone went away', 'disconnect'],
    ['Device unavailable: iPhone went away', 'generic'],
    ['device: device unavailable: nested', 'generic'],
    ['device: operation cancelled', 'generic'],
    ['configuration: start_transfer join: task panicked', 'generic'],
    ['', 'generic'],
    [null, 'generic'],
    [undefined, 'generic'],
  ] as const)('%j is %s', (text, cls) => {
    expect(classifyTransferError(text)).toBe(cls);
  });
});

describe('errorClassTexts', () => {
  it('gives each class its title, explanation and button label; the generic title is the caller’s', () => {
    expect(errorClassTexts('diskFull', 'Transfer failed')).toEqual({
      title: 'Not enough space',
      explanation: 'The destination drive ran out of space. Choose a different folder and try again.',
      buttonLabel: 'Change destination',
    });
    expect(errorClassTexts('disconnect', 'Transfer failed')).toMatchObject({
      title: 'Connection lost',
      buttonLabel: 'Reconnect device',
    });
    expect(errorClassTexts('disconnect', 'x').explanation).toMatch(/^The connection between your phone and PC was lost/);
    expect(errorClassTexts('generic', 'My own title')).toEqual({
      title: 'My own title',
      explanation: 'Something went wrong during the transfer. Please try again.',
      buttonLabel: 'Transfer More',
    });
  });
});
