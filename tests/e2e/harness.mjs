// The real program in its real window, driven through WebKitWebDriver: each
// run gets its own data folder, runtime folder and home, the cards given as
// folders (--volume) and, where a test asks, preferences written before start.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Driver, waitUntil, xpathLiteral } from './webdriver.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the suite through ctest in the automation build`);
  return v;
}

export const config = {
  program: need('KV_E2E_PROGRAM'),
  webdriver: need('KV_E2E_WEBDRIVER'),
  output: need('KV_E2E_OUTPUT'),
  heifEnc: need('KV_E2E_HEIF_ENC'),
  heifConvert: need('KV_E2E_HEIF_CONVERT'),
  xdotool: need('KV_E2E_XDOTOOL'),
  screenGrab: need('KV_E2E_SCREEN_GRAB'),
};

mkdirSync(config.output, { recursive: true });

/** The default preferences with `changes` applied, as the page stores them. */
export function prefsWith(changes) {
  return {
    destination: '',
    organizationStyle: 'dateFolders',
    convertHeic: false,
    smartCopy: true,
    deleteAfterTransfer: false,
    theme: 'system',
    language: 'en',
    checkUpdatesOnLaunch: true,
    reduceMotion: false,
    shareUsageData: false,
    ...changes,
  };
}

/** Buttons, found by what they say (their text or accessible label). */
export function button(text) {
  const t = xpathLiteral(text);
  return `//button[normalize-space(.)=${t} or @aria-label=${t} or @title=${t}]`;
}

/** Any element that shows exactly `text`. */
export function shown(text) {
  return `//*[normalize-space(text())=${xpathLiteral(text)}]`;
}

export function xdotool(...args) {
  return execFileSync(config.xdotool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
}

/** The visible top-level windows named exactly `name`. */
export function windowsNamed(name) {
  const r = spawnSync(config.xdotool, ['search', '--onlyvisible', '--name', `^${name}$`], { encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean);
}

/** Whether process `pid` runs (a zombie does not). */
function alive(pid) {
  if (!pid) return false;
  try {
    process.kill(pid, 0);
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

export class App {
  /**
   * Starts the program under WebKitWebDriver. `root` is the run's own folder;
   * `volumes` the card folders; `prefs` (optional) written to the data folder
   * before start; `dataHome` to reuse an earlier run's data.
   */
  static async launch({ root, volumes = [], prefs, dataHome, extraArgs = [] }) {
    const home = join(root, 'home');
    const run = join(root, 'run');
    const data = dataHome ?? join(root, 'data');
    mkdirSync(home, { recursive: true });
    mkdirSync(run, { recursive: true, mode: 0o700 });
    if (prefs) {
      mkdirSync(join(data, 'Kestrovan'), { recursive: true, mode: 0o700 });
      writeFileSync(join(data, 'Kestrovan', 'prefs.json'), JSON.stringify(prefs, null, 2));
    }
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: data,
      XDG_RUNTIME_DIR: run,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      NO_COLOR: '1',
    };
    const driver = await Driver.start({ binary: config.webdriver, env });
    const args = ['--automation', ...volumes.flatMap((v) => ['--volume', v]), ...extraArgs];
    let session;
    try {
      session = await driver.session(config.program, args);
    } catch (err) {
      await driver.stop();
      throw err;
    }
    const app = new App(driver, session, { root, data, home });
    app.pid = app.programPid();
    try {
      await app.waitForPage();
      app.started = app.family();
    } catch (err) {
      await app.close();
      throw err;
    }
    return app;
  }

  constructor(driver, session, folders) {
    this.driver = driver;
    this.s = session;
    this.folders = folders;
    this.shots = [];
  }

  get dataDir() {
    return join(this.folders.data, 'Kestrovan');
  }

  async waitForPage() {
    await waitUntil('the page to be mounted', () =>
      this.s.execute("return location.href === 'kestrovan://localhost/index.html' && !!document.querySelector('.titlebar');"),
    );
  }

  /** Writes the view's screenshot to the output folder as `name`.png. */
  async shot(name) {
    const path = join(config.output, `${name}.png`);
    writeFileSync(path, await this.s.screenshot());
    this.shots.push(path);
    return path;
  }

  /** The whole virtual screen (the window and any dialog) as `name`.png. */
  screen(name) {
    const path = join(config.output, `${name}.png`);
    execFileSync(config.screenGrab, [path], { stdio: 'pipe' });
    return path;
  }

  waitFor(xpath, options) {
    return this.s.waitFor(xpath, options);
  }

  async click(xpath, options) {
    const e = await this.waitFor(xpath, options);
    await waitUntil(`${xpath} to be enabled`, () => e.enabled(), options);
    await e.click();
    return e;
  }

  /** Runs `script` (a function body) in the page. */
  js(script, ...args) {
    return this.s.execute(script, ...args);
  }

  text() {
    return this.js('return document.body.innerText;');
  }

  /** The program's process id: the child WebKitWebDriver started. */
  programPid() {
    const dpid = this.driver.child.pid;
    for (const task of readdirSync(`/proc/${dpid}/task`)) {
      const kids = readFileSync(`/proc/${dpid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean);
      for (const k of kids) {
        try {
          const exe = readFileSync(`/proc/${k}/cmdline`, 'utf8').split('\0')[0];
          if (exe === config.program) return Number(k);
        } catch {
          // ended meanwhile
        }
      }
    }
    return null;
  }

  /** The X window of the program's main window. */
  windowId() {
    const ids = windowsNamed('Kestrovan');
    if (ids.length !== 1) throw new Error(`expected one Kestrovan window, found ${ids.length}`);
    return ids[0];
  }

  /**
   * Chooses `folder` in the shell's folder dialog, typed into its location
   * entry with xdotool as a user would. Opens the dialog with the "Change…"
   * button first.
   */
  async chooseFolderInDialog(folder, shotName) {
    await this.click(button('Change…'));
    const [dialog] = await waitUntil('the folder dialog', () => {
      const w = windowsNamed('Choose a folder');
      return w.length ? w : null;
    });
    xdotool('windowactivate', '--sync', dialog);
    await sleep(300);
    // The location entry takes a typed path; Return chooses the folder.
    xdotool('key', '--clearmodifiers', 'ctrl+l');
    await sleep(200);
    xdotool('type', '--delay', '15', folder);
    await sleep(300);
    if (shotName) this.screen(shotName);
    xdotool('key', '--clearmodifiers', 'Return');
    await waitUntil('the folder dialog to close', () => windowsNamed('Choose a folder').length === 0);
  }

  /** The preferences file as the program wrote it. */
  prefsFile() {
    const p = join(this.dataDir, 'prefs.json');
    return existsSync(p) ? JSON.parse(readFileSync(p, 'utf8')) : null;
  }

  /** The program and the processes it started (WebKit's web and network processes). */
  family() {
    const out = [];
    const walk = (pid) => {
      out.push(pid);
      let tasks = [];
      try {
        tasks = readdirSync(`/proc/${pid}/task`);
      } catch {
        return;
      }
      for (const task of tasks) {
        try {
          for (const k of readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean)) walk(Number(k));
        } catch {
          // ended meanwhile
        }
      }
    };
    if (this.pid) walk(this.pid);
    return out;
  }

  /** Whether the program is still running. */
  running() {
    return alive(this.pid);
  }

  /**
   * Ends the session, the driver and the program with its WebKit processes:
   * the driver ends the program with the session, but not when it is ended
   * itself, and WebKit's processes may still write into the data folder for a
   * moment after the program has gone.
   */
  async close() {
    const family = [...new Set([...(this.started ?? []), ...this.family()])];
    await this.s.delete();
    const gone = () => family.every((p) => !alive(p));
    await waitUntil('the program to end with the session', gone, { timeout: 10000 }).catch(() => {});
    await this.driver.stop();
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      for (const p of family) {
        if (alive(p)) process.kill(p, signal);
      }
      await waitUntil('the program to end', gone, { timeout: 10000 }).catch(() => {});
    }
  }
}
