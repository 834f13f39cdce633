export {};

declare global {
  interface Window {
    /** The receiver through which the shell delivers every event. */
    __kestrovanEmit?: (event: string, payload: unknown) => void;
  }
}
