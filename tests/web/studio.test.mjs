// The Studio end to end: drop, preview, inspection, preparation, download,
// hand-off, MIDI, batch, the 64 MiB limit, the beat grid and the player, in
// a real browser against a real server and the real ffmpeg.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { startKluva, launchBrowser, assertClean, shot } from './harness.mjs';
import { clickTrack, scratch, script, fileArg, dropFiles, statusText, plain, openStudio, waitReady, waitResult } from './studio-fixtures.mjs';

let kluva;
let browser;
let tmp;
let wav;
let mp3;
let openLog;

before(async () => {
  tmp = await scratch();
  openLog = path.join(tmp.dir, 'open.log');
  const opener = await script(path.join(tmp.dir, 'open.sh'), `printf '%s\\n' "$*" >> '${openLog}'`);
  [wav, mp3] = await Promise.all([
    clickTrack(path.join(tmp.dir, 'Pulse 120.wav'), 3, 0.5),
    clickTrack(path.join(tmp.dir, 'Suno take.mp3'), 3, 0.5),
  ]);
  [kluva, browser] = await Promise.all([
    startKluva({ env: { KLUVA_OPEN: opener } }),
    launchBrowser(),
  ]);
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  await tmp?.remove();
});

/** Opens the Studio and waits for the demo groove (play enabled). */
const studio = (options) => openStudio(browser, kluva.url, options);


/** SHA-256 of what the page's download link serves. */
async function downloadDigest(page) {
  return page.evaluate(async () => {
    const a = /** @type {HTMLAnchorElement} */ (document.getElementById('dl'));
    const bytes = await (await fetch(a.href)).arrayBuffer();
    const digest = await crypto.subtle.digest('SHA-256', bytes);
    return { name: a.download, hex: Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('') };
  });
}

async function publishedDigest(name) {
  const bytes = await readFile(path.join(kluva.home, 'Music', 'Kluva', name));
  return createHash('sha256').update(bytes).digest('hex');
}

test('a dropped WAV and a picked MP3 are analysed, prepared, downloaded and handed to GarageBand', async () => {
  // A full history: the next result goes first and the oldest entry goes.
  const history = Array.from({ length: 60 }, (_, i) => ({ name: `old ${i}.wav`, fmt: 'WAV', bpm: 100, key: null, t: i }));
  const page = await studio({ storage: { 'kluva.history': JSON.stringify(history) } });
  await shot(page, 'studio-fr-before');
  // Drop: the deck lights while dragging, the browser's own handling is prevented.
  const drop = await dropFiles(page, [await fileArg(wav)]);
  assert.deepEqual(drop, { lit: true, prevented: true, after: false });
  await waitReady(page);
  assert.match(await statusText(page), /^Prêt à préparer\. \d+,\d BPM · .+\.$/);
  assert.equal(await page.textContent('#name'), 'Pulse 120.wav');
  assert.equal(await page.isEnabled('#convert'), true);
  await page.waitForFunction(() => S.studio.sound && S.studio.sound.peaks.length === 240);
  assert.equal(await page.getAttribute('#play', 'aria-label'), 'Écouter l’aperçu');
  const srcCard = plain(await page.textContent('#srcCard'));
  assert.match(srcCard, /Stéréo \(2 canaux\)/);
  assert.match(srcCard, /Qualité44,1 kHz/);
  assert.match(srcCard, /Durée3 s/);

  await page.click('#convert');
  await waitResult(page);
  const outCard = plain(await page.textContent('#outCard'));
  assert.match(outCard, /FormatWAV 24 bits/);
  assert.match(outCard, /MoteurFFmpeg|Moteurffmpeg/i);
  const status = await statusText(page);
  assert.match(status, /^C’est dans la boîte : Pulse 120.*\.wav est rangé dans ton dossier Kluva\.$/);
  assert.equal(await page.textContent('#nextPill').then(plain), 'Ensuite : ouvre-le dans GarageBand');
  assert.equal(await page.isVisible('#sendMidi'), false);
  const first = await downloadDigest(page);
  assert.equal(first.hex, await publishedDigest(first.name));
  await shot(page, 'studio-fr-after');

  // History, last sound and progress are kept in the browser's storage.
  const kept = await page.evaluate(() => ({
    history: JSON.parse(localStorage.getItem('kluva.history') || '[]'),
    last: JSON.parse(localStorage.getItem('kluva.last') || 'null'),
    conv: JSON.parse(localStorage.getItem('kluva.progress.v1') || '{}').conv,
  }));
  assert.equal(kept.history.length, 60);
  assert.equal(kept.history[0].name, first.name);
  assert.equal(kept.history[0].fmt, 'WAV · PCM 24-bit');
  assert.deepEqual([kept.history[1].name, kept.history[59].name], ['old 0.wav', 'old 58.wav']);
  assert.equal(kept.last.name, first.name);
  assert.equal(kept.conv, 1);

  // The download link is drawn as a button and answers like one.
  const heard = await page.evaluate(() => {
    const heardNow = [];
    const play = window.snd;
    window.snd = (n) => { heardNow.push(n); return true; };
    const dl = document.getElementById('dl');
    dl.addEventListener('click', (e) => e.preventDefault(), { once: true });
    dl.click();
    window.snd = play;
    return heardNow;
  });
  assert.deepEqual(heard, ['click']);

  // Hand-off: open and reveal reach the opener with the published file.
  await page.click('#openGB');
  await page.waitForFunction(() => (document.getElementById('status')?.textContent || '').startsWith('Ouverture demandée'));
  await page.click('#reveal');
  await page.waitForFunction(() => document.getElementById('status')?.textContent === 'Affiché dans le Finder.');
  const published = path.join(kluva.home, 'Music', 'Kluva', first.name);
  assert.deepEqual((await readFile(openLog, 'utf8')).trim().split('\n'), [`-a GarageBand ${published}`, `-R ${published}`]);

  // The MIDI send refuses an audio result.
  await page.evaluate(() => sendSelectedMidi());
  assert.equal(await statusText(page), 'Prépare d’abord un fichier MIDI dans le Studio.');

  // An MP3 through the file picker, prepared the same way.
  await page.setInputFiles('#file', mp3);
  await waitReady(page);
  await page.click('#convert');
  await waitResult(page);
  assert.match(plain(await page.textContent('#outCard')), /FormatWAV 24 bits/);
  assert.match(plain(await page.textContent('#srcCard')), /Formatmp3|FormatMP3/i);
  const second = await downloadDigest(page);
  assert.match(second.name, /^Suno take.*\.wav$/);
  assert.equal(second.hex, await publishedDigest(second.name));
  assert.equal(await page.evaluate(() => S.studio.results.length), 2);
  // The telemetry of an audio result is kept with the loaded sound.
  await page.waitForFunction(() => S.studio.sound && S.studio.sound.telemetry && S.studio.sound.telemetry.length % 4 === 0);
  await assertClean(page);
  await page.close();
});

test('the Studio in English before and after a preparation', async () => {
  const page = await studio({ storage: { 'kluva.lang': '"en"' } });
  await page.waitForFunction(() => S.lang === 'en');
  assert.equal(await page.textContent('#name'), 'Demo groove · A minor · 120 BPM');
  await shot(page, 'studio-en-before');
  await page.setInputFiles('#file', wav);
  await page.waitForFunction(() => (document.getElementById('status')?.textContent || '').startsWith('Ready to prepare'));
  assert.match(await statusText(page), /^Ready to prepare\. \d+\.\d BPM · .+\.$/);
  await page.click('#convert');
  await waitResult(page);
  // The first test prepared this very file the same way: it is shown again, not copied.
  assert.match(await statusText(page), /^Already prepared: Pulse 120\.wav is in your Kluva folder\. “Prepare again” makes a copy\.$/);
  assert.equal(await page.textContent('#again'), 'Prepare again');
  await page.click('#again');
  await page.waitForFunction(() => (document.getElementById('status')?.textContent || '').startsWith('In the can'));
  assert.match(await statusText(page), /^In the can: Pulse 120.*\.wav is filed in your Kluva folder\.$/);
  assert.match(plain(await page.textContent('#outCard')), /Sample rate44\.1 kHz/);
  await shot(page, 'studio-en-after');
  await assertClean(page);
  await page.close();
});
