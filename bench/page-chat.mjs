// Main-thread cost of the animated background while the demo groove plays,
// and the time the assistant's command interpreter takes per rule.
//
// Run by hand from the repository (the browser comes from tests/web):
//   (cd tests/web && npm ci)      # once
//   KLUVA_CLI=build/kluva-cli node bench/page-chat.mjs [seconds]
//
// Targets: with the background held at quality P1 and the demo playing, the
// page's main-thread time per frame has a 95th percentile of at most 2 ms and
// no task runs longer than 50 ms over 10 s; each interpreter case takes less
// than 1 ms. The background is measured twice: with WebGL (the test browser's
// processor-drawn WebGL presented as a graphics chip, as on a Mac) and with
// the plain 2D scene that such a browser really gets.
import { chromium } from '../tests/web/node_modules/playwright-core/index.mjs';
import { startKluva, CHROMIUM, CHROMIUM_ARGS } from '../tests/web/harness.mjs';

const seconds = Number(process.argv[2] || 10);

function asHardwareGl() {
  for (const C of [WebGLRenderingContext, WebGL2RenderingContext]) {
    const get = C.prototype.getParameter;
    C.prototype.getParameter = function (p) {
      return p === 0x9246 || p === 0x1f01 ? 'Bench GPU' : get.call(this, p);
    };
  }
}

// Times every animation-frame callback of the page, summed per frame.
function timeFrames() {
  const raf = window.requestAnimationFrame.bind(window);
  const perFrame = new Map();
  window.__frames = perFrame;
  window.requestAnimationFrame = (cb) => raf((ts) => {
    const t0 = performance.now();
    try {
      cb(ts);
    } finally {
      perFrame.set(ts, (perFrame.get(ts) || 0) + performance.now() - t0);
    }
  });
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
}

const p95 = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * 0.95))] : 0;
};

async function measureBackground(browser, url, gl, frozen) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  if (gl) await context.addInitScript(asHardwareGl);
  await context.addInitScript((f) => localStorage.setItem('kluva.bgFreeze', f ? 'true' : 'false'), !!frozen);
  await context.addInitScript(timeFrames);
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => S.bootDone && S.studio.sound);
  await page.evaluate(() => {
    // Hold the quality level at P1 for the whole run.
    window.bgSetLevel = () => {};
    S.bg.q = 1;
    bgResize();
  });
  await page.click('#play');
  await page.waitForFunction(() => S.studio.playing);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => { window.__frames.clear(); window.__long.length = 0; window.__bg0 = S.bg.frames; });
  const m0 = await metric();
  await page.waitForTimeout(seconds * 1000);
  const m1 = await metric();
  const r = await page.evaluate(() => ({
    frames: [...window.__frames.values()], long: [...window.__long], drawn: S.bg.frames - window.__bg0,
    mode: S.bg.mode, q: S.bg.q, playing: S.studio.playing, bgCpu95: S.bg.cpu95,
  }));
  await context.close();
  const task = (m1.TaskDuration - m0.TaskDuration) * 1000;
  return {
    mode: frozen ? 'frozen (baseline)' : r.mode,
    quality: 'P' + r.q,
    playing: r.playing,
    frames: r.frames.length,
    rafP95: p95(r.frames),
    taskPerFrame: task / Math.max(1, r.frames.length),
    bgDrawP95: r.bgCpu95,
    longTasks: r.long.length,
    longest: r.long.length ? Math.max(...r.long) : 0,
  };
}

const RULE_CASES = [
  'ne lance pas la lecture', 'quel est le tempo ?', 'comment ouvrir le finder ?', 'aide', '/spark', 'va sur midi',
  'pause', 'play', '/convert', '/48k', '/normalize off', '/midi stop', 'joue le midi', '/watch stop',
  '/watch start', '/open beat', '/reveal beat_b.wav', '/inconnu', 'この曲を開いて', 'nicht abspielen',
];

async function measureInterpreter(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => S.bootDone);
  const rows = await page.evaluate((cases) => {
    const results = [];
    for (let i = 0; i < 40; i++) results.push({ id: i + 1, name: `beat_${String.fromCharCode(97 + (i % 26))}${i}.wav`, midi: i % 5 === 0 });
    const ctx = {
      mode: 'default', hasSound: true, playing: false, fileReady: true, rateDisabled: false, normDisabled: false,
      results, selected: results[0], midiTarget: results[0],
    };
    return cases.map((text) => {
      interpretCommand(text, ctx);
      const n = 2000;
      const t0 = performance.now();
      for (let i = 0; i < n; i++) interpretCommand(text, ctx);
      return { text, rule: interpretCommand(text, ctx).rule, ms: (performance.now() - t0) / n };
    });
  }, RULE_CASES);
  await context.close();
  return rows;
}

const kluva = await startKluva();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'] });
try {
  console.log(`page-chat: ${seconds} s per background run, demo playing, viewport 1440x900`);
  // The frozen scene draws nothing: the page's own work while the demo plays
  // (player, meter, waveform) is the baseline the two renderers add to.
  for (const [gl, frozen] of [[false, true], [true, false], [false, false]]) {
    const b = await measureBackground(browser, kluva.url, gl, frozen);
    console.log(`background ${b.mode} ${b.quality}${b.playing ? ' playing' : ''}: ${b.frames} frames, `
      + `rAF work p95 ${b.rafP95.toFixed(2)} ms (target 2 ms, ratio ${(b.rafP95 / 2).toFixed(2)}), `
      + `main-thread task time per frame ${b.taskPerFrame.toFixed(2)} ms, background draw p95 ${b.bgDrawP95.toFixed(2)} ms, `
      + `long tasks ${b.longTasks} (longest ${b.longest.toFixed(0)} ms, target none over 50 ms)`);
  }
  const rows = await measureInterpreter(browser, kluva.url);
  const worst = rows.reduce((a, b) => (b.ms > a.ms ? b : a));
  for (const r of rows) console.log(`interpreter ${r.rule.padEnd(10)} ${(r.ms * 1000).toFixed(1).padStart(7)} µs  ${JSON.stringify(r.text)}`);
  console.log(`interpreter worst case ${(worst.ms * 1000).toFixed(1)} µs (${worst.rule}), ratio to the 1 ms target ${(worst.ms / 1).toFixed(3)}`);
} finally {
  await browser.close();
  await kluva.stop();
}
