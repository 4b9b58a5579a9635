// The watched-folder and catalog views against a real server that watches a
// real inbox and converts with the real ffmpeg: the status loop, new-item
// messages and counts, the inbox placeholder, the "bpm:N" search, the cut
// pre-listen and expired results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, copyFile, writeFile, chmod, rm, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startKluva, launchBrowser, openPage, assertClean } from './harness.mjs';

const NBSP = '\u00a0';
let home;
let fixtures;
let kluva;
let browser;
let env;

/** A click track at a tempo, 8 s of 16-bit stereo (the 24-bit result is over 1 MiB). */
function clickTrack(file, bpm) {
  const period = 60 / bpm;
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `aevalsrc='0.8*sin(2*PI*880*t)*exp(-40*mod(t,${period}))':s=44100:d=8`, '-ac', '2', file]);
}

before(async () => {
  home = await mkdtemp(path.join(tmpdir(), 'kluva-views-'));
  fixtures = path.join(home, 'fixtures');
  await mkdir(fixtures);
  clickTrack(path.join(fixtures, 'c120.wav'), 120);
  clickTrack(path.join(fixtures, 'c90.wav'), 90);
  // Hand-off requests are recorded, never sent to a desktop.
  const opener = path.join(fixtures, 'open.sh');
  await writeFile(opener, '#!/bin/sh\necho "$@" >> "$0.log"\n');
  await chmod(opener, 0o755);
  env = { KLUVA_OPEN: opener };
  kluva = await startKluva({ home, env });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

const inbox = () => path.join(home, 'Music', 'Kluva', 'Inbox');

/** The server's own view of the watcher, asked from the test. */
async function serverStatus() {
  const res = await fetch(kluva.url + 'watch/status');
  return res.json();
}

// Asks again every 100 ms until the check holds; no limit of its own, the
// test runner's timeout ends a wait that never ends.
async function until(check) {
  while (!(await check())) await new Promise((r) => setTimeout(r, 100));
}

let page;

/** Waits until a toast holding the text has been shown (it may have faded since). */
const toasted = (text) => page.waitForFunction((x) => window.toastLog.some((t) => t.includes(x)), text);

test('watch: empty field starts the server inbox, its placeholder shows it, open fails with both texts', async () => {
  page = await openPage(browser, kluva.url + '#watch', {
    expectConsole: [/status of 400/, /ERR_CONNECTION_REFUSED/],
    // Every toast shown, kept after it has faded (a busy machine may be slower than its 2.8 s).
    init: () => {
      window.toastLog = [];
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains('toast')) window.toastLog.push(n.textContent);
        }
      }).observe(document, { childList: true, subtree: true });
    },
  });
  await page.waitForFunction(() => S.watch.status !== null);
  assert.equal(await page.inputValue('#w-inbox'), '');
  assert.equal(await page.textContent('#w-state'), 'En pause');
  assert.equal(await page.textContent('#w-empty-text'),
    'Rien pour l’instant. Lance l’écoute puis glisse un téléchargement Suno dans ton dossier.');

  // A folder that does not exist: the server's reason in the problem slot, the two texts in a toast.
  await page.fill('#w-inbox', '~/Nowhere');
  await page.click('#w-open');
  await toasted('Dossier introuvable');
  assert.ok(await page.evaluate(() => window.toastLog.includes('Dossier introuvableLance l’écoute\u00a0: Kluva crée le dossier pour toi.')));
  assert.equal(await page.textContent('#w-issue'), 'This folder does not exist yet. Start listening to create it.');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.inbox')), JSON.stringify('~/Nowhere'));

  // A relative folder is refused by the server: its reason in the problem slot and a toast.
  await page.fill('#w-inbox', 'Music/Inbox');
  await page.click('#w-start');
  await toasted('Échec');
  assert.equal(await page.textContent('#w-issue'), 'Inbox must be an absolute path or start with ~/');
  assert.ok(await page.evaluate(() => window.toastLog.includes('ÉchecInbox must be an absolute path or start with ~/')));

  await page.fill('#w-inbox', '');
  await page.click('#w-start');
  await page.waitForFunction(() => S.watch.status.running);
  assert.equal(await page.evaluate(() => S.watch.status.inbox), inbox());
  await toasted('Ton dossier écoute');
  assert.equal(await page.textContent('#w-state'), 'À l’écoute');
  assert.equal(await page.isDisabled('#w-inbox'), true);
  assert.equal(await page.isDisabled('#w-start'), true);
  assert.equal(await page.isDisabled('[data-preset="~/Desktop"]'), true);
  assert.equal(await page.isEnabled('#w-stop'), true);
  assert.equal(await page.textContent('#w-issue'), 'Aucune alerte');
  assert.equal(await page.textContent('#w-empty-text'), 'Ton dossier écoute. Balance un téléchargement Suno ou Udio dedans.');
  assert.equal(await page.isVisible('#dot-watch'), true);

  await page.click('#w-stop');
  await page.waitForFunction(() => !S.watch.status.running);
  await toasted('Écoute arrêtée');
  assert.equal(await page.getAttribute('#w-inbox', 'placeholder'), inbox());
  assert.equal(await page.isEnabled('#w-start'), true);
  await assertClean(page);
});

test('watch: a WAV copied into the inbox arrives once, with its message and toast', async () => {
  await page.click('#w-start');
  await page.waitForFunction(() => S.watch.status.running);
  const before = await page.evaluate(() => S.progress.watch);
  await copyFile(path.join(fixtures, 'c120.wav'), path.join(inbox(), 'Groove 120.wav'));
  await page.waitForFunction(() => S.watch.status.processed === 1);
  await page.waitForFunction(() => S.progress.watch > 0);
  assert.equal(await page.textContent('#status'), 'Nouveau depuis ton dossier' + NBSP + ': Groove 120.wav');
  assert.equal(await page.textContent('#w-last'), 'Groove 120.wav');
  assert.equal(await page.textContent('#w-count'), '1');
  assert.match(await page.textContent('#w-recent'), /Groove 120\.wav\s*120\sBPM/);
  // Later rounds see the same count: nothing is counted twice.
  const rounds = await page.evaluate(() => POLL.applied);
  await page.waitForFunction((r) => POLL.applied >= r + 2, rounds);
  assert.equal(await page.evaluate(() => S.progress.watch), before + 1);
  assert.equal(await page.textContent('#w-today'), String(before + 1));
  assert.deepEqual(await page.evaluate(() => window.toastLog.filter((x) => x.includes('Nouveau son traité'))),
    ['Nouveau son traitéGroove 120.wav']);
  await assertClean(page);
});

test('watch: two items between rounds give one message naming the last and count two', async () => {
  const before = await page.evaluate(() => S.progress.watch);
  const processed = (await serverStatus()).processed;
  const shown = await page.evaluate(() => window.toastLog.length);
  // Hold the page's next status round until the server has processed both.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/watch/status', async (route) => {
    await held;
    await route.continue();
  });
  try {
    await copyFile(path.join(fixtures, 'c90.wav'), path.join(inbox(), 'a-ninety.wav'));
    await copyFile(path.join(fixtures, 'c120.wav'), path.join(inbox(), 'b-onetwenty.wav'));
    await until(async () => (await serverStatus()).processed === processed + 2);
  } finally {
    release();
  }
  await page.waitForFunction((n) => S.progress.watch === n, before + 2);
  await page.unroute('**/watch/status');
  assert.equal(await page.textContent('#status'), 'Nouveau depuis ton dossier' + NBSP + ': b-onetwenty.wav');
  assert.deepEqual(await page.evaluate((from) => window.toastLog.slice(from).filter((x) => x.includes('Nouveau son traité')), shown),
    ['Nouveau son traitéb-onetwenty.wav']);
  // The activity list holds the watcher's names first, each tagged.
  const rows = await page.locator('#w-act li').allTextContents();
  assert.ok(rows.length <= 6);
  assert.match(rows[0], /^Dossier\s*b-onetwenty\.wav/);
  await page.click('#w-stop');
  await page.waitForFunction(() => !S.watch.status.running);
  await assertClean(page);
});

/** Prepares a file through the Studio's own controls; returns the result item. */
async function convertInStudio(file) {
  await page.evaluate(() => show('studio'));
  const count = await page.evaluate(() => S.studio.results.length);
  await page.setInputFiles('#file', file);
  await page.waitForFunction(() => !document.getElementById('convert').disabled);
  await page.click('#convert');
  await page.waitForFunction((n) => S.studio.results.length > n, count);
  return page.evaluate(() => S.studio.results[0]);
}

test('catalog: "bpm:120" lists only watcher items at 120, statistics, histogram and cut pre-listen', async () => {
  const take = path.join(fixtures, 'Long take.wav');
  await copyFile(path.join(fixtures, 'c120.wav'), take);
  const item = await convertInStudio(take);
  assert.equal(item.midi, false);

  await page.click('#nav-catalog');
  await page.waitForSelector('#c-cards li[data-key="s:' + item.id + '"]');
  assert.equal(await page.textContent('#c-count'), '4 sons · +1 démo');
  assert.equal(await page.isVisible('#c-histo'), true);
  const canvas = await page.evaluate(() => {
    const c = /** @type {HTMLCanvasElement} */ (document.getElementById('c-histo'));
    return { w: c.width, css: c.clientWidth, dpr: devicePixelRatio };
  });
  assert.equal(canvas.w, Math.round(canvas.css * canvas.dpr));

  await page.fill('#c-q', 'bpm:120');
  const watched = await page.locator('#c-watch .name').allTextContents();
  assert.deepEqual(watched.sort(), ['Groove 120.wav', 'b-onetwenty.wav']);
  assert.equal(await page.locator('#c-cards li').count(), 0);
  assert.equal(await page.textContent('#c-empty-text'), 'Aucun résultat dans cette session.');
  await page.fill('#c-q', 'bpm:120 groove');
  assert.deepEqual(await page.locator('#c-watch .name').allTextContents(), ['Groove 120.wav']);
  await page.fill('#c-q', 'bpm:90');
  assert.deepEqual(await page.locator('#c-watch .name').allTextContents(), ['a-ninety.wav']);
  await page.click('#c-empty-btn');   // "Effacer le filtre"
  assert.equal(await page.inputValue('#c-q'), '');

  // The result is 2.1 MB: the first MiB is cut to whole frames and still decodes.
  const card = page.locator('#c-cards li[data-key="s:' + item.id + '"]');
  const listen = card.locator('button:has-text("2' + NBSP + 's")');
  // The button holds for the length of the snippet (read in the click's own task).
  assert.equal(await listen.evaluate((b) => { b.click(); return b.disabled; }), true);
  await page.waitForFunction(() => S.cat.lastListen && S.cat.lastListen.via !== '');
  const heard = await page.evaluate(() => S.cat.lastListen);
  assert.deepEqual({ cut: heard.cut, decoded: heard.decoded, via: heard.via }, { cut: true, decoded: true, via: 'buffer' });
  assert.ok(heard.bytes <= 1048576 && heard.bytes > 1048576 - 64);

  // The cut itself: whole frames, and RIFF and data lengths that say so.
  const cuts = await page.evaluate(() => {
    const wav = (extra) => {
      const b = new Uint8Array(44 + 100 + extra);
      const v = new DataView(b.buffer);
      const tag = (at, s) => { for (let i = 0; i < 4; i++) b[at + i] = s.charCodeAt(i); };
      tag(0, 'RIFF'); v.setUint32(4, 4000036, true); tag(8, 'WAVE');
      tag(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 2, true);
      v.setUint32(24, 44100, true); v.setUint32(28, 44100 * 6, true); v.setUint16(32, 6, true); v.setUint16(34, 24, true);
      tag(36, 'data'); v.setUint32(40, 4000000, true);
      return b;
    };
    const read = (b) => b && [b.length, new DataView(b.buffer).getUint32(4, true), new DataView(b.buffer).getUint32(40, true)];
    return [read(cutWav(wav(0))), read(cutWav(wav(5))), read(cutWav(new TextEncoder().encode('not a wave file at all')))];
  });
  assert.deepEqual(cuts, [[140, 132, 96], [146, 138, 102], null]);

  // Inspector: GarageBand hints for 120 BPM.
  await card.locator('.pick').click();
  const daw = await page.textContent('#c-insp-daw');
  assert.match(daw, /2,00\u00a0s/);
  assert.match(daw, /375\u00a0ms/);
  assert.match(daw, /Piste Audio stéréo/);
  await assertClean(page);
});

test('catalog: an expired result is said in the page\'s language, by the hand-off and by the pre-listen', async () => {
  const port = kluva.port;
  await kluva.stop();
  kluva = await startKluva({ home, env, args: ['--port', String(port)] });
  await page.waitForFunction(() => S.watch.status !== null && !POLL.error);
  const card = page.locator('#c-cards li.card').filter({ hasText: 'Long take' });
  await card.locator('button:has-text("Ouvrir dans GarageBand")').click();
  // The server names the failure; the page says it in its own language.
  await toasted('Ce son a expiré\u00a0: prépare-le à nouveau.');
  await card.locator('button:has-text("2' + NBSP + 's")').click();
  await page.waitForFunction(() => document.getElementById('c-note').textContent === 'Ce son a expiré\u00a0: prépare-le à nouveau.');
  assert.equal(await page.evaluate(() => document.getElementById('c-note').classList.contains('bad')), true);
  await page.close();
});
