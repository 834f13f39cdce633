#!/usr/bin/env node
// The program's cost at rest on the transfer summary: a small card (a folder,
// given with --volume) is copied through the real window, driven by
// WebKitWebDriver as the end-to-end tests do; once the summary shows, the CPU
// time of the program and its web processes is measured over SECONDS, as
// bench/idle_cpu.sh does for the other screens.
//
//   node bench/idle_summary.mjs [PROGRAM] [SECONDS] [SETTLE] [--reduce-motion]
//
// PROGRAM is the automation program (build/kestrovan-automation by default), the
// only one that takes --volume and a driver. Runs on its own virtual display
// with openbox and a session bus, with none of WebKit's variables set but the
// sandbox's (which cannot start as root), like bench/idle_cpu.sh.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const flags = process.argv.slice(2).filter((a) => a.startsWith('--'));
const [programArg = 'build/kestrovan-automation', secondsArg = '30', settleArg = '5'] = process.argv
  .slice(2)
  .filter((a) => !a.startsWith('--'));
const program = realpathSync(resolve(programArg));
const seconds = Number(secondsArg);
const settle = Number(settleArg);
const reduceMotion = flags.includes('--reduce-motion');

if (!process.env.KV_IDLE_INNER) {
  const r = spawnSync(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1920x1080x24', 'dbus-run-session', '--', process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)],
    { stdio: 'inherit', env: { ...process.env, KV_IDLE_INNER: '1' } },
  );
  process.exit(r.status ?? 1);
}

const work = mkdtempSync(join(tmpdir(), 'kv-idle-summary-'));
const output = join(work, 'shots');
mkdirSync(output);
// What the end-to-end harness reads; only the program, the driver and the
// screen grabber matter here.
Object.assign(process.env, {
  KV_E2E_PROGRAM: program,
  KV_E2E_WEBDRIVER: process.env.KV_E2E_WEBDRIVER ?? '/usr/bin/WebKitWebDriver',
  KV_E2E_OUTPUT: output,
  KV_E2E_HEIF_ENC: '/usr/bin/heif-enc',
  KV_E2E_HEIF_CONVERT: '/usr/bin/heif-convert',
  KV_E2E_XDOTOOL: '/usr/bin/xdotool',
  KV_E2E_SCREEN_GRAB: join(dirname(program), 'kv-screen-grab'),
  NO_AT_BRIDGE: '1',
});
if (process.getuid?.() === 0) process.env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';

const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
let app;
try {
  await sleep(500);
  const { App, button, prefsWith, shown } = await import(join(here, '../tests/e2e/harness.mjs'));
  const { makeLongCard } = await import(join(here, '../tests/e2e/card.mjs'));
  const { cpuTicks: ticks, commandName: comm, ticksPerSecond } = await import(join(here, 'proc_time.mjs'));
  const card = join(work, 'card');
  makeLongCard(card, { count: 3, size: 2 * 1024 * 1024 });
  const dest = join(work, 'Pictures');
  mkdirSync(dest);
  app = await App.launch({ root: work, volumes: [card], prefs: prefsWith({ destination: dest, reduceMotion }) });
  await app.click(button('Start Transfer'), { timeout: 60000 });
  await app.waitFor(shown('All done'), { timeout: 120000 });
  await sleep(settle * 1000);

  const family = app.family();
  const before = new Map(family.map((p) => [p, ticks(p)]));
  await sleep(seconds * 1000);
  const hz = ticksPerSecond();
  let total = 0;
  for (const [p, t] of before) {
    const used = ticks(p) - t;
    total += used;
    console.log(`${comm(p).padEnd(18)} pid ${String(p).padEnd(7)} ${((100 * used) / hz / seconds).toFixed(2).padStart(6)} % of one core`);
  }
  console.log(`total              ${((100 * total) / hz / seconds).toFixed(2).padStart(6)} % of one core over ${seconds} s (summary${reduceMotion ? ', reduced motion' : ''})`);
} finally {
  if (app) await app.close();
  wm.kill();
  rmSync(work, { recursive: true, force: true });
}
