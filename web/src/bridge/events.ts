// Events from the shell arrive through one receiver, window.__kestrovanEmit,
// in the order they were emitted. Each page subscription is registered with
// the shell ("plugin:event|listen") so the shell knows what to deliver; the
// page keeps the handlers and hands each one the payload alone.

import { post } from './transport';

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unsubscribe = () => void;

export const EVENT_RECEIVER = '__kestrovanEmit';

interface Registration {
  event: string;
  handler: EventHandler;
}

const registrations = new Set<Registration>();

function deliver(event: string, payload: unknown): void {
  for (const reg of [...registrations]) {
    if (reg.event !== event || !registrations.has(reg)) continue;
    try {
      reg.handler(payload);
    } catch (err) {
      // One faulty handler must not keep the event from the others.
      console.error(`handler of ${event} failed`, err);
    }
  }
}

export function installEventReceiver(): void {
  (window as unknown as Record<string, unknown>)[EVENT_RECEIVER] = deliver;
}

installEventReceiver();

/**
 * Subscribes `handler` to `event`. Resolves with the unsubscribe operation once
 * the shell has registered the listener; rejects with the shell's error text.
 * The handler is in place before the shell is asked, so an event delivered
 * right after registration is not lost.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unsubscribe> {
  installEventReceiver();
  const reg: Registration = { event, handler: handler as EventHandler };
  registrations.add(reg);
  let eventId: unknown;
  try {
    eventId = await post('plugin:event|listen', { event });
  } catch (err) {
    registrations.delete(reg);
    throw err;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    registrations.delete(reg);
    void unlisten(event, eventId);
  };
}

/**
 * Tells the shell to drop listener `eventId` of `event`. Never rejects: the
 * page's handler is gone either way, and a shell that keeps the listener
 * only delivers events nobody receives.
 */
export async function unlisten(event: string, eventId: unknown): Promise<void> {
  try {
    await post('plugin:event|unlisten', { event, eventId });
  } catch {
    // See above.
  }
}

/** Drops every handler; for tests that start each case from a fresh page. */
export function resetEventHandlers(): void {
  registrations.clear();
}
