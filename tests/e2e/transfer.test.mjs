// End to end in the real window: a card made of a folder is copied into a
// folder the way a user does it, then found up to date; a close during a long
// transfer asks first and leaves no partial file; a tiny destination runs out
// of space; the page in Arabic is mirrored. Screenshots of each step go to
// the output folder (KV_E2E_OUTPUT).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { jpegSize, makeCard, makeLongCard, monthFolder, sha256File } from './card.mjs';
import { App, button, config, prefsWith, shown } from './harness.mjs';
import { waitUntil } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const texts = (lang) => JSON.parse(readFileSync(join(here, '../../web/src/texts', `${lang}.json`), 'utf8'));

function tempRoot(ctx) {
  const root = mkdtempSync(join(tmpdir(), `kv-e2e-${ctx.name}-`));
  ctx.defer(() => rmSync(root, { recursive: true, force: true }));
  return root;
}

/** Every entry under `dir`, as relative paths, with what it is. */
function tree(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      const st = lstatSync(p);
      out.push({ rel: relative(dir, p), dir: st.isDirectory(), size: st.size, ino: st.ino, mtimeMs: st.mtimeMs });
      if (st.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out;
}

const files = (dir) => tree(dir).filter((e) => !e.dir);

/** The four figures of the summary's result grid. */
async function resultGrid(app) {
  return app.js(`
    const v = (k) => document.querySelector('.result-card.' + k + ' .v')?.textContent ?? null;
    return { total: v('info'), copied: v('success'), skipped: v('muted'), failed: v('danger') };`);
}

/** Where a camera file of a card lands under the destination (date folders, source folder kept). */
function placeOf(file, { convertHeic = false } = {}) {
  const name = convertHeic && /\.heic$/i.test(file.name) ? file.name.replace(/\.heic$/i, '.JPG') : file.name;
  return `${file.rel.split('/')[0]}/${monthFolder(file.date)}/${name}`;
}

/** Records every distinct text the progress screen's figure shows. */
async function watchProgress(app) {
  await app.js(`
    window.__kvSeen = [];
    const note = () => {
      const f = document.querySelector('[data-testid=progress-figure]');
      const t = f ? f.textContent.replace(/\\s+/g, ' ').trim() : null;
      if (t && window.__kvSeen[window.__kvSeen.length - 1] !== t) window.__kvSeen.push(t);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });`);
}

/**
 * The progress figure as numbers: "n copied · scanning…" while the walk still
 * lists files, then the percent and "n of m items".
 */
async function progressFigure(app) {
  return app.js(`
    const f = document.querySelector('[data-testid=progress-figure]');
    if (!f) return null;
    const t = f.textContent.replace(/\\s+/g, ' ');
    const pct = /(\\d+)\\s*%/.exec(t), of = /(\\d+) of (\\d+) items/.exec(t), up = /(\\d+) copied · scanning/.exec(t);
    return { text: t.trim(), percent: pct ? Number(pct[1]) : null, scanning: !!up,
             handled: of ? Number(of[1]) : up ? Number(up[1]) : 0, total: of ? Number(of[2]) : null };`);
}

const LIMIT = { timeout: 5 * 60 * 1000 };

/** Launches the program for a test; on a failure the view and the screen are kept. */
async function launch(ctx, options) {
  const app = await App.launch(options);
  ctx.defer(async () => {
    if (ctx.failed) {
      await app.shot(`FAILED-${ctx.name}`).catch(() => {});
      try {
        app.screen(`FAILED-${ctx.name}-screen`);
      } catch {
        // no screen to grab
      }
      ctx.t.diagnostic(`page text: ${await app.text().catch((e) => e.message)}`);
    }
    await app.close();
  });
  return app;
}

/**
 * A test with a clean-up stack: what `ctx.defer` was given runs last first,
 * each step whatever the others did, and knows whether the test failed.
 */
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

scenario('a card is copied into a folder chosen in the dialog, then found already up to date', 'copy', async (t, ctx) => {
  const root = tempRoot(ctx);
  const card = makeCard(join(root, 'card'), { heifEnc: config.heifEnc, heifConvert: config.heifConvert, work: join(root, 'work'), bigMovie: 640 * 1024 * 1024 });
  const dest = join(root, 'Pictures', 'From card');
  mkdirSync(dest, { recursive: true });

  const app = await launch(ctx, { root, volumes: [card.root], prefs: prefsWith({}) });

  // The card is on the picker, ready, with nothing to copy to yet.
  await app.waitFor(shown('card (folder)'));
  await app.waitFor(shown('SD Card detected'));
  await app.waitFor(shown('Ready'));
  await app.waitFor(shown('Choose a destination folder to continue.'));
  assert.equal(await (await app.waitFor(button('Start Transfer'))).enabled(), false);
  await app.shot('01-picker-card');

  // The destination is chosen in the folder dialog, typed as a user would.
  await app.chooseFolderInDialog(dest, '02-folder-dialog');
  await waitUntil('the destination to be saved', () => app.prefsFile()?.destination === dest);
  await app.waitFor(`//*[@data-testid='path-crumbs' and @data-tooltip=${JSON.stringify(dest)}]`);
  assert.equal(await (await app.waitFor(button('Start Transfer'))).enabled(), true);

  // HEIC conversion on.
  const heicSwitch = `//button[@role='switch' and @aria-label='Convert HEIC to JPEG']`;
  await app.click(heicSwitch);
  await waitUntil('HEIC conversion to be on', async () =>
    (await (await app.waitFor(heicSwitch)).attribute('aria-checked')) === 'true' && app.prefsFile()?.convertHeic === true);
  await app.shot('03-destination-chosen');

  // The transfer, with its progress on screen.
  await watchProgress(app);
  await app.click(button('Start Transfer'));
  const during = await waitUntil('progress part of the way', async () => {
    const f = await progressFigure(app);
    return f && f.handled >= 1 && f.handled < card.camera.length ? f : null;
  }, { interval: 20, timeout: 60000 });
  await app.shot('04-progress');
  t.diagnostic(`progress seen: ${during.text}`);

  await app.waitFor(shown('Done!'), { timeout: 120000 });
  await app.waitFor(shown('All done'));
  await waitUntil('the folder total', async () => (await resultGrid(app)).total !== '—');
  await app.shot('05-summary');
  const grid = await resultGrid(app);
  assert.deepEqual(grid, { total: String(card.camera.length), copied: String(card.camera.length), skipped: '0', failed: '0' });
  const seen = await app.js('return window.__kvSeen;');
  t.diagnostic(`progress figures: ${seen.join(' | ')}`);
  assert.ok(seen.length >= 2, `the progress screen showed the counts going up: ${seen}`);

  // Every camera file at its year/month place with its content; the HEIC
  // as a JPEG of the same size; nothing else.
  const expected = card.camera.map((f) => placeOf(f, { convertHeic: true })).sort();
  assert.deepEqual(files(dest).map((e) => e.rel).sort(), expected);
  for (const f of card.camera) {
    const placed = join(dest, placeOf(f, { convertHeic: true }));
    if (f.heic) {
      assert.deepEqual(jpegSize(readFileSync(placed)), f.heic, `${f.rel} converted to a JPEG of its size`);
    } else {
      assert.equal(sha256File(placed), f.sha256 ?? sha256File(join(card.root, f.rel)), `${f.rel} intact`);
    }
    assert.equal(Math.floor(statSync(placed).mtimeMs / 1000), f.date.getTime() / 1000, `${f.rel} keeps its time`);
  }
  for (const f of card.ignored) {
    assert.ok(!files(dest).some((e) => e.rel.endsWith(f.name)), `${f.rel} (${f.why}) not copied`);
  }
  assert.ok(!tree(dest).some((e) => e.rel.includes('.kestrovan-tmp-') || e.rel.endsWith('.part')));
  const before = tree(dest);

  // A second transfer finds everything there and copies nothing.
  await app.click(button('Transfer More'));
  await app.waitFor(shown('SD Card detected'));
  await waitUntil('the copied-here line', () => app.js(`return document.body.innerText.includes('6 already copied to this folder');`));
  await app.shot('06-picker-copied-here');
  await app.click(button('Start Transfer'));
  await app.waitFor(shown('Already up to date'), { timeout: 60000 });
  await app.waitFor(shown('Everything found was already at the destination.'));
  await waitUntil('the folder total', async () => (await resultGrid(app)).total !== '—');
  await app.shot('07-already-up-to-date');
  assert.deepEqual(await resultGrid(app), { total: '6', copied: '0', skipped: '6', failed: '0' });
  assert.deepEqual(tree(dest), before, 'nothing under the destination changed');
});

scenario('closing the window during a long transfer asks first; Cancel and close leaves no partial file', 'close', async (t, ctx) => {
  const root = tempRoot(ctx);
  const count = 64;
  const card = makeLongCard(join(root, 'card'), { count, size: 192 * 1024 * 1024 });
  const dest = join(root, 'dest');
  mkdirSync(dest);
  // The destination is set before start: the dialog has its own test above.
  const app = await launch(ctx, { root, volumes: [card.root], prefs: prefsWith({ destination: dest }) });
  const pid = app.pid;
  assert.ok(pid, 'the program runs under the driver');

  await app.click(button('Start Transfer'));
  await waitUntil('a first file copied', async () => {
    const f = await progressFigure(app);
    return f && f.handled >= 1 && f.handled < count;
  }, { interval: 50, timeout: 60000 });
  await app.shot('10-long-transfer-progress');

  // A close from the window manager, during the transfer, asks first.
  const wid = app.windowId();
  execFileSync('wmctrl', ['-i', '-c', `0x${Number(wid).toString(16)}`]);
  await app.waitFor(shown('Transfer in progress'));
  await app.waitFor(shown('Closing the window will cancel the transfer. Files already verified will stay at the destination.'));
  await app.shot('11-close-asks');
  await app.click(button('Keep transferring'));
  await waitUntil('the dialog to go', async () => !(await app.js(`return !!document.querySelector('[role=alertdialog]');`)));
  const kept = await progressFigure(app);
  assert.ok(kept && kept.handled < count, 'still transferring after Keep transferring');
  await waitUntil('the transfer to go on', async () => (await progressFigure(app)).handled > kept.handled, { interval: 50, timeout: 60000 });

  // The title bar's Close asks the same; Cancel and close ends it all.
  await app.click(button('Close'));
  await app.waitFor(shown('Transfer in progress'));
  await app.shot('12-close-asks-again');
  const last = await progressFigure(app);
  await app.click(button('Cancel and close'));
  await waitUntil('the program to end', () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  }, { timeout: 120000 });
  t.diagnostic(`closed at ${last.text}`);

  // Whatever sits under a final name is whole; nothing half-written is.
  const placed = files(dest).filter((e) => !e.rel.split('/').some((s) => s.startsWith('.kestrovan-tmp-')));
  assert.ok(placed.length >= 1 && placed.length < count, `some but not all copied: ${placed.length}`);
  for (const e of placed) {
    assert.match(e.rel, /^DCIM\/2021\/06\/MOV_\d{4}\.MOV$/);
    const src = join(card.root, 'DCIM/100LONG', e.rel.split('/').pop());
    assert.equal(e.size, statSync(src).size, `${e.rel} whole`);
    assert.equal(sha256File(join(dest, e.rel)), sha256File(src), `${e.rel} intact`);
  }
  // The program ended only once the cancelled run had removed its private
  // folder: no lock file is left in the user's folder.
  const leftovers = tree(dest).filter((e) => e.rel.startsWith('.kestrovan-tmp-'));
  assert.deepEqual(leftovers.map((e) => e.rel), [], 'nothing of the private folder is left');
  assert.ok(!tree(dest).some((e) => e.rel.endsWith('.part')));
});

scenario('a destination on a 2 MiB filesystem shows Not enough space', 'full', async (t, ctx) => {
  if (process.getuid() !== 0) {
    t.skip('mounting a tmpfs needs root');
    return;
  }
  const root = tempRoot(ctx);
  const card = makeLongCard(join(root, 'card'), { count: 4, size: 1024 * 1024 });
  const small = join(root, 'small');
  mkdirSync(small);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', small]);
  ctx.defer(() => execFileSync('umount', ['-l', small]));

  const app = await launch(ctx, { root, volumes: [card.root], prefs: prefsWith({ destination: small }) });
  await app.click(button('Start Transfer'));
  await app.waitFor(shown('Not enough space'), { timeout: 60000 });
  await app.waitFor(shown('The destination drive ran out of space. Choose a different folder and try again.'));
  await app.waitFor(button('Change destination'));
  await app.shot('20-not-enough-space');
  for (const e of files(small)) {
    if (e.rel.startsWith('.kestrovan-tmp-')) continue;
    const src = join(card.root, 'DCIM/100LONG', e.rel.split('/').pop());
    assert.equal(sha256File(join(small, e.rel)), sha256File(src), `${e.rel} intact`);
  }
  t.diagnostic(`on the full disk: ${files(small).map((e) => e.rel).join(', ') || 'nothing'}`);
});

scenario('the page in Arabic is mirrored', 'arabic', async (t, ctx) => {
  const root = tempRoot(ctx);
  const card = makeLongCard(join(root, 'card'), { count: 1, size: 4096 });
  const ar = texts('ar');
  const app = await launch(ctx, { root, volumes: [card.root], prefs: prefsWith({ language: 'ar' }) });

  await waitUntil('the document to be Arabic and right to left', () =>
    app.js(`return document.documentElement.lang === 'ar' && document.documentElement.dir === 'rtl';`));
  const title = ar['setup.title.detected'].replace('{{source}}', ar['setup.source.sdcard']);
  await app.waitFor(shown(title));
  await app.waitFor(shown(ar['configure.start.label']));
  await app.shot('30-arabic-picker');

  // Mirrored: the rail on the right of the canvas, the window buttons on the
  // left of the title bar, the text running right to left.
  const layout = await app.js(`
    const r = (q) => document.querySelector(q).getBoundingClientRect();
    return { rail: r('.rail').left, canvas: r('.canvas').left, close: r('.win-controls').left,
             app: r('.titlebar .app').left, direction: getComputedStyle(document.querySelector('.canvas')).direction };`);
  assert.ok(layout.rail > layout.canvas, `rail right of the canvas: ${JSON.stringify(layout)}`);
  assert.ok(layout.close < layout.app, `window buttons left of the name: ${JSON.stringify(layout)}`);
  assert.equal(layout.direction, 'rtl');

  // The settings screen's Back arrow points the other way.
  await app.click(`//div[contains(@class,'canvas-head')]//button[@aria-label=${JSON.stringify(ar['common.settings'])}]`);
  await app.waitFor(shown(ar['settings.section.general']));
  await app.waitFor(`//button[@aria-label=${JSON.stringify(ar['common.back'])}]`);
  const flipped = await app.js(`
    const icons = [...document.querySelectorAll('.icon-flip-rtl')].filter((e) => e.getBoundingClientRect().width > 0);
    return icons.map((e) => getComputedStyle(e).transform);`);
  assert.ok(flipped.length >= 1, 'a Back arrow is shown');
  for (const tr of flipped) assert.match(tr, /^matrix\(-1, 0, 0, 1, 0, 0\)$/);
  await app.shot('31-arabic-settings');
});
