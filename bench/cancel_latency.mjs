#!/usr/bin/env node
// How soon the window answers the user during the fastest copy: a card of
// photos read from RAM (tmpfs) is copied through the real window on two
// cores; 0.85 s after Start the user presses Cancel Transfer, then the
// dialog's confirm button. For each trial it prints the time from the confirm
// click to the program's receipt of cancel_transfer (the debug log's
// "program command command=cancel_transfer", stamped by the window's thread)
// and the web process's CPU share between Start and the confirm click. One
// more run copies the whole card and prints the web process's share over the
// whole copy.
//
//   node bench/cancel_latency.mjs [PROGRAM] [options]
//     --trials N         cancelled runs (5)
//     --files N          photos on the card (600)
//     --full-files N     photos for the whole-card run (1800; the card holds
//                        the larger count, which the cancelled runs never reach)
//     --size BYTES       bytes per photo (3300000)
//     --cancel-after MS  from the Start click to the Cancel click (850)
//     --think MS         from the Cancel click to the confirm click, at least (400)
//     --cores LIST       the CPUs everything runs on, as taskset takes them (0,1)
//     --ram DIR          a tmpfs folder for the card (/dev/shm)
//     --dest-in-ram      the destination there too (else in the system's
//                        temporary folder, on disk, where every photo is
//                        flushed as a transfer does)
//     --reduce-motion    with the preference Reduce motion on
//     --no-full-copy     leave out the whole-card run
//
// PROGRAM is the automation program (build/kestrovan-automation by default),
// the one that takes --volume and a driver. The clicks are real pointer
// clicks (xdotool) at the buttons' places, so they queue behind whatever
// the web process is busy with, as a user's do. Everything (Xvfb, openbox,
// the driver, the program and its WebKit processes) runs under taskset on
// the given cores, with none of WebKit's variables set but the sandbox's,
// which cannot start as root. Needs xvfb-run, dbus-run-session, openbox,
// xdotool, WebKitWebDriver, heif-enc and heif-convert (for the one real
// JPEG every photo starts with), and the card's size in RAM.
//
// Aids for finding where the web process's time goes: KV_BENCH_CSS is a
// style sheet added to the page before Start (hide a part, and see what it
// cost); KV_BENCH_PERF names a file that `perf record -g` of the web process
// writes for four seconds of the whole-card run.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const opts = { trials: 5, files: 600, fullFiles: 1800, size: 3_300_000, cancelAfter: 850, think: 400, cores: '0,1', ram: '/dev/shm' };
const flags = new Set();
let programArg = 'build/kestrovan-automation';
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  const value = () => {
    if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
    return argv[++i];
  };
  if (a === '--trials') opts.trials = Number(value());
  else if (a === '--files') opts.files = Number(value());
  else if (a === '--size') opts.size = Number(value());
  else if (a === '--full-files') opts.fullFiles = Number(value());
  else if (a === '--cancel-after') opts.cancelAfter = Number(value());
  else if (a === '--think') opts.think = Number(value());
  else if (a === '--cores') opts.cores = value();
  else if (a === '--ram') opts.ram = value();
  else if (a === '--reduce-motion' || a === '--no-full-copy' || a === '--dest-in-ram') flags.add(a);
  else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
  else programArg = a;
}
const program = realpathSync(resolve(programArg));

if (!process.env.KV_BENCH_INNER) {
  // taskset's affinity is inherited by everything started below it.
  const r = spawnSync(
    'taskset',
    ['-c', opts.cores, 'xvfb-run', '-a', '-s', '-screen 0 1920x1080x24', 'dbus-run-session', '--', process.execPath, fileURLToPath(import.meta.url), ...argv],
    { stdio: 'inherit', env: { ...process.env, KV_BENCH_INNER: '1' } },
  );
  process.exit(r.status ?? 1);
}

const work = mkdtempSync(join(tmpdir(), 'kv-cancel-bench-'));
const ram = mkdtempSync(join(opts.ram, 'kv-cancel-bench-'));
const output = join(work, 'shots');
mkdirSync(output);
Object.assign(process.env, {
  KV_E2E_PROGRAM: program,
  KV_E2E_WEBDRIVER: process.env.KV_E2E_WEBDRIVER ?? '/usr/bin/WebKitWebDriver',
  KV_E2E_OUTPUT: output,
  KV_E2E_HEIF_ENC: '/usr/bin/heif-enc',
  KV_E2E_HEIF_CONVERT: '/usr/bin/heif-convert',
  KV_E2E_XDOTOOL: '/usr/bin/xdotool',
  KV_E2E_SCREEN_GRAB: join(dirname(program), 'kv-screen-grab'),
  KESTROVAN_LOG: 'debug',
  NO_AT_BRIDGE: '1',
});
if (process.getuid?.() === 0) process.env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';

const { App, button, prefsWith, shown, xdotool } = await import(join(here, '../tests/e2e/harness.mjs'));
const { pngImage } = await import(join(here, '../tests/e2e/card.mjs'));
const { waitUntil, xpathLiteral } = await import(join(here, '../tests/e2e/webdriver.mjs'));

const { cpuTicks: ticks, commandName: comm, ticksPerSecond } = await import(join(here, 'proc_time.mjs'));
const hz = ticksPerSecond();
// comm holds 15 characters: "WebKitWebProces".
const webProcesses = (app) => app.family().filter((p) => comm(p).startsWith('WebKitWebProc'));
const webTicks = (app) => webProcesses(app).reduce((sum, p) => sum + ticks(p), 0);
const share = (t, ms) => (ms > 0 ? (100 * t) / hz / (ms / 1000) : 0);

/** A card of `count` photos of `size` bytes: one real JPEG, then bytes of each photo's own and shared ones. */
function makeCard(root, { count, size }) {
  const png = join(work, 'seed.png');
  const heic = join(work, 'seed.heic');
  const jpg = join(work, 'seed.jpg');
  writeFileSync(png, pngImage(320, 240, 7));
  execFileSync(process.env.KV_E2E_HEIF_ENC, ['-q', '60', '-o', heic, png], { stdio: 'pipe' });
  execFileSync(process.env.KV_E2E_HEIF_CONVERT, ['-q', '90', heic, jpg], { stdio: 'pipe' });
  const head = readFileSync(jpg);
  const own = 64 * 1024;
  const shared = randomBytes(Math.max(0, size - head.length - own));
  const date = new Date('2024-05-04T10:00:00Z');
  const folder = join(root, 'DCIM', '100MEDIA');
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < count; i++) {
    const path = join(folder, `IMG_${String(i).padStart(4, '0')}.JPG`);
    writeFileSync(path, Buffer.concat([head, randomBytes(own), shared]).subarray(0, size));
    utimesSync(path, date, date);
  }
}

/** The page's origin in the window's own coordinates, as a pointer moved there finds it. */
async function viewOffset(app, win) {
  await app.js("window.__kvBenchPointer = null; addEventListener('mousemove', (e) => { window.__kvBenchPointer = [e.clientX, e.clientY]; }, { once: true });");
  xdotool('mousemove', '--window', win, '200', '200');
  const [x, y] = await waitUntil('the pointer to reach the page', () => app.js('return window.__kvBenchPointer;'), { timeout: 10000 });
  return { x: 200 - x, y: 200 - y };
}

/** Where the middle of the element at `xpath` is in the window, found anew should the page have replaced it. */
async function placeOf(app, xpath, offset) {
  const r = await waitUntil(
    `the place of ${xpath}`,
    async () => {
      const e = await app.waitFor(xpath, { timeout: 30000 });
      return e.rect().catch(() => null);
    },
    { timeout: 30000, interval: 20 },
  );
  return { x: String(Math.round(r.x + r.width / 2 + offset.x)), y: String(Math.round(r.y + r.height / 2 + offset.y)) };
}

/** A real click at `place`; answers the time it was sent. */
function clickAt(place, win) {
  xdotool('mousemove', '--window', win, place.x, place.y);
  const at = Date.now();
  xdotool('click', '1');
  return at;
}

/**
 * Waits for Start to be enabled and clicks it; answers the page's origin in
 * the window, the web processes' time before the click and the click's time.
 */
async function clickStart(app, win) {
  const offset = await viewOffset(app, win);
  const start = await app.waitFor(button('Start Transfer'), { timeout: 60000 });
  await waitUntil('Start to be enabled', () => start.enabled());
  const startPlace = await placeOf(app, button('Start Transfer'), offset);
  const webBefore = webTicks(app);
  const startAt = clickAt(startPlace, win);
  return { offset, webBefore, startAt };
}

/**
 * The time of the first log line after `since` that says the program took
 * cancel_transfer; null when the summary of a finished copy shows and no
 * such line comes within a few seconds.
 */
async function cancelReceipt(app, since) {
  const logs = join(app.dataDir, 'logs');
  // The file's form: time, level, target, message, fields.
  const line = /^(\S+)\s+DEBUG\s+(?:\S+:\s+)?program command\s+command=cancel_transfer\b/;
  let endedAt = null;
  return waitUntil(
    'the program to log cancel_transfer',
    async () => {
      for (const name of readdirSync(logs)) {
        for (const l of readFileSync(join(logs, name), 'utf8').split('\n')) {
          const m = line.exec(l);
          if (m && Date.parse(m[1]) >= since - 5) return Date.parse(m[1]);
        }
      }
      if (endedAt === null && (await app.js(`return document.body.innerText.includes('All done');`).catch(() => false))) endedAt = Date.now();
      return endedAt !== null && Date.now() - endedAt > 3000 ? { ended: true } : null;
    },
    { timeout: 60000, interval: 20 },
  ).then((r) => (typeof r === 'number' ? r : null));
}

const countFiles = (dir) => {
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) if (e.isFile() && !e.parentPath?.includes('.kestrovan-tmp')) n++;
  return n;
};

async function launch(trial) {
  const root = join(work, `run-${trial}`);
  const dest = join(flags.has('--dest-in-ram') ? ram : work, `Pictures-${trial}`);
  mkdirSync(dest, { recursive: true });
  const app = await App.launch({
    root,
    volumes: [card],
    prefs: prefsWith({ destination: dest, reduceMotion: flags.has('--reduce-motion') }),
  });
  if (process.env.KV_BENCH_CSS) await app.js('const s = document.createElement("style"); s.textContent = arguments[0]; document.head.append(s);', process.env.KV_BENCH_CSS);
  return { app, dest, win: app.windowId() };
}

const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
const card = join(ram, 'card');
const results = [];
try {
  await sleep(500);
  const cardFiles = flags.has('--no-full-copy') ? opts.files : Math.max(opts.files, opts.fullFiles);
  process.stdout.write(`making a card of ${cardFiles} photos of ${opts.size} bytes in ${ram} … `);
  makeCard(card, { count: cardFiles, size: opts.size });
  console.log('done');

  for (let trial = 1; trial <= opts.trials; trial++) {
    const { app, dest, win } = await launch(trial);
    try {
      const { offset, webBefore, startAt } = await clickStart(app, win);
      const cancelPlace = await placeOf(app, button('Cancel Transfer'), offset);
      await sleep(Math.max(0, startAt + opts.cancelAfter - Date.now()));
      const cancelAt = clickAt(cancelPlace, win);
      // A page that is too busy may open the dialog only once the copy has
      // ended, or not before the summary replaces it: then there is nothing
      // to confirm, and the trial says so.
      const confirmXpath = `//*[@role='alertdialog']//button[normalize-space(.)=${xpathLiteral('Cancel Transfer')}]`;
      const confirmPlace = await placeOf(app, `${confirmXpath} | ${shown('All done')}`, offset);
      const dialogAt = Date.now();
      if (!(await app.js(`return !!document.evaluate(${JSON.stringify(confirmXpath)}, document, null, 9, null).singleNodeValue;`))) {
        console.log(`trial ${trial}: the copy ended (${countFiles(dest)} files) before the dialog could be confirmed; the Cancel click was ${dialogAt - cancelAt} ms ago`);
        results.push({ trial, latency: null, webShare: share(webTicks(app) - webBefore, dialogAt - startAt) });
        continue;
      }
      await sleep(Math.max(0, cancelAt + opts.think - Date.now()));
      const filesAtConfirm = countFiles(dest);
      const confirmAt = clickAt(confirmPlace, win);
      const webShare = share(webTicks(app) - webBefore, confirmAt - startAt);
      const receivedAt = await cancelReceipt(app, confirmAt);
      if (receivedAt === null) {
        console.log(`trial ${trial}: the copy ended (${countFiles(dest)} files) before the confirm click reached the program`);
        results.push({ trial, latency: null, webShare });
        continue;
      }
      await app.waitFor(shown('Transfer cancelled'), { timeout: 30000 });
      const r = { trial, latency: receivedAt - confirmAt, cancelDelay: cancelAt - startAt, webShare, filesAtConfirm, filesAfter: countFiles(dest) };
      results.push(r);
      console.log(
        `trial ${trial}: confirm click to receipt ${String(r.latency).padStart(5)} ms · web process ${r.webShare.toFixed(0).padStart(3)} % of a core from Start to the confirm click · ${r.filesAtConfirm} files at the click, ${r.filesAfter} after`,
      );
    } finally {
      await app.close();
      rmSync(dest, { recursive: true, force: true });
    }
  }

  let full = null;
  if (!flags.has('--no-full-copy')) {
    const { app, dest, win } = await launch('full');
    try {
      const { webBefore, startAt } = await clickStart(app, win);
      // Also from one second in, once the progress screen has been drawn.
      await sleep(1000);
      const steadyFrom = { at: Date.now(), ticks: webTicks(app), files: countFiles(dest) };
      if (process.env.KV_BENCH_PERF) spawn('perf', ['record', '-g', '-o', process.env.KV_BENCH_PERF, '-p', webProcesses(app).join(','), '--', 'sleep', '4'], { stdio: 'ignore' });
      // The copy has ended when every photo is in place; the summary may show later.
      await waitUntil('every photo to be copied', () => countFiles(dest) >= cardFiles, { timeout: 300000, interval: 200 });
      const endAt = Date.now();
      const webAfter = webTicks(app);
      full = {
        ms: endAt - startAt,
        webShare: share(webAfter - webBefore, endAt - startAt),
        steadyShare: share(webAfter - steadyFrom.ticks, endAt - steadyFrom.at),
        steadyMs: endAt - steadyFrom.at,
        filesPerSecond: ((cardFiles - steadyFrom.files) * 1000) / (endAt - steadyFrom.at),
      };
      await app.waitFor(shown('All done'), { timeout: 60000 });
    } finally {
      await app.close();
      rmSync(dest, { recursive: true, force: true });
    }
  }

  const lat = results.filter((r) => r.latency !== null).map((r) => r.latency);
  const shares = results.map((r) => r.webShare);
  console.log('');
  console.log(`cores ${opts.cores}${flags.has('--reduce-motion') ? ', reduce motion' : ''}; a card of ${cardFiles} photos of ${opts.size} bytes in tmpfs; Cancel ${opts.cancelAfter} ms after Start`);
  const missed = results.length - lat.length;
  console.log(`confirm click to receipt (ms): ${lat.join(', ') || 'none'}  (median ${median(lat)}, worst ${lat.length ? Math.max(...lat) : NaN}; target 250)${missed ? `; ${missed} of ${results.length} trials ended before the dialog could be confirmed` : ''}`);
  console.log(`web process, Start to confirm click: ${shares.map((s) => s.toFixed(0)).join(', ')} % of a core`);
  if (full) {
    console.log(`web process over a whole copy (${(full.ms / 1000).toFixed(1)} s): ${full.webShare.toFixed(0)} % of a core (target 25)`);
    console.log(`  from 1 s in to its end (${(full.steadyMs / 1000).toFixed(1)} s, ${full.filesPerSecond.toFixed(0)} photos a second): ${full.steadyShare.toFixed(0)} % of a core`);
  }
} finally {
  wm.kill();
  rmSync(work, { recursive: true, force: true });
  rmSync(ram, { recursive: true, force: true });
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
}
