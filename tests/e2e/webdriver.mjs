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
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? status}: ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
  }
}

/**
 * A command the driver never answered. Nothing is retried after one: the
 * session is stuck, and every later command would wait the same way.
 */
export class NoAnswerError extends Error {}

/**
 * How long any one command may go unanswered: a driver stuck for good, not a
 * slow one; no command of the suite takes this long, also on a busy machine.
 */
export const COMMAND_LIMIT_MS = 120000;

/**
 * Waits until `fn` answers something truthy; that value, or throws with `what`.
 * The default limit catches a wait that never ends; what the suite waits for
 * comes within seconds even on a machine busy with other work.
 */
export async function waitUntil(what, fn, { timeout = 60000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      if (err instanceof NoAnswerError) throw new NoAnswerError(`${err.message}, waiting for ${what}`);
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
      const r = await fetch(`${driver.base}/status`, { signal: AbortSignal.timeout(20000) });
      return r.ok;
    });
    return driver;
  }

  constructor(child, base, lines) {
    this.child = child;
    this.base = base;
    this.lines = lines;
  }

  /**
   * Sends one command; its value. `what` says what the command is for (the
   * script, the element), so that a command left unanswered is named.
   * Every failure is an Error whose message says which command it was.
   */
  async call(method, path, body, { what, limit = COMMAND_LIMIT_MS } = {}) {
    const command = `WebDriver ${method} ${path.replace(/^\/session\/[^/]+/, '')}${what ? ` (${what})` : ''}`;
    const signal = AbortSignal.timeout(limit);
    const noAnswer = () => new NoAnswerError(`${command} got no answer within ${limit} ms`);
    let r;
    let text;
    try {
      r = await fetch(`${this.base}${path}`, {
        method,
        signal,
        headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      text = await r.text();
    } catch (err) {
      if (signal.aborted) throw noAnswer();
      throw new Error(`${command} failed: ${describe(err)}`);
    }
    let json = {};
    try {
      json = JSON.parse(text);
    } catch {
      if (r.ok) throw new Error(`${command} answered something that is not JSON: ${text.slice(0, 200)}`);
    }
    if (!r.ok) throw new WebDriverError(command, r.status, json.value);
    return json.value;
  }

  /** A new session driving `binary` started with `args`. */
  async session(binary, args) {
    // The driver's own limits lie inside the client's, so that a script or
    // a load that takes too long is answered with the driver's reason.
    const value = await this.call('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args },
          timeouts: { script: 90000, pageLoad: 90000, implicit: 0 },
        },
      },
    }, { what: `starting ${binary}` });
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

/** An error's own text, with its cause: a DOMException or a fetch failure has no useful fields to print. */
export function describe(err) {
  if (!(err instanceof Error) && !(err && typeof err === 'object' && 'message' in err)) return String(err);
  const cause = err.cause ? ` (${describe(err.cause)})` : '';
  return `${err.name && err.name !== 'Error' ? `${err.name}: ` : ''}${err.message}${cause}`;
}

/** A script named by its first words, for error texts. */
function scriptName(script) {
  const flat = script.replace(/\s+/g, ' ').trim();
  return `script "${flat.length > 80 ? `${flat.slice(0, 77)}...` : flat}"`;
}

// Redraws a transparent dot every frame until the time given (ms from now)
// is up or STOP_DRAWING ends it: each frame repaints what looks exactly the
// same. Outside the page's own tree (no text, no events, no layout).
const KEEP_DRAWING = `
  const key = Symbol.for('kestrovan.e2e.drawing');
  const until = Date.now() + arguments[0];
  if (window[key]) {
    window[key].until = until;
    return;
  }
  const dot = document.createElement('div');
  dot.setAttribute('aria-hidden', 'true');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background-color:rgba(0,0,0,0)';
  document.documentElement.appendChild(dot);
  const state = { until };
  window[key] = state;
  let odd = false;
  const step = () => {
    if (Date.now() > state.until) {
      dot.remove();
      if (window[key] === state) delete window[key];
      return;
    }
    odd = !odd;
    dot.style.backgroundColor = odd ? 'rgba(255,255,255,0)' : 'rgba(0,0,0,0)';
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);`;

const STOP_DRAWING = `
  const state = window[Symbol.for('kestrovan.e2e.drawing')];
  if (state) state.until = 0;`;

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  call(method, path, body, options) {
    return this.driver.call(method, `/session/${this.id}${path}`, body, options);
  }

  /** Runs `script` (a function body) in the page with `args`; its value. */
  execute(script, ...args) {
    return this.call('POST', '/execute/sync', { script, args }, { what: scriptName(script) });
  }

  /** Runs `script` with a callback as its last argument; the value it is called with. */
  executeAsync(script, ...args) {
    return this.call('POST', '/execute/async', { script, args }, { what: scriptName(script) });
  }

  async find(xpath) {
    const v = await this.call('POST', '/element', { using: 'xpath', value: xpath }, { what: xpath });
    return new Element(this, v[ELEMENT], xpath);
  }

  async findAll(xpath) {
    const v = await this.call('POST', '/elements', { using: 'xpath', value: xpath }, { what: xpath });
    return v.map((e) => new Element(this, e[ELEMENT], xpath));
  }

  /**
   * The first element at `xpath` that is rendered and visible, or null. The
   * page decides (checkVisibility): WebKit's own "displayed" check calls an
   * element with overflow hidden and an ellipsis not displayed although it is
   * plainly on screen.
   */
  async visible(xpath) {
    const v = await this.call('POST', '/execute/sync', { script: `
      const r = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
      for (let i = 0; i < r.snapshotLength; i++) {
        const e = r.snapshotItem(i);
        if (e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return e;
      }
      return null;`, args: [xpath] }, { what: `a visible element at ${xpath}` });
    return v && v[ELEMENT] ? new Element(this, v[ELEMENT], xpath) : null;
  }

  /** Waits for an element at `xpath` that is shown; the element. */
  waitFor(xpath, options) {
    return waitUntil(`an element at ${xpath}`, () => this.visible(xpath), options);
  }

  /**
   * The view as PNG bytes. WebKitGTK answers a screenshot only once the view
   * has drawn its next frame, and a page at rest draws none: a screenshot
   * taken after the page's last animation has ended would wait for ever (it
   * worked only while some animation happened to run, which a loaded machine
   * makes rare). So the page is kept drawing, without changing a pixel, for
   * as long as the screenshot is out.
   */
  async screenshot() {
    await this.execute(KEEP_DRAWING, COMMAND_LIMIT_MS);
    try {
      return Buffer.from(await this.call('GET', '/screenshot', undefined, { what: "the view's screenshot" }), 'base64');
    } finally {
      await this.execute(STOP_DRAWING).catch(() => {});
    }
  }

  title() {
    return this.call('GET', '/title');
  }

  url() {
    return this.call('GET', '/url');
  }

  async delete() {
    try {
      await this.call('DELETE', '', undefined, { what: 'the end of the session' });
    } catch {
      // The program may already be gone (the window was closed); a driver
      // that does not answer is ended by the caller all the same.
    }
  }
}

export class Element {
  /** `xpath`: where it was found, to name it in errors. */
  constructor(session, id, xpath) {
    this.session = session;
    this.id = id;
    this.xpath = xpath;
  }

  call(method, path, body) {
    return this.session.call(method, `/element/${this.id}${path}`, body, { what: `the element at ${this.xpath}` });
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
