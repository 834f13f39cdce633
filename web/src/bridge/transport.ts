// How a message reaches the shell. Production always uses the shell's message
// handler; only a test build (Vitest, or `vite build --mode test` for the
// browser tests) looks for a transport that a test has put in place, and in
// every other build that branch is removed, so no override exists there.

import { shellTransport } from './shellTransport';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** One page-to-shell message: a program command or "plugin:<facility>|<command>". */
export interface BridgeMessage {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Transport {
  /** Resolves with the answer's JSON value (null for none) or rejects with the error text. */
  post(message: BridgeMessage): Promise<unknown>;
}

/** The global slot a test puts its transport in; read only by test builds. */
export const TEST_TRANSPORT_SLOT = '__kestrovanTestTransport';

export function currentTransport(): Transport {
  if (import.meta.env.MODE === 'test') {
    const injected = (globalThis as Record<string, unknown>)[TEST_TRANSPORT_SLOT] as Transport | undefined;
    if (injected) return injected;
  }
  return shellTransport;
}

/** Every rejection the page sees is the error's text, whatever the transport rejected with. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function post(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  let sent: Promise<unknown>;
  try {
    sent = currentTransport().post({ cmd, args });
  } catch (err) {
    return Promise.reject(errorText(err));
  }
  return sent.then(
    (value) => (value === undefined ? null : value),
    (reason: unknown) => Promise.reject(errorText(reason)),
  );
}
