// The Studio with MIDI and with several files at once: a .MID file prepared and
// sent to the virtual source, and a batch whose first file is refused; in a
// real browser against a real server and the real ffmpeg.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { startKluva, launchBrowser, assertClean } from './harness.mjs';
import { clickTrack, midiBytes, scratch, fileArg, dropFiles, plain, openStudio, waitResult } from './studio-fixtures.mjs';

// A refused upload is a 400 answer, which the browser reports on its console.
const HTTP_400 = [/Failed to load resource: the server responded with a status of 400/];

let kluva;
let browser;
let tmp;
let wav;
let mp3;
let midiLog;

before(async () => {
  tmp = await scratch();
  midiLog = path.join(tmp.dir, 'midi.log');
  [wav, mp3] = await Promise.all([
    clickTrack(path.join(tmp.dir, 'Pulse 120.wav'), 3, 0.5),
    clickTrack(path.join(tmp.dir, 'Suno take.mp3'), 3, 0.5),
  ]);
  [kluva, browser] = await Promise.all([startKluva({ env: { KLUVA_MIDI_LOG: midiLog } }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  await tmp?.remove();
});

/** Opens the Studio and waits for the demo groove (play enabled). */
const studio = (options) => openStudio(browser, kluva.url, options);


test('a .MID file gets no preview, fixed quality, and prepares to MIDI with the send button', async () => {
  const page = await studio();
  await dropFiles(page, [{ name: 'GROOVE.MID', bytes: midiBytes() }]);
  await page.waitForFunction(() => (document.getElementById('status')?.textContent || '') === 'Prêt à préparer. MIDI.');
  assert.equal(await page.isDisabled('#play'), true);
  assert.equal(await page.getAttribute('#play', 'aria-label'), 'Aperçu indisponible');
  assert.equal(plain(await page.textContent('#deckHint')), 'Pas d’aperçu audio pour le MIDI. Prépare-le, puis envoie-le vers GarageBand.');
  assert.equal(await page.isDisabled('#rate'), true);
  assert.equal(await page.isDisabled('#norm'), true);
  assert.equal(await page.evaluate(() => S.studio.sound), null);
  await page.click('#convert');
  await waitResult(page);
  assert.match(plain(await page.textContent('#outCard')), /FormatMIDI/);
  assert.equal(await page.isVisible('#sendMidi'), true);
  assert.equal(plain(await page.textContent('#nextPill')), 'Ensuite : envoie-le vers GarageBand');
  assert.equal(await page.textContent('#sig li:nth-child(3) .st-step-v'), 'MIDI · 480 PPQ');
  // A MIDI result has a tempo and a key of its own: the strip shows them.
  assert.match(await page.textContent('#sig li:nth-child(2) .st-step-v'), /^\d+(,\d)?\u00a0BPM · \S.*$/);
  await page.click('#sendMidi');
  await page.waitForFunction(async () => (await (await fetch('/midi/status')).json()).started === true, null, { polling: 100 });
  // The notes reach the virtual source (logged by the server's MIDI seam).
  let logged = '';
  while (!logged) {
    logged = await readFile(midiLog, 'utf8').catch(() => '');
    if (!logged) await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(logged, /90 ?3c/i, 'the first note-on was sent');
  await assertClean(page);
  await page.close();
});

test('a batch prepares every file it can and reports the refusal of the first', async () => {
  const page = await studio({ expectConsole: HTTP_400 });
  await page.click('#nav-catalog');
  await dropFiles(page, [
    { name: 'Cassé.wav', bytes: Buffer.from('this is not a sound at all, only text'.repeat(40)) },
    await fileArg(wav),
    await fileArg(mp3),
  ]);
  assert.equal(await page.evaluate(() => S.view), 'studio');
  assert.equal(plain(await page.textContent('#batchSum')), '3 fichiers à préparer');
  await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById('convert'))).disabled);
  // The first file was refused by the server; preparing still starts the batch.
  assert.notEqual(await page.evaluate(() => S.studio.error), '');
  const headers = [];
  page.on('request', (r) => { if (r.url().endsWith('/convert')) headers.push(r.headers()['x-batch-size']); });
  await page.click('#convert');
  // A new drop while the batch runs is refused.
  const busy = await page.evaluate(() => {
    select([new File([new Uint8Array(8)], 'En plus.wav')]);
    return document.getElementById('status')?.textContent;
  });
  assert.equal(busy, 'Préparation en cours. Attends la fin du traitement avant un autre dépôt.');
  assert.equal(await page.isDisabled('#drop'), true);
  await page.waitForFunction(() => (document.getElementById('batchSum')?.textContent || '').includes('préparés'));
  assert.equal(plain(await page.textContent('#batchSum')), '2 sur 3 préparés');
  const rows = await page.$$eval('#batchRows li', (lis) => lis.map((li) => ({ text: li.textContent, link: li.querySelector('a')?.getAttribute('download') || '' })));
  assert.match(rows[0].text, /^Cassé\.wav · .+/);
  assert.equal(rows[0].link, '');
  assert.match(rows[1].link, /^Pulse 120.*\.wav$/);
  assert.match(rows[2].link, /^Suno take.*\.wav$/);
  assert.deepEqual(headers, ['3', '3']);
  assert.equal(await page.isEnabled('#drop'), true);
  await assertClean(page);
  await page.close();
});
