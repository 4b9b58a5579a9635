// Sound files for the Studio's browser tests, made with the real ffmpeg, and
// the helpers that hand them to the page as a drop or a pick.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, readFile, writeFile, chmod, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openPage } from './harness.mjs';

const run = promisify(execFile);

/**
 * Opens the Studio and waits for the demo groove (play enabled).
 * Conversions on a loaded machine take what they take: no wall-clock limit
 * here, the test runner's own timeout ends a test that hangs.
 */
export async function openStudio(browser, url, options) {
  const page = await openPage(browser, url, options);
  page.setDefaultTimeout(0);
  await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById('play'))).disabled);
  return page;
}

/** Waits until the Studio says the chosen sound is ready to prepare. */
export const waitReady = (page) => page.waitForFunction(() => (document.getElementById('status')?.textContent || '').startsWith('Prêt à préparer'));
/** Waits until a conversion's result actions show. */
export const waitResult = (page) => page.waitForFunction(() => !document.getElementById('actions')?.hidden);

/**
 * A click track: a 880 Hz ping every `period` seconds, stereo, 44.1 kHz.
 * @param {string} file  output path (the extension picks the codec)
 * @param {number} seconds
 * @param {number} period
 */
export async function clickTrack(file, seconds, period) {
  const expr = `0.8*sin(2*PI*880*t)*exp(-30*mod(t\\,${period}))`;
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
    '-i', `aevalsrc=${expr}:s=44100:d=${seconds}`, '-ac', '2', file]);
  return file;
}

/** A small Standard MIDI File: 120 BPM, four quarter notes. */
export function midiBytes() {
  const track = [0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20];
  for (const note of [60, 64, 67, 72]) {
    track.push(0x00, 0x90, note, 0x64, 0x83, 0x60, 0x80, note, 0x40);
  }
  track.push(0x00, 0xff, 0x2f, 0x00);
  const head = [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0];
  const len = track.length;
  return Buffer.from([...head, 0x4d, 0x54, 0x72, 0x6b, (len >>> 24) & 255, (len >>> 16) & 255, (len >>> 8) & 255, len & 255, ...track]);
}

/** A scratch folder for fixtures and recorder scripts. */
export async function scratch() {
  const dir = await mkdtemp(path.join(tmpdir(), 'kluva-studio-'));
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

/**
 * A shell script at `file`.
 * @param {string} file
 * @param {string} body
 */
export async function script(file, body) {
  await writeFile(file, '#!/bin/sh\n' + body + '\n');
  await chmod(file, 0o755);
  return file;
}

/**
 * @param {string} file
 * @param {string} [name]  the name the page sees (defaults to the file's)
 */
export async function fileArg(file, name) {
  return { name: name || path.basename(file), bytes: await readFile(file) };
}

/**
 * Drops files on the page as a user would: dragenter, then drop, on `target`.
 * Returns whether the deck lit up while dragging, whether the drop's default
 * was prevented, and whether the highlight went away.
 * @param {import('playwright-core').Page} page
 * @param {{name: string, bytes: Buffer}[]} files
 * @param {string} [target]  CSS selector of the element dropped on
 */
export function dropFiles(page, files, target) {
  const payload = files.map((f) => ({ name: f.name, b64: f.bytes.toString('base64') }));
  return page.evaluate(({ payload, target }) => {
    const dt = new DataTransfer();
    for (const f of payload) {
      const bin = atob(f.b64);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      dt.items.add(new File([bytes], f.name));
    }
    const el = (target && document.querySelector(target)) || document.body;
    const deck = /** @type {HTMLElement} */ (document.getElementById('deck'));
    el.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const lit = deck.classList.contains('drag');
    const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    el.dispatchEvent(drop);
    return { lit, prevented: drop.defaultPrevented, after: deck.classList.contains('drag') };
  }, { payload, target });
}

/** The status line's text with no-break spaces made plain. */
export async function statusText(page) {
  return plain(await page.textContent('#status'));
}

/** @param {string|null} s */
export function plain(s) {
  return String(s || '').replace(/[\u00a0\u202f]/g, ' ');
}
