// End to end in the real window with an iPhone: the emulated phone behind a
// private usbmuxd socket (tests/emulators/iphone), reached by the program's
// real libimobiledevice through USBMUXD_SOCKET_ADDRESS. The phone shows on
// the picker, its trust and lock badges follow what the user does on it, and
// a transfer from it completes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { pngImage } from './card.mjs';
import { App, button, config, prefsWith, shown } from './harness.mjs';
import { waitUntil } from './webdriver.mjs';

const emulatorScript = process.env.KV_E2E_IPHONE_EMULATOR;
const python = process.env.KV_E2E_PYTHON;
const keys = process.env.KV_E2E_EMULATOR_KEYS;
const UDID = '00008110-000A1B2C3D4E5F60';
const NAME = 'Anna’s iPhone';

/** The emulator as a child process; resolves once it listens. */
async function startPhone(folder, devices) {
  mkdirSync(folder, { recursive: true });
  const configPath = join(folder, 'emulator.json');
  writeFileSync(configPath, JSON.stringify({ devices }));
  const socket = join(folder, 'usbmuxd');
  const controlPath = join(folder, 'control');
  const child = spawn(python, [emulatorScript, '--socket', socket, '--control', controlPath, '--config', configPath, '--keys', keys], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    let out = '';
    // Making its keys takes a while on a loaded machine the first time.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('the emulator did not say "ready" within 120 s'));
    }, 120000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready\n')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the emulator ended (${code}) before it listened`));
    });
  });
  const control = (request) =>
    new Promise((resolve, reject) => {
      const s = createConnection(controlPath);
      let answer = '';
      const what = JSON.stringify(request);
      s.setTimeout(60000, () => {
        s.destroy();
        reject(new Error(`the emulator did not answer ${what} within 60 s`));
      });
      s.on('data', (d) => {
        answer += d;
        if (answer.endsWith('\n')) {
          s.setTimeout(0);
          s.end();
          const reply = JSON.parse(answer);
          if (reply.error) reject(new Error(`the emulator refused ${what}: ${reply.error}`));
          else resolve(reply);
        }
      });
      s.on('error', (err) => reject(new Error(`the emulator's control socket, asked ${what}: ${err.message}`)));
      s.write(`${JSON.stringify({ udid: UDID, ...request })}\n`);
    });
  return { address: `UNIX:${socket}`, control, stop: () => child.kill('SIGTERM') };
}

function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out;
}

const sha256 = (p) => createHash('sha256').update(readFileSync(p)).digest('hex');

test('an iPhone on the picker shows its trust and lock badges until the user acts, then its photos are copied', { timeout: 5 * 60 * 1000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kv-e2e-iphone-'));
  const undo = [];
  try {
    // The camera roll: a HEIC made by libheif's encoder, a photo and a movie.
    const bucket = join(root, 'phone', 'DCIM', '100APPLE');
    mkdirSync(bucket, { recursive: true });
    const png = join(root, 'picture.png');
    writeFileSync(png, pngImage(96, 64, 3));
    execFileSync(config.heifEnc, ['-q', '80', '-o', join(bucket, 'IMG_0001.HEIC'), png], { stdio: 'pipe' });
    writeFileSync(join(bucket, 'IMG_0002.JPG'), randomBytes(200 * 1024));
    writeFileSync(join(bucket, 'IMG_0003.MOV'), randomBytes(3 * 1024 * 1024 + 11));
    const served = readdirSync(bucket).sort();

    const phone = await startPhone(join(root, 'emulator'), [
      { udid: UDID, name: NAME, root: join(root, 'phone'), dialog: 'pending' },
    ]);
    undo.push(phone.stop);
    // The program's real library finds the phone only through this.
    process.env.USBMUXD_SOCKET_ADDRESS = phone.address;

    const dest = join(root, 'Pictures');
    mkdirSync(dest, { recursive: true });
    const app = await App.launch({ root, prefs: prefsWith({ destination: dest }) });
    undo.push(() => app.close());

    // Never trusted: the picker names the phone and asks for Trust.
    await app.waitFor(shown(NAME), { timeout: 60000 });
    await app.waitFor(shown('Tap "Trust" on iPhone'), { timeout: 60000 });
    await app.shot('iphone-01-needs-trust');
    assert.equal(await (await app.waitFor(button('Start Transfer'))).enabled(), false, 'no transfer before Trust');

    // The user taps Trust; then locks the phone; then unlocks it.
    await phone.control({ cmd: 'set', dialog: 'accept' });
    await app.waitFor(shown('Trusted'), { timeout: 60000 });
    await phone.control({ cmd: 'set', locked: true });
    await app.waitFor(shown('Unlock iPhone to continue'), { timeout: 60000 });
    // Once the badges' pulses have ended the page draws nothing: the view
    // can still be shot.
    await waitUntil('the page to be at rest', () => app.js('return document.getAnimations().length === 0;'));
    await app.shot('iphone-02-locked');
    assert.equal(await (await app.waitFor(button('Start Transfer'))).enabled(), false, 'no transfer while locked');
    await phone.control({ cmd: 'set', locked: false });
    await app.waitFor(shown('Trusted'), { timeout: 60000 });
    assert.equal(await app.js(`return document.body.innerText.includes('Unlock iPhone to continue');`), false);
    await app.shot('iphone-03-trusted');

    await app.click(button('Start Transfer'), { timeout: 60000 });
    await app.waitFor(shown('Done!'), { timeout: 120000 });
    await app.shot('iphone-04-done');

    const copied = filesUnder(dest);
    t.diagnostic(`copied: ${copied.join(', ')}`);
    assert.deepEqual(copied.map((p) => p.split('/').pop()).sort(), served);
    for (const rel of copied) {
      const name = rel.split('/').pop();
      assert.equal(sha256(join(dest, rel)), sha256(join(bucket, name)), `${name} intact`);
    }
    assert.ok(!copied.some((p) => p.endsWith('.part') || p.includes('.kestrovan-tmp-')));
  } finally {
    for (const fn of undo.reverse()) {
      try {
        await fn();
      } catch (err) {
        t.diagnostic(`clean-up: ${err.message}`);
      }
    }
    delete process.env.USBMUXD_SOCKET_ADDRESS;
    rmSync(root, { recursive: true, force: true });
  }
});
