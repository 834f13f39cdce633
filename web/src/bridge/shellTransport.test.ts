// The production path: no test transport installed, the shell's handler stubbed.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { appInfo, prefsGet, startDragging } from './BackendApi';
import { BRIDGE_UNAVAILABLE } from './shellTransport';

type W = { webkit?: unknown };

function stubHandler(postMessage: (message: unknown) => Promise<unknown>) {
  (window as unknown as W).webkit = { messageHandlers: { kestrovan: { postMessage } } };
}

afterEach(() => {
  delete (window as unknown as W).webkit;
});

describe('shell transport', () => {
  it('posts {cmd, args} to the kestrovan handler and resolves with the answer', async () => {
    const post = vi.fn().mockResolvedValue({ version: '0.4.1' });
    stubHandler(post);
    await expect(appInfo()).resolves.toEqual({ version: '0.4.1' });
    expect(post).toHaveBeenCalledWith({ cmd: 'app_info', args: {} });
  });

  it('a facility call carries its arguments', async () => {
    const post = vi.fn().mockResolvedValue(null);
    stubHandler(post);
    await startDragging();
    expect(post).toHaveBeenCalledWith({ cmd: 'plugin:window|start_dragging', args: { label: 'main' } });
  });

  it.each([
    ['a text', 'prefs: io: permission denied', 'prefs: io: permission denied'],
    ['an Error', new Error('Command plugin:x|y not found'), 'Command plugin:x|y not found'],
    ['another value', 42, '42'],
  ])('a rejection with %s reaches the caller as a text', async (_name, reason, text) => {
    stubHandler(() => Promise.reject(reason));
    await expect(prefsGet()).rejects.toBe(text);
  });

  it('a handler that throws at once rejects instead of throwing', async () => {
    stubHandler(() => {
      throw new TypeError('cannot clone');
    });
    await expect(prefsGet()).rejects.toBe('cannot clone');
  });

  it('an answer of undefined is taken as null', async () => {
    stubHandler(() => Promise.resolve(undefined));
    await expect(prefsGet()).resolves.toBeNull();
  });

  it('rejects when the page is not inside the shell', async () => {
    await expect(appInfo()).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});
