// End to end in the real window with an Android phone: the emulated MTP phone
// (tests/emulators/mtp) behind the real libmtp, loaded into the program
// through LD_LIBRARY_PATH. The phone is on the device picker with its name,
// a transfer from it completes, and a second one finds it up to date.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { App, button, prefsWith, shown } from './harness.mjs';
import { waitUntil } from './webdriver.mjs';

const emulatorDir = process.env.KV_E2E_MTP_EMULATOR;
if (!emulatorDir) throw new Error('KV_E2E_MTP_EMULATOR is not set: run the suite through ctest in the automation build');

const LIMIT = { timeout: 5 * 60 * 1000 };
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** Every file under `dir`, by relative path. */
function files(dir) {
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

/** A phone's storage: camera files with their dates, and a file outside the media folders. */
function makePhone(root) {
  const camera = [
    { rel: 'DCIM/Camera/IMG_20240115_103000.jpg', size: 900 * 1024, date: new Date('2024-01-15T10:30:00Z') },
    { rel: 'DCIM/Camera/VID_20240116_090000.mp4', size: 3 * 1024 * 1024 + 17, date: new Date('2024-01-16T09:00:00Z') },
    { rel: 'Pictures/Screenshots/Screenshot_20240201.png', size: 40 * 1024, date: new Date('2024-02-01T12:00:00Z') },
  ];
  for (const f of camera) {
    const p = join(root, f.rel);
    mkdirSync(join(p, '..'), { recursive: true });
    const bytes = randomBytes(f.size);
    writeFileSync(p, bytes);
    utimesSync(p, f.date, f.date);
    f.sha256 = sha256(bytes);
    f.name = f.rel.split('/').pop();
  }
  mkdirSync(join(root, 'Android', 'data'), { recursive: true });
  writeFileSync(join(root, 'Android', 'data', 'cache.jpg'), 'not a camera file');
  return { root, camera };
}

/** The phone's description for the emulator; the program finds it there. */
function plugIn(root, phone, extra = []) {
  const cfg = join(root, 'phone.cfg');
  writeFileSync(cfg, [`trace ${join(root, 'trace')}`, 'device pixel', 'serial E2E0001', 'model Pixel 7', 'friendly Pixel 7',
    `storage ${phone.root} Internal shared storage`, ...extra, ''].join('\n'));
  return cfg;
}

function scenario(title, name, body) {
  test(title, LIMIT, async (t) => {
    const undo = [];
    const ctx = { t, name, failed: false, defer: (fn) => undo.push(fn) };
    try {
      await body(t, ctx);
    } catch (err) {
      ctx.failed = true;
      throw err;
    } finally {
      for (const fn of undo.reverse()) {
        try {
          await fn();
        } catch (err) {
          t.diagnostic(`clean-up: ${err.message}`);
        }
      }
    }
  });
}

/** Starts the program with the emulator in its library path, for this test only. */
async function launchWithPhone(ctx, root, cfg, options) {
  const saved = { LD_LIBRARY_PATH: process.env.LD_LIBRARY_PATH, KV_MTP_EMULATOR: process.env.KV_MTP_EMULATOR, TZ: process.env.TZ };
  process.env.LD_LIBRARY_PATH = emulatorDir;
  process.env.KV_MTP_EMULATOR = cfg;
  process.env.TZ = 'UTC';
  let app;
  try {
    app = await App.launch({ root, ...options });
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
  ctx.defer(async () => {
    if (ctx.failed) {
      await app.shot(`FAILED-${ctx.name}`).catch(() => {});
      ctx.t.diagnostic(`page text: ${await app.text().catch((e) => e.message)}`);
    }
    await app.close();
  });
  return app;
}

scenario('the phone is on the device picker by its name and a transfer from it completes', 'phone', async (t, ctx) => {
  const root = mkdtempSync(join(tmpdir(), 'kv-e2e-phone-'));
  ctx.defer(() => rmSync(root, { recursive: true, force: true }));
  const phone = makePhone(join(root, 'phone'));
  const cfg = plugIn(root, phone);
  const dest = join(root, 'dest');
  mkdirSync(dest);

  const app = await launchWithPhone(ctx, root, cfg, { prefs: prefsWith({ destination: dest }) });
  await app.waitFor(shown('Pixel 7'), { timeout: 60000 });
  await app.waitFor(shown('Android phone detected'));
  await app.waitFor(shown('Trusted'));
  await app.shot('20-picker-phone');
  // Listing it never opened it.
  const trace = () => {
    try {
      return readFileSync(join(root, 'trace'), 'utf8');
    } catch {
      return '';
    }
  };
  assert.ok(!trace().includes('claim pixel'), 'the picker opened the phone');

  await app.click(button('Start Transfer'));
  await app.waitFor(shown('Done!'), { timeout: 120000 });
  await app.waitFor(shown('All done'));
  await app.shot('21-phone-summary');
  assert.ok(trace().includes('claim pixel'), 'the transfer went through libmtp to the phone');

  const placed = files(dest);
  assert.deepEqual(placed.map((p) => p.split('/').pop()).sort(), phone.camera.map((f) => f.name).sort());
  for (const f of phone.camera) {
    const at = placed.find((p) => p.endsWith(`/${f.name}`) || p === f.name);
    assert.equal(sha256(readFileSync(join(dest, at))), f.sha256, `${f.rel} intact`);
    assert.equal(Math.floor(statSync(join(dest, at)).mtimeMs / 1000), f.date.getTime() / 1000, `${f.rel} keeps its time`);
  }

  // A second transfer copies nothing.
  await app.click(button('Transfer More'));
  await app.waitFor(shown('Android phone detected'));
  await app.click(button('Start Transfer'));
  await app.waitFor(shown('Already up to date'), { timeout: 60000 });
  await app.shot('22-phone-up-to-date');
  assert.deepEqual(files(dest), placed);
});

scenario('a folder the phone will not list is shown as not copied, and the next transfer copies it', 'phone-refused-folder', async (t, ctx) => {
  const root = mkdtempSync(join(tmpdir(), 'kv-e2e-phone-refused-'));
  ctx.defer(() => rmSync(root, { recursive: true, force: true }));
  const phone = makePhone(join(root, 'phone'));
  // Refused as often as a transfer asks before it gives up on the folder, so
  // the first transfer cannot read it and the second one can.
  const cfg = plugIn(root, phone, [`fail_listing 4 ${join(phone.root, 'Pictures')}`]);
  const dest = join(root, 'dest');
  mkdirSync(dest);
  const inPictures = (f) => f.rel.startsWith('Pictures/');

  const app = await launchWithPhone(ctx, root, cfg, { prefs: prefsWith({ destination: dest }) });
  await app.waitFor(shown('Pixel 7'), { timeout: 60000 });
  const started = Date.now();
  await app.click(button('Start Transfer'));
  await app.waitFor(shown('Finished with problems'), { timeout: 120000 });
  t.diagnostic(`first transfer answered after ${Date.now() - started} ms`);
  // The failed items open from their heading, as the user opens them.
  await app.js(`document.querySelector('button[aria-expanded="false"]').click();`);
  await app.waitFor(shown('Internal shared storage/Pictures'));
  await app.shot('24-phone-refused-folder');
  const text = (await app.text()).replace(/\s+/g, ' ');
  assert.ok(text.includes('Internal shared storage/Pictures'), `the refused folder is named: ${text}`);
  for (const claim of ['Done!', 'All done', 'is now on your PC']) assert.ok(!text.includes(claim), `"${claim}" shown: ${text}`);
  const first = files(dest).map((p) => p.split('/').pop()).sort();
  assert.deepEqual(first, phone.camera.filter((f) => !inPictures(f)).map((f) => f.name).sort());

  // The phone lets the folder be read now: exactly what it held comes across.
  await app.click(button('Transfer More'));
  await app.waitFor(shown('Android phone detected'));
  await app.click(button('Start Transfer'));
  await app.waitFor(shown('Done!'), { timeout: 120000 });
  await app.waitFor(shown('All done'));
  const placed = files(dest);
  assert.deepEqual(placed.map((p) => p.split('/').pop()).sort(), phone.camera.map((f) => f.name).sort());
  for (const f of phone.camera) {
    const at = placed.find((p) => p.endsWith(`/${f.name}`) || p === f.name);
    assert.equal(sha256(readFileSync(join(dest, at))), f.sha256, `${f.rel} intact`);
  }
});

scenario('a phone another program holds is still listed, and the transfer says it is busy', 'phone-busy', async (t, ctx) => {
  const root = mkdtempSync(join(tmpdir(), 'kv-e2e-phone-busy-'));
  ctx.defer(() => rmSync(root, { recursive: true, force: true }));
  const phone = makePhone(join(root, 'phone'));
  // What sysfs shows while a program (often the file manager) holds the phone.
  const sys = join(root, 'sys', '1-4');
  mkdirSync(join(sys, '1-4:1.0'), { recursive: true });
  symlinkSync('../../../../bus/usb/drivers/usbfs', join(sys, '1-4:1.0', 'driver'));
  const cfg = plugIn(root, phone, ['busy', `syspath ${sys}`]);
  const dest = join(root, 'dest');
  mkdirSync(dest);

  const app = await launchWithPhone(ctx, root, cfg, { prefs: prefsWith({ destination: dest }) });
  await app.waitFor(shown('Pixel 7'), { timeout: 60000 });
  await app.click(button('Start Transfer'));
  await waitUntil('the busy text', () =>
    app.js(`return document.body.innerText.includes('device busy (held by another program such as the file manager)');`),
  { timeout: 60000 });
  await app.waitFor(shown('Transfer failed'));
  await app.shot('23-phone-busy');
  const text = (await app.text()).replace(/\s+/g, ' ');
  assert.ok(text.includes('device: device disconnected: MTP device usb#vid_18d1&pid_4ee1#E2E0001 unavailable: ' +
    'device busy (held by another program such as the file manager)'), text);
  assert.deepEqual(files(dest), []);
});
