// A stand-in for the shell, for tests only: canned or deferred answers per
// command, events pushed through the page's real receiver, and a record of
// every message the page sent. Facility calls have shell-like defaults so a
// test only states what matters to it; program commands without an answer
// reject, so a forgotten answer shows up as an error, not as silence.

import { EVENT_RECEIVER } from '../events';
import { TEST_TRANSPORT_SLOT, type BridgeMessage, type Transport } from '../transport';

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface TestTransportSetup {
  /** Answer per command (program command or "plugin:…|…"). */
  answers?: Record<string, unknown>;
  /** Error text per command: the call rejects with it. */
  failures?: Record<string, string>;
  /** Commands whose calls stay pending until resolveNext/rejectNext. */
  deferred?: string[];
  /** The window's state as "plugin:window|is_maximized" reports it. */
  maximized?: boolean;
}

interface Pending {
  resolve(value: unknown): void;
  reject(text: string): void;
}

export const ACL_REFUSAL = (cmd: string) => `Command ${cmd} not allowed by ACL`;

export class TestTransport implements Transport {
  readonly calls: BridgeMessage[] = [];
  maximized: boolean;
  destroyed = false;
  private readonly answers = new Map<string, Answer>();
  private readonly failures = new Map<string, string>();
  private readonly deferred = new Set<string>();
  private readonly pendingCalls = new Map<string, Pending[]>();
  private readonly listeners = new Map<number, string>();
  private nextListenerId = 1;

  constructor(setup: TestTransportSetup = {}) {
    for (const [cmd, value] of Object.entries(setup.answers ?? {})) this.answers.set(cmd, value);
    for (const [cmd, text] of Object.entries(setup.failures ?? {})) this.failures.set(cmd, text);
    for (const cmd of setup.deferred ?? []) this.deferred.add(cmd);
    this.maximized = setup.maximized ?? false;
  }

  // ---- set-up --------------------------------------------------------------

  /** Every later call of `cmd` answers `value` (or what the function returns for the call's args). */
  answer(cmd: string, value: Answer): this {
    this.failures.delete(cmd);
    this.deferred.delete(cmd);
    this.answers.set(cmd, value);
    return this;
  }

  /** Every later call of `cmd` rejects with `text`. */
  fail(cmd: string, text: string): this {
    this.deferred.delete(cmd);
    this.failures.set(cmd, text);
    return this;
  }

  /** Every later call of `cmd` stays pending until resolveNext or rejectNext. */
  defer(cmd: string): this {
    this.deferred.add(cmd);
    return this;
  }

  /** Settles the oldest pending call of `cmd`; throws when none is pending. */
  resolveNext(cmd: string, value: unknown): void {
    this.takePending(cmd).resolve(clone(value));
  }

  rejectNext(cmd: string, text: string): void {
    this.takePending(cmd).reject(text);
  }

  pendingCount(cmd: string): number {
    return this.pendingCalls.get(cmd)?.length ?? 0;
  }

  // ---- events --------------------------------------------------------------

  /** Whether the page has a listener registered for `event` with the shell. */
  listening(event: string): boolean {
    return [...this.listeners.values()].includes(event);
  }

  /** Delivers an event the way the shell does: through the page's receiver, only while listened to. */
  emit(event: string, payload: unknown): boolean {
    if (!this.listening(event)) return false;
    const receiver = (globalThis as Record<string, unknown>)[EVENT_RECEIVER];
    if (typeof receiver !== 'function') throw new Error('page has no event receiver');
    (receiver as (event: string, payload: unknown) => void)(event, clone(payload));
    return true;
  }

  // ---- recorded calls ------------------------------------------------------

  callsTo(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** The messages sent, without the shell's event bookkeeping. */
  commandCalls(): BridgeMessage[] {
    return this.calls.filter((c) => c.cmd !== 'plugin:event|listen' && c.cmd !== 'plugin:event|unlisten');
  }

  clearCalls(): void {
    this.calls.length = 0;
  }

  // ---- the transport -------------------------------------------------------

  post(message: BridgeMessage): Promise<unknown> {
    // A copy as the shell would receive it; undefined-valued keys stay visible.
    const recorded: BridgeMessage = { cmd: message.cmd, args: structuredClone(message.args) };
    this.calls.push(recorded);
    const { cmd, args } = recorded;
    if (this.failures.has(cmd)) return Promise.reject(this.failures.get(cmd));
    if (this.deferred.has(cmd)) {
      return new Promise((resolve, reject) => {
        const queue = this.pendingCalls.get(cmd) ?? [];
        queue.push({ resolve, reject });
        this.pendingCalls.set(cmd, queue);
      });
    }
    if (this.answers.has(cmd)) {
      const answer = this.answers.get(cmd);
      try {
        return Promise.resolve(clone(typeof answer === 'function' ? answer(args) : answer));
      } catch (err) {
        return Promise.reject(err instanceof Error ? err.message : String(err));
      }
    }
    return this.facilityDefault(cmd, args);
  }

  private facilityDefault(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case 'plugin:event|listen': {
        const id = this.nextListenerId++;
        this.listeners.set(id, String(args.event));
        return Promise.resolve(id);
      }
      case 'plugin:event|unlisten':
        this.listeners.delete(Number(args.eventId));
        return Promise.resolve(null);
      case 'plugin:window|minimize':
      case 'plugin:window|start_dragging':
        return Promise.resolve(null);
      case 'plugin:window|maximize':
        this.maximized = true;
        return Promise.resolve(null);
      case 'plugin:window|unmaximize':
        this.maximized = false;
        return Promise.resolve(null);
      case 'plugin:window|is_maximized':
        return Promise.resolve(this.maximized);
      case 'plugin:window|destroy':
        this.destroyed = true;
        return Promise.resolve(null);
      case 'plugin:window|close':
        // The shell holds a close back only while the page listens for it.
        if (!this.emit('kestrovan://close-requested', null)) this.destroyed = true;
        return Promise.resolve(null);
      case 'plugin:window|set_progress_bar':
        return Promise.reject(ACL_REFUSAL(cmd));
      case 'plugin:dialog|open':
      case 'plugin:shell|open':
      case 'plugin:notification|notify':
        return Promise.resolve(null);
      case 'plugin:notification|is_permission_granted':
        return Promise.resolve(false);
      case 'plugin:notification|request_permission':
        return Promise.resolve('denied');
      case 'plugin:app|version':
        return Promise.resolve('0.4.1');
      default:
        return Promise.reject(`test transport: no answer for ${cmd}`);
    }
  }

  private takePending(cmd: string): Pending {
    const next = this.pendingCalls.get(cmd)?.shift();
    if (!next) throw new Error(`no pending call of ${cmd}`);
    return next;
  }
}

function clone<T>(value: T): T {
  return value === undefined ? value : structuredClone(value);
}

export function createTestTransport(setup?: TestTransportSetup): TestTransport {
  return new TestTransport(setup);
}

/** Puts `transport` in place for every bridge call until uninstallTestTransport. */
export function installTestTransport(transport: TestTransport = new TestTransport()): TestTransport {
  (globalThis as Record<string, unknown>)[TEST_TRANSPORT_SLOT] = transport;
  return transport;
}

export function uninstallTestTransport(): void {
  delete (globalThis as Record<string, unknown>)[TEST_TRANSPORT_SLOT];
}
