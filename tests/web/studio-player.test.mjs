// The Studio's page-side rules: the 64 MiB limit, the beat grid with its
// snapping, and the player going on through a language change; in a real
// browser against a real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startKluva, launchBrowser, assertClean } from './harness.mjs';
import { clickTrack, scratch, statusText, plain, openStudio, waitReady } from './studio-fixtures.mjs';

let kluva;
let browser;
let tmp;
let wav;

before(async () => {
  tmp = await scratch();
  wav = await clickTrack(path.join(tmp.dir, 'Pulse 120.wav'), 3, 0.5);
  [kluva, browser] = await Promise.all([startKluva(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  await tmp?.remove();
});

/** Opens the Studio and waits for the demo groove (play enabled). */
const studio = (options) => openStudio(browser, kluva.url, options);


test('a file over 64 MiB is refused in the page; exactly 64 MiB is sent', async () => {
  const page = await studio();
  const result = await page.evaluate(() => {
    // A drop is handled in its own event: an inspection it started would
    // have called fetch before dispatchEvent returns.
    let inspections = 0;
    const real = window.fetch;
    window.fetch = (url, init) => {
      if (String(url).endsWith('/inspect')) inspections += 1;
      return real(url, init);
    };
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(64 * 1024 * 1024 + 1)], 'Trop gros.wav'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.fetch = real;
    return {
      status: document.getElementById('status')?.textContent,
      hint: document.getElementById('deckHint')?.textContent,
      name: document.getElementById('name')?.textContent,
      convert: /** @type {HTMLButtonElement} */ (document.getElementById('convert')).disabled,
      toast: document.getElementById('toasts')?.textContent,
      inspections,
    };
  });
  // Said once, where it can go: the deck names the refusal, no toast repeats it.
  assert.equal(plain(result.status), 'Ce son dépasse les 64 Mio du Studio : glisse-le dans ton dossier surveillé, qui prend les fichiers plus lourds.');
  assert.equal(plain(result.hint), 'Trop lourd pour le Studio');
  assert.equal(result.name, 'Trop gros.wav');
  assert.equal(result.convert, true);
  assert.doesNotMatch(plain(result.toast), /64/);
  assert.equal(result.inspections, 0, 'nothing was sent');

  // The limit itself is allowed: the page hands exactly 64 MiB to fetch (answered
  // here in the page, so the test does not ship 64 MiB through the browser's wire;
  // a MIDI name spares the browser a preview decode of 64 MiB of zeros).
  const sent = await page.evaluate(async () => {
    const real = window.fetch;
    /** @type {any[]} */
    const seen = [];
    window.fetch = async (url, init) => {
      if (String(url).endsWith('/inspect')) {
        seen.push([/** @type {any} */ (init).body.size, /** @type {any} */ (init).headers['X-Filename']]);
        return new Response('{"error":"Refusé pour le test"}', { status: 400, headers: { 'Content-Type': 'application/json' } });
      }
      return real(url, init);
    };
    try {
      await select([new File([new Uint8Array(64 * 1024 * 1024)], 'Juste 64.mid')]);
    } finally {
      window.fetch = real;
    }
    return seen;
  });
  assert.deepEqual(sent, [[64 * 1024 * 1024, 'Juste%2064.mid']]);
  assert.equal(await statusText(page), 'Refusé pour le test');
  await assertClean(page);
  await page.close();
});

/** An inspection answer as the server writes it, with the given analysis. */
function inspection(bpm, confidence, offset) {
  return JSON.stringify({
    format: 'WAV', sample_rate: 44100, channels: 2, duration_seconds: 3, peak: 0.8,
    analysis: { bpm, bpm_confidence: confidence, key: 'C major', key_confidence: 0.7, beat_offset_seconds: offset, first_downbeat_seconds: null, tempo_changes: [] },
  });
}

test('the beat grid needs a confidence of 0.65; snapping keeps inside the sound; Alt seeks freely', async () => {
  const page = await studio();
  let answer = inspection(119.94, 0.64, 0.1);
  await page.route('**/inspect', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: answer }));
  await page.setInputFiles('#file', wav);
  await waitReady(page);
  await page.waitForFunction(() => !!S.studio.sound);
  const ribbon = plain(await page.textContent('#ribbon'));
  assert.match(ribbon, /119,9 BPM/);
  assert.match(ribbon, /Do majeur/);
  assert.equal(await page.$('#ribbon .grid'), null);
  const box = await page.locator('#wave').boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + 20);
  assert.match(await page.textContent('#waveTip'), /^0:00\.\d$/);
  assert.match(plain(await page.textContent('#outCard')), /Import libre \(sans tempo fixe\)/);

  answer = inspection(100, 0.65, 0.2);
  await page.setInputFiles('#file', wav);
  await waitReady(page);
  await page.waitForFunction(() => !!S.studio.sound);
  assert.equal(plain(await page.textContent('#ribbon .grid')), '4/4 · 65 %');
  assert.match(plain(await page.textContent('#outCard')), /Caler le projet sur 100 BPM/);
  const geo = await page.evaluate(() => stWaveGeometry());
  // Past the last beat (0.2 + 4 × 0.6 = 2.6 s in a 3 s sound): the last beat inside.
  await page.mouse.click(box.x + geo.x0 + geo.n * 6 - 1, box.y + 20);
  assert.equal(await page.evaluate(() => Math.round(PLAYER.paused * 1000)), 2600);
  await page.mouse.move(box.x + geo.x0 + geo.n * 6 - 1, box.y + 22);
  assert.equal(plain(await page.textContent('#waveTip')), '0:02.6 · Mesure 2');
  // Alt: no snapping, the bar is still shown.
  await page.keyboard.down('Alt');
  await page.mouse.click(box.x + geo.x0 + geo.n * 6 * 0.5, box.y + 20);
  await page.keyboard.up('Alt');
  const free = await page.evaluate(() => PLAYER.paused);
  assert.ok(Math.abs(free - 1.5) < 0.05, `free seek at ${free}`);
  assert.ok(Math.abs(((free - 0.2) / 0.6) % 1) > 0.05, 'not on a beat');
  await assertClean(page);
  await page.close();
});

test('switching language while the demo plays keeps it playing', async () => {
  const page = await studio();
  await page.click('#play');
  await page.waitForFunction(() => S.studio.playing && playPosition() > 0.2);
  const source = await page.evaluateHandle(() => PLAYER.src);
  await page.click('#settings');
  await page.click('#pop-langs [data-lang="en"]');
  await page.waitForFunction(() => S.lang === 'en');
  assert.equal(await page.evaluate((src) => S.studio.playing && PLAYER.src === src, source), true);
  assert.equal(await page.getAttribute('#play', 'aria-label'), 'Pause');
  assert.equal(await page.textContent('#name'), 'Demo groove · A minor · 120 BPM');
  const before = await page.evaluate(() => playPosition());
  await page.waitForFunction((p) => playPosition() !== p, before);
  await page.keyboard.press('Escape');
  await page.click('#play');
  assert.equal(await page.evaluate(() => S.studio.playing), false);
  assert.equal(await page.getAttribute('#play', 'aria-label'), 'Play the demo groove');
  await assertClean(page);
  await page.close();
});

test('peaks sample every (slice ÷ 64)-th sample of both channels; telemetry is kept only when well formed', async () => {
  const page = await studio();
  // 240 slices of 640 samples: every 10th sample is looked at.
  const peaks = await page.evaluate(() => {
    const left = new Float32Array(240 * 640);
    const right = new Float32Array(240 * 640);
    left[0] = -1;              // slice 0, sampled
    left[640 + 10] = 0.5;      // slice 1, sampled
    left[2 * 640 + 5] = 0.9;   // slice 2, between two samples looked at: unseen
    right[3 * 640 + 20] = 0.25; // slice 3, the second channel
    return Array.from(peaksOf([left, right]).slice(0, 5), (v) => Math.round(v * 1e4) / 1e4);
  });
  const curve = (v) => Math.round(Math.pow(v, 0.8) * 1e4) / 1e4;
  assert.deepEqual(peaks, [1, curve(0.5), 0, curve(0.25), 0]);

  // Frames are four floats; fewer than two frames, or a partial frame, is dropped.
  const kept = [];
  for (const bytes of [0, 16, 31, 40, 32, 48]) {
    await page.route('**/audio/telemetry/7', (route) => route.fulfill({ status: 200, contentType: 'application/octet-stream', body: Buffer.alloc(bytes) }));
    kept.push(await page.evaluate(async () => {
      const sound = S.studio.sound;
      sound.telemetry = null;
      await stFetchTelemetry(7, sound);
      return sound.telemetry ? sound.telemetry.length : null;
    }));
    await page.unroute('**/audio/telemetry/7');
  }
  assert.deepEqual(kept, [null, null, null, null, 8, 12]);
  await assertClean(page);
  await page.close();
});
