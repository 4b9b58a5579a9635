// The MIDI view against real servers whose virtual source is the message log
// (KLUVA_MIDI_LOG): sending a result prepared in the Studio, a playback that
// fails before starting, the pads, their keys and their tuning.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile, readFile, rm } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startKluva, launchBrowser, openPage, assertClean, shot } from './harness.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let dir;
let browser;
let good;   // server whose MIDI goes to a log file
let bad;    // server whose log cannot be opened
let midiFile;
const log = () => path.join(dir, 'midi.log');

const NOTES = [60, 64, 67, 72, 67, 64, 60, 64];

/** Variable-length quantity of a Standard MIDI File. */
function vlq(n) {
  const out = [n & 0x7f];
  while ((n >>= 7)) out.unshift((n & 0x7f) | 0x80);
  return out;
}

/** A format-0 file at 480 PPQ: eight quarter notes at 120 BPM (4 s). */
function smf() {
  const ev = [0, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20];
  for (const note of NOTES) ev.push(...vlq(0), 0x90, note, 100, ...vlq(480), 0x80, note, 0);
  ev.push(0, 0xff, 0x2f, 0);
  const head = [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0];
  const len = ev.length;
  const track = [0x4d, 0x54, 0x72, 0x6b, (len >>> 24) & 255, (len >>> 16) & 255, (len >>> 8) & 255, len & 255];
  return Buffer.from([...head, ...track, ...ev]);
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), 'kluva-midi-'));
  midiFile = path.join(dir, 'Arpeggio.mid');
  await writeFile(midiFile, smf());
  [good, bad] = await Promise.all([
    startKluva({ env: { KLUVA_MIDI_LOG: log() } }),
    startKluva({ env: { KLUVA_MIDI_LOG: path.join(dir, 'missing', 'midi.log') } }),
  ]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await good?.stop();
  await bad?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

/** Prepares the MIDI file through the Studio's own controls. */
async function convertMidi(page) {
  await page.setInputFiles('#file', midiFile);
  await page.waitForFunction(() => !document.getElementById('convert').disabled);
  await page.click('#convert');
  await page.waitForFunction(() => S.studio.results.length > 0 && S.studio.results[0].midi);
}

/** Records every text the MIDI message line shows from now on, and every toast. */
async function recordLine(page) {
  await page.evaluate(() => {
    window.toastLog = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains('toast')) window.toastLog.push(n.textContent);
      }
    }).observe(document.getElementById('toasts'), { childList: true });
    const line = document.getElementById('m-msg');
    window.seen = [line.textContent];
    new MutationObserver(() => window.seen.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
  });
}

test('a MIDI result prepared in the Studio plays through the server into the log', async () => {
  const page = await openPage(browser, good.url);
  await convertMidi(page);
  await page.click('#nav-midi');
  assert.equal(await page.textContent('#m-target'), 'Arpeggio.mid');
  assert.equal(await page.textContent('#m-state'), 'Prêt');
  const sends = await page.evaluate(() => S.progress.midi);
  await recordLine(page);
  await page.click('#m-send');
  // While it plays: the state, the stop button shown and the send button held, all at once.
  await page.waitForFunction(() => document.getElementById('m-state').textContent === 'En lecture'
    && !document.getElementById('m-stop').hidden && document.getElementById('m-send').disabled);
  assert.equal(await page.evaluate(() => window.seen.includes('Démarrage en cours')), true);
  assert.equal(await page.textContent('#m-msg'), '');
  await page.waitForFunction(() => window.toastLog.some((t) => t.startsWith('Lecture MIDI démarrée')));
  assert.equal(await page.evaluate(() => S.progress.midi), sends + 1);
  assert.equal(await page.textContent('#m-sends'), String(sends + 1));
  // The playback ends on its own; the log then holds every note of the file.
  await page.waitForFunction(() => document.getElementById('m-state').textContent === 'Prêt');
  const lines = (await readFile(log(), 'utf8')).trim().split('\n');
  const ons = lines.map((l) => l.split(' ').slice(1).join(' ')).filter((b) => b.startsWith('90 '));
  assert.deepEqual(ons, NOTES.map((n) => '90 ' + n.toString(16) + ' 64'));
  await assertClean(page);
  await page.close();
});

test('a playback that fails before starting replaces "Démarrage en cours" with the server\'s error', async () => {
  const page = await openPage(browser, bad.url, { expectConsole: [/status of 400/] });
  await convertMidi(page);
  await page.click('#nav-midi');
  await recordLine(page);
  await page.click('#m-send');
  await page.waitForFunction(() => document.getElementById('m-msg').textContent.startsWith('Impossible de démarrer CoreMIDI.'));
  const seen = await page.evaluate(() => window.seen);
  assert.ok(seen.indexOf('Démarrage en cours') >= 0 && seen.indexOf('Démarrage en cours') < seen.length - 1, seen.join(' | '));
  assert.equal(await page.textContent('#m-state'), await page.textContent('#m-msg'));
  assert.equal(await page.isDisabled('#m-send'), false);
  await page.waitForFunction(() => window.toastLog.some((t) => t.startsWith('Échec')));
  await assertClean(page);
  await page.close();
});

test('pad keys: "1" plays the first pad, "−" and "=" shift the octave, Alt+1 opens the Studio', async () => {
  const page = await openPage(browser, good.url + '#midi');
  // The demo's analysis (A minor) tunes the bank.
  assert.equal(await page.textContent('#m-reg'), 'A3 – E5 · Ch 1');
  await page.keyboard.press('Digit1');
  assert.equal(await page.evaluate(() => S.view), 'midi');
  assert.equal(await page.textContent('#m-chord'), 'B4');
  assert.match(await page.textContent('#m-meta'), /^MIDI 71 — Vél\. 100 · Oct\. 0$/);
  assert.deepEqual(await page.evaluate(() => [S.midi.hits, S.midi.lastHit !== null]), [1, true]);

  await page.keyboard.press('Minus');
  assert.equal(await page.textContent('#m-oct'), '−1');
  assert.equal(await page.textContent('#m-reg'), 'A2 – E4 · Ch 1');
  await page.keyboard.press('Equal');
  await page.keyboard.press('Equal');
  assert.equal(await page.textContent('#m-oct'), '+1');
  assert.equal(await page.textContent('#m-reg'), 'A4 – E6 · Ch 1');
  await page.keyboard.press('Digit1');
  assert.equal(await page.textContent('#m-chord'), 'B5');

  await page.keyboard.press('Alt+Digit1');
  assert.equal(await page.evaluate(() => S.view), 'studio');
  assert.equal(await page.isVisible('#v-studio'), true);
  await assertClean(page);
  await page.close();
});

test('the bank follows the key: D minor, keys written in five languages', async () => {
  const page = await openPage(browser, good.url + '#midi');
  await page.evaluate(() => {
    S.studio.analysis = { ...S.studio.analysis, key: 'D minor' };
    show('midi');
  });
  const chords = await page.locator('.pad.chord .pad-name').allTextContents();
  assert.deepEqual(chords, ['Dm7', 'Bbmaj7', 'F', 'C']);
  const notes = await page.locator('.pad:not(.chord) .pad-name').allTextContents();
  assert.deepEqual(notes, ['E5', 'F5', 'G5', 'A5', 'A4', 'Bb4', 'C5', 'D5', 'D4', 'E4', 'F4', 'G4']);
  assert.equal(await page.textContent('#m-auto'), 'Auto · Ré mineur');
  assert.equal(await page.textContent('#m-reg'), 'D4 – A5 · Ch 1');
  await page.click('#m-amin');
  assert.deepEqual(await page.locator('.pad.chord .pad-name').allTextContents(), ['Am7', 'Fmaj7', 'C', 'G']);

  const parsed = await page.evaluate(() => [
    'Eb minor', 'F# major', 'Am', 'ré mineur', 'Mib majeur', 'sol menor', 'Do mayor', 'h-Moll', 'B-Dur', 'Bb minor',
    'C# 短調', 'A 長調', 'nothing',
  ].map((k) => { const p = parseKey(k); return p && [p.pc, p.minor, p.acc]; }));
  assert.deepEqual(parsed, [
    [3, true, 'flat'], [6, false, 'sharp'], [9, true, ''], [2, true, ''], [3, false, 'flat'], [7, true, ''],
    [0, false, ''], [11, true, ''], [11, false, ''], [10, true, 'flat'], [1, true, 'sharp'], [9, false, ''], null,
  ]);
  // Major keys: chords I, V, vi, IV with the low-note rule; G major spells with sharps.
  const g = await page.evaluate(() => buildBank('G major').pads.slice(12).map((p) => [p.name, p.notes]));
  assert.deepEqual(g, [['G', [43, 50, 55, 59]], ['D', [50, 50, 54, 57]], ['Em', [52, 55, 59, 64]], ['C', [48, 55, 60, 64]]]);
  assert.equal(await page.evaluate(() => buildBank('F major').pads.map((p) => p.name).join(' ')).then((s) => s.includes('Bb')), true);
  await assertClean(page);
  await page.close();
});

test('the three views in French and German: nothing spills, no serious accessibility violation', async () => {
  for (const lang of ['fr', 'de']) {
    const page = await openPage(browser, good.url, { storage: { 'kluva.lang': JSON.stringify(lang) } });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await page.addScriptTag({ content: AXE });
    for (const view of ['watch', 'catalog', 'midi']) {
      await page.evaluate((v) => show(v), view);
      if (view === 'midi') await page.keyboard.press('KeyZ');
      const problems = await page.evaluate(async (v) => {
        const out = [];
        if (document.documentElement.scrollWidth > innerWidth) out.push('page scrolls sideways');
        // Text that is cut without an ellipsis meant for it.
        for (const el of document.querySelectorAll('#v-' + v + ' *')) {
          if (el.closest('.ellip, .sr-only') || el instanceof HTMLCanvasElement || el instanceof HTMLInputElement || el instanceof HTMLSelectElement) continue;
          if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible') out.push('cut: ' + el.className);
          const r = el.getBoundingClientRect();
          const box = el.closest('.panel, .c-stats > div');
          if (box && box !== el && r.width > 0) {
            const b = box.getBoundingClientRect();
            if (r.right > b.right + 1 || r.left < b.left - 1) out.push('spills: ' + (el.id || el.className || el.tagName));
          }
        }
        const audit = await axe.run('#v-' + v, { resultTypes: ['violations'] });
        for (const x of audit.violations) {
          if (x.impact === 'serious' || x.impact === 'critical') out.push(x.id + ': ' + x.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | '));
        }
        return out;
      }, view);
      assert.deepEqual(problems, [], lang + ' ' + view);
      await shot(page, `views-${view}-${lang}`);
    }
    await assertClean(page);
    await page.close();
  }
});
