// When the device picker sends the user to the Apple driver screen by itself.
//
// Only a driver status of "notInstalled" with nothing connected leads there:
// "inconclusive" (or no status yet) never does, and once the user has chosen
// to go on without an iPhone the picker stops sending them back for the rest
// of the page's life, since cards and Android phones need no Apple package.

import type { DriverStatus } from '../../bridge/types';

let declined = false;

/** The user chose to go on without Apple's driver package. */
export function declineDriverSetup(): void {
  declined = true;
}

export function driverSetupDeclined(): boolean {
  return declined;
}

export function shouldJumpToDriverSetup(driverStatus: DriverStatus | null, devicePresent: boolean): boolean {
  return driverStatus === 'notInstalled' && !devicePresent && !declined;
}

/** A fresh page for tests. */
export function resetDriverJumpForTests(): void {
  declined = false;
}
