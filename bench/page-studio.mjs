// Studio figures in headless Chromium against a real `kluva-cli ui`, run by hand:
//
//   KLUVA_CLI=build/kluva-cli node bench/page-studio.mjs
//
// 1. Navigation start → usable Studio (demo groove generated, play enabled):
//    median of 10 loads (the page's "kluva:studio-ready" mark), beside a
//    reference document of the same size without script, served
//    gzip-compressed from loopback and loaded alternately in the same run; the
//    frame's own start-up mark, DOMContentLoaded, the demo synthesis alone and
//    the longest main-thread task until Play works.
// 2. The demo playing for 10 s with the waveform and meter drawing: the
//    longest task (Long Tasks API) and the frame rate, beside the frame rate
//    of an empty page measured in the same run (the display's rate).
// 3. Preview of a 4-minute MP3 made by ffmpeg: time from selection to the 240
//    peaks ("kluva:peaks" mark) against the browser's own decodeAudioData of
//    the same bytes, alternated 5 times each; the ratio of the medians.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { startKluva, launchBrowser, openPage } from '../tests/web/harness.mjs';
import { scratch } from '../tests/web/studio-fixtures.mjs';
import { median, referenceServer, loadReference, watchLongTasks, longestBefore } from './page-reference.mjs';

const run = promisify(execFile);
const ms = (x) => x.toFixed(1) + ' ms';

const tmp = await scratch();
const kluva = await startKluva();
const browser = await launchBrowser();
let reference;
try {
  // 1. Start-up.
  reference = await referenceServer(Buffer.byteLength(await (await fetch(kluva.url)).text()));
  const references = [];
  const startLongest = [];
  const loads = [];
  const synth = [];
  const parsed = [];
  const booted = [];
  for (let i = 0; i < 10; i++) {
    const page = await openPage(browser, kluva.url, { waitReady: false, init: watchLongTasks });
    await page.waitForFunction(() => performance.getEntriesByName('kluva:studio-ready').length > 0, null, { timeout: 30000 });
    const marks = await page.evaluate(() => ({
      ready: performance.getEntriesByName('kluva:studio-ready')[0].startTime,
      usable: performance.getEntriesByName('kluva:usable')[0]?.startTime ?? NaN,
      dcl: /** @type {PerformanceNavigationTiming} */ (performance.getEntriesByType('navigation')[0]).domContentLoadedEventEnd,
    }));
    loads.push(marks.ready);
    startLongest.push(await longestBefore(page, marks.ready));
    booted.push(marks.usable);
    parsed.push(marks.dcl);
    synth.push(await page.evaluate(() => {
      const t0 = performance.now();
      makeDemo();
      return performance.now() - t0;
    }));
    await page.close();
    references.push(await loadReference(browser, reference.url));
  }
  console.log(`usable Studio: median ${ms(median(loads))} (min ${ms(Math.min(...loads))}, max ${ms(Math.max(...loads))}); reference document, same size, no JS ${ms(median(references))}`);
  console.log(`  ratio usable Studio / reference ${(median(loads) / median(references)).toFixed(2)} (target ≤ 2); longest task until Play works ${ms(median(startLongest))} median, ${ms(Math.max(...startLongest))} worst (0: none over 50 ms)`);
  console.log(`  beside it: the page's start-up done (frame boot) ${ms(median(booted))}, DOMContentLoaded ${ms(median(parsed))}; demo synthesis alone ${ms(median(synth))}`);

  // 2. Playing.
  const blank = await openPage(browser, 'about:blank', { waitReady: false });
  const rate = (seconds) => new Promise((done) => {
    let frames = 0;
    const t0 = performance.now();
    const step = (now) => {
      frames++;
      if (now - t0 < seconds * 1000) requestAnimationFrame(step);
      else done((frames / (now - t0)) * 1000);
    };
    requestAnimationFrame(step);
  });
  const display = await blank.evaluate(rate, 3);
  await blank.close();
  const page = await openPage(browser, kluva.url);
  await page.waitForFunction(() => !document.getElementById('play').disabled);
  await page.click('#play');
  await page.waitForFunction(() => S.studio.playing && playPosition() > 0.1);
  // Observed from here on: the audio context's creation on the first click is
  // the browser's start-up cost, not the drawing's.
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); })
      .observe({ type: 'longtask', buffered: false });
  });
  const playing = await page.evaluate(rate, 10);
  const longest = await page.evaluate(() => ({ n: window.__long.length, max: Math.max(0, ...window.__long), playing: S.studio.playing, level: S.studio.level }));
  await page.close();
  console.log(`demo playing 10 s: ${playing.toFixed(1)} fps vs display ${display.toFixed(1)} fps (${((playing / display) * 100).toFixed(1)} %; target ≥ 90 %)`);
  console.log(`  long tasks: ${longest.n}, longest ${ms(longest.max)} (target: none > 50 ms); still playing: ${longest.playing}, level ${longest.level.toFixed(2)}`);

  // 3. Preview of a 4-minute MP3.
  const mp3 = path.join(tmp.dir, 'Four minutes.mp3');
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'aevalsrc=0.3*sin(2*PI*110*t)*exp(-6*mod(t\\,0.5))+0.2*sin(2*PI*440*t+3*sin(2*PI*2*t))|0.3*sin(2*PI*165*t)*exp(-6*mod(t\\,0.25)):s=44100:d=240',
    '-b:a', '192k', mp3]);
  const bytes = (await readFile(mp3)).toString('base64');
  const p = await openPage(browser, kluva.url);
  await p.waitForFunction(() => !document.getElementById('play').disabled);
  await p.evaluate((b64) => {
    const bin = atob(b64);
    const u = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
    window.__mp3 = u;
  }, bytes);
  const decode = [];
  const peaks = [];
  for (let i = 0; i < 5; i++) {
    decode.push(await p.evaluate(async () => {
      const copy = window.__mp3.slice().buffer;
      const t0 = performance.now();
      await audioContext().decodeAudioData(copy);
      return performance.now() - t0;
    }));
    peaks.push(await p.evaluate(async () => {
      performance.clearMarks('kluva:peaks');
      const file = new File([window.__mp3], 'Four minutes.mp3');
      const t0 = performance.now();
      const inspected = select([file]);
      while (!performance.getEntriesByName('kluva:peaks').length) await new Promise((r) => setTimeout(r, 5));
      const took = performance.getEntriesByName('kluva:peaks')[0].startTime - t0;
      await inspected;
      return took;
    }));
  }
  await p.close();
  const ratio = median(peaks) / median(decode);
  console.log(`4-minute MP3: peaks ready ${ms(median(peaks))} vs decodeAudioData ${ms(median(decode))} → ${ratio.toFixed(2)}× (target ≤ 1.5×)`);
  console.log(`  runs: peaks [${peaks.map((x) => x.toFixed(0)).join(', ')}], decode [${decode.map((x) => x.toFixed(0)).join(', ')}]`);
} finally {
  await reference?.close();
  await browser.close();
  await kluva.stop();
  await tmp.remove();
}
