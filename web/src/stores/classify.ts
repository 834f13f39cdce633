// Classes of a transfer's error text. The two prefixes are the display texts
// of the back-end's disk-full and device-unavailable errors; the test is
// case-sensitive and anchored at the start, anything else is generic.

import { t } from '../texts/i18n';

export type TransferErrorClass = 'diskFull' | 'disconnect' | 'generic';

export function classifyTransferError(text: string | null | undefined): TransferErrorClass {
  if (typeof text !== 'string') return 'generic';
  if (text.startsWith('disk full:')) return 'diskFull';
  if (text.startsWith('device unavailable:')) return 'disconnect';
  return 'generic';
}

export interface ErrorClassTexts {
  title: string;
  explanation: string;
  buttonLabel: string;
}

/** Title, explanation and button label of a class in the current language; `genericTitle` titles the generic class. */
export function errorClassTexts(cls: TransferErrorClass, genericTitle: string): ErrorClassTexts {
  switch (cls) {
    case 'diskFull':
      return {
        title: t('done.error.diskFull.title'),
        explanation: t('done.error.diskFull.sub'),
        buttonLabel: t('done.error.diskFull.cta'),
      };
    case 'disconnect':
      return {
        title: t('done.error.disconnect.title'),
        explanation: t('done.error.disconnect.sub'),
        buttonLabel: t('done.error.disconnect.cta'),
      };
    default:
      return {
        title: genericTitle,
        explanation: t('done.error.generic.sub'),
        buttonLabel: t('done.transferMore'),
      };
  }
}
