// The shell's with-reply message handler "kestrovan": postMessage returns a
// Promise that WebKit settles with the shell's reply.

import type { BridgeMessage, Transport } from './transport';

interface ReplyingHandler {
  postMessage(message: BridgeMessage): Promise<unknown>;
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { kestrovan?: ReplyingHandler } };
}

export const BRIDGE_UNAVAILABLE = 'kestrovan bridge unavailable';

export const shellTransport: Transport = {
  post(message) {
    const handler = (window as unknown as WebKitWindow).webkit?.messageHandlers?.kestrovan;
    if (!handler) return Promise.reject(BRIDGE_UNAVAILABLE);
    return handler.postMessage(message);
  },
};
