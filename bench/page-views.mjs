// Page benchmark for the watched-folder / MIDI views, run by hand:
//
//   KLUVA_CLI=build-release/kluva-cli node bench/page-views.mjs [seconds]
//
// (after `npm ci` in tests/web). It measures, in Debian's headless chromium
// against a real `kluva-cli ui`:
//
// 1. Pad latency: from a key-down event in the MIDI view to the start of the
//    pad's sound (the oscillators' scheduled start on the audio context's
//    clock, mapped to the page clock, plus the context's output latency).
//    Side by side, in the same browser, a bare page that starts one
//    oscillator from its key-down handler gives the floor the browser itself
//    sets; the ratio shows what the pad code adds.
// 2. The status loop's cost while idle: the page's scripting time (CDP
//    Performance metrics) over `seconds` (default 60) on the watch view with
//    the animated background frozen, as a share of one core, beside the same
//    measurement of a blank page.
import { startKluva, launchBrowser, openPage } from '../tests/web/harness.mjs';

const SECONDS = Number(process.argv[2] || 60);
const HITS = 60;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];

/** Presses a key HITS times and collects the page's latency figure after each. */
async function hits(page, read) {
  const out = [];
  for (let i = 0; i < HITS; i++) {
    await page.keyboard.press('KeyA');
    out.push(await page.evaluate(read));
    await page.waitForTimeout(30);
  }
  return out;
}

const BARE = `<!doctype html><title>bare</title><script>
let ctx = null; window.last = null;
addEventListener('keydown', (e) => {
  ctx = ctx || new AudioContext();
  const t0 = ctx.currentTime;
  const o = ctx.createOscillator(); const g = ctx.createGain(); g.gain.value = 0.1;
  o.connect(g); g.connect(ctx.destination); o.start(t0); o.stop(t0 + 0.2);
  const startAt = performance.now() + (t0 - ctx.currentTime) * 1000;
  window.last = [startAt - e.timeStamp, 1000 * (ctx.outputLatency || ctx.baseLatency || 0)];
});
</script>`;

async function scripting(page, seconds) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const a = await read();
  await page.waitForTimeout(seconds * 1000);
  const b = await read();
  return {
    script: (b.ScriptDuration - a.ScriptDuration) / seconds,
    task: (b.TaskDuration - a.TaskDuration) / seconds,
  };
}

const kluva = await startKluva();
const browser = await launchBrowser();
try {
  const storage = { 'kluva.bgFreeze': 'true', 'kluva.uiSound': 'false' };
  const page = await openPage(browser, kluva.url + '#midi', { storage });
  await page.keyboard.press('KeyA');   // the first gesture starts the audio context
  await page.waitForTimeout(300);
  const pad = await hits(page, () => {
    const h = S.midi.lastHit;
    return h ? [h.startAt - h.keyAt, h.outputLatency] : [NaN, NaN];
  });

  const bare = await browser.newPage();
  await bare.setContent(BARE);
  await bare.keyboard.press('KeyA');
  await bare.waitForTimeout(300);
  const floor = await hits(bare, () => window.last);
  await bare.close();

  const row = (name, xs) => {
    const sched = xs.map((x) => x[0]);
    const total = xs.map((x) => x[0] + x[1]);
    console.log(`  ${name}  to scheduled start: median ${median(sched).toFixed(2)} p90 ${pct(sched, 0.9).toFixed(2)}`
      + ` | output latency ${median(xs.map((x) => x[1])).toFixed(1)} | total median ${median(total).toFixed(2)}`);
    return median(total);
  };
  console.log(`pad latency, key-down to sound (ms), ${HITS} hits:`);
  const mine = row('kluva pads', pad);
  const base = row('bare page ', floor);
  console.log(`  ratio kluva/bare (total) ${(mine / base).toFixed(2)}   target: median < 20 ms -> ${mine < 20 ? 'met' : 'MISSED'}`);

  await page.evaluate(() => show('watch'));
  const rounds = await page.evaluate(() => POLL.applied);
  const idle = await scripting(page, SECONDS);
  const done = (await page.evaluate(() => POLL.applied)) - rounds;
  const blank = await browser.newPage();
  await blank.setContent('<!doctype html><title>blank</title>');
  const none = await scripting(blank, SECONDS);
  await blank.close();
  console.log(`idle page over ${SECONDS} s (${done} status rounds), share of one core:`);
  console.log(`  kluva watch view  scripting ${(100 * idle.script).toFixed(3)} %  all tasks ${(100 * idle.task).toFixed(3)} %`);
  console.log(`  blank page        scripting ${(100 * none.script).toFixed(3)} %  all tasks ${(100 * none.task).toFixed(3)} %`);
  console.log(`  target: scripting < 1 % -> ${idle.script < 0.01 ? 'met' : 'MISSED'}`);
  await page.close();
} finally {
  await browser.close();
  await kluva.stop();
}
