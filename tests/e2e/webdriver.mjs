// A small W3C WebDriver client for WebKitWebDriver: Node's own fetch, no npm
// modules. One driver process per program run, so each run gets its own
// environment (data folder, runtime folder) through the driver, which hands
// its environment to the program it starts.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/** A free local port, chosen by the kernel. */
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
  }
}

/** Waits until `fn` answers something truthy; that value, or throws with `what`. */
export async function waitUntil(what, fn, { timeout = 20000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? ` (${last.message})` : ''}`);
    }
    await sleep(interval);
  }
}

export class Driver {
  /** Starts WebKitWebDriver on a free port with `env`; resolves once it answers. */
  static async start({ binary, env, log }) {
    const port = await freePort();
    const child = spawn(binary, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    const keep = (chunk) => {
      const text = chunk.toString();
      lines.push(text);
      if (log) log(text);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    const driver = new Driver(child, `http://127.0.0.1:${port}`, lines);
    await waitUntil('WebKitWebDriver to answer', async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${lines.join('')}`);
      const r = await fetch(`${driver.base}/status`, { signal: AbortSignal.timeout(5000) });
      return r.ok;
    });
    return driver;
  }

  constructor(child, base, lines) {
    this.child = child;
    this.base = base;
    this.lines = lines;
  }

  async call(method, path, body) {
    const r = await fetch(`${this.base}${path}`, {
      method,
      // No command of the suite takes this long; a hung driver fails the test.
      signal: AbortSignal.timeout(180000),
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json().catch(() => ({}));
    if (!r.ok) throw new WebDriverError(r.status, json.value);
    return json.value;
  }

  /** A new session driving `binary` started with `args`. */
  async session(binary, args) {
    const value = await this.call('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args },
          timeouts: { script: 60000, pageLoad: 60000, implicit: 0 },
        },
      },
    });
    return new Session(this, value.sessionId, value.capabilities);
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const done = await Promise.race([ended.then(() => true), sleep(5000).then(() => false)]);
    if (!done) {
      this.child.kill('SIGKILL');
      await ended;
    }
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  call(method, path, body) {
    return this.driver.call(method, `/session/${this.id}${path}`, body);
  }

  /** Runs `script` (a function body) in the page with `args`; its value. */
  execute(script, ...args) {
    return this.call('POST', '/execute/sync', { script, args });
  }

  /** Runs `script` with a callback as its last argument; the value it is called with. */
  executeAsync(script, ...args) {
    return this.call('POST', '/execute/async', { script, args });
  }

  async find(xpath) {
    const v = await this.call('POST', '/element', { using: 'xpath', value: xpath });
    return new Element(this, v[ELEMENT]);
  }

  async findAll(xpath) {
    const v = await this.call('POST', '/elements', { using: 'xpath', value: xpath });
    return v.map((e) => new Element(this, e[ELEMENT]));
  }

  /**
   * The first element at `xpath` that is rendered and visible, or null. The
   * page decides (checkVisibility): WebKit's own "displayed" check calls an
   * element with overflow hidden and an ellipsis not displayed although it is
   * plainly on screen.
   */
  async visible(xpath) {
    const v = await this.execute(`
      const r = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
      for (let i = 0; i < r.snapshotLength; i++) {
        const e = r.snapshotItem(i);
        if (e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return e;
      }
      return null;`, xpath);
    return v && v[ELEMENT] ? new Element(this, v[ELEMENT]) : null;
  }

  /** Waits for an element at `xpath` that is shown; the element. */
  waitFor(xpath, options) {
    return waitUntil(`an element at ${xpath}`, () => this.visible(xpath), options);
  }

  /** The view as PNG bytes. */
  async screenshot() {
    return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
  }

  title() {
    return this.call('GET', '/title');
  }

  url() {
    return this.call('GET', '/url');
  }

  async delete() {
    try {
      await this.call('DELETE', '');
    } catch {
      // The program may already be gone (the window was closed).
    }
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  call(method, path, body) {
    return this.session.call(method, `/element/${this.id}${path}`, body);
  }

  click() {
    return this.call('POST', '/click', {});
  }

  text() {
    return this.call('GET', '/text');
  }

  attribute(name) {
    return this.call('GET', `/attribute/${encodeURIComponent(name)}`);
  }

  property(name) {
    return this.call('GET', `/property/${encodeURIComponent(name)}`);
  }

  enabled() {
    return this.call('GET', '/enabled');
  }

  displayed() {
    return this.call('GET', '/displayed');
  }

  rect() {
    return this.call('GET', '/rect');
  }
}

/** An XPath string literal for any text. */
export function xpathLiteral(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split("'").map((p) => `'${p}'`).join(`, "'", `)})`;
}
