// The page's timed behaviours on the browser's controllable clock, never on
// real waiting: the status loop's cadence, the greeting's hour, the session
// timer's daily minutes and the background's quality levels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startKluva, launchBrowser, openPage, assertClean, holdClock } from './harness.mjs';

let kluva;
let browser;
before(async () => {
  kluva = await startKluva();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
});

/**
 * Waits until a condition holds in the page, asking from here: with the
 * page's clock paused, the page's own animation frames and timers stand still.
 */
async function until(page, check, arg) {
  for (let i = 0; i < 1500; i++) {
    if (await page.evaluate(check, arg)) return;
    await new Promise((done) => setTimeout(done, 10));
  }
  throw new Error('never true: ' + check);
}

/** A Tuesday in March, in the browser's own time zone (the machine's, as here). */
const at = (h, m = 0) => new Date(2026, 2, 10, h, m).getTime();

test('the status loop asks again 1.2 s after a round has finished, not before', async () => {
  const page = await openPage(browser, kluva.url, { clock: true, storage: { 'kluva.bgFreeze': 'true' } });
  await holdClock(page);
  // A round timed before the clock was held: let it start first.
  const early = await page.evaluate(() => POLL.seq);
  while ((await page.evaluate(() => POLL.seq)) === early) await page.clock.runFor(100);
  for (let round = 0; round < 3; round++) {
    // The round under way (if any) finishes on the real network; its end sets the next one.
    await until(page, () => POLL.seq > 0 && POLL.applied === POLL.seq);
    const seq = await page.evaluate(() => POLL.seq);
    await page.clock.runFor(1199);
    assert.equal(await page.evaluate(() => POLL.seq), seq, 'no round before 1.2 s');
    await page.clock.runFor(1);
    await until(page, (n) => POLL.seq === n + 1, seq);
  }
  // The check for late errors waits on the page's own timers.
  await page.clock.resume();
  await assertClean(page);
  await page.close();
});

test('the greeting follows the hour, and yesterday\'s line its daily entry', async () => {
  const yesterday = '2026-03-09';
  const page = await openPage(browser, kluva.url, {
    clock: true,
    storage: {
      'kluva.bgFreeze': 'true',
      'kluva.progress.v1': JSON.stringify({ daily: { [yesterday]: { min: 12.4, conv: 2, watch: 0 } } }),
      'kluva.last': JSON.stringify({ name: 'Night Drive.wav', bpm: 92.5, key: 'D minor' }),
    },
  });
  const cases = [
    [at(4, 59), 'Session de nuit'], [at(5), 'Bonjour'], [at(11, 59), 'Bonjour'], [at(12), 'Bon après-midi'],
    [at(17, 59), 'Bon après-midi'], [at(18), 'Bonsoir'], [at(23, 59), 'Bonsoir'], [at(0), 'Session de nuit'],
  ];
  await holdClock(page);
  const got = [];
  for (const [time] of cases) {
    await page.clock.setSystemTime(time);
    // A language change repaints every text the Studio shows, the greeting with them.
    got.push(await page.evaluate(async () => { await setLang('fr'); return document.getElementById('greet').textContent; }));
  }
  assert.deepEqual(got, cases.map(([, word]) => word + ' · Studio'));
  assert.equal(await page.textContent('#greet2'),
    'Hier\u00a0: 12\u00a0min, 2 sons préparés. Dernier son\u00a0: Night Drive.wav · 92,5\u00a0BPM · Ré mineur. Balance le suivant.');
  // Two days later, that entry is no longer yesterday's.
  await page.clock.setSystemTime(new Date(2026, 2, 11, 10).getTime());
  await page.evaluate(() => setLang('fr'));
  assert.equal(await page.textContent('#greet2'), 'Dernier son\u00a0: Night Drive.wav · 92,5\u00a0BPM · Ré mineur. Balance le suivant.');
  // The check for late errors waits on the page's own timers.
  await page.clock.resume();
  await assertClean(page);
  await page.close();
});

test('the session timer counts 15-second steps while the user acts, and stops after 5 idle minutes', async () => {
  const page = await openPage(browser, kluva.url, { clock: true, storage: { 'kluva.bgFreeze': 'true' } });
  await holdClock(page);
  await page.clock.setSystemTime(at(10, 1));
  const today = '2026-03-10';
  const minutes = () => page.evaluate((d) => {
    const stored = JSON.parse(localStorage.getItem('kluva.progress.v1') || '{}');
    return { page: S.progress.daily[d] ? S.progress.daily[d].min : 0, stored: stored.daily && stored.daily[d] ? stored.daily[d].min : 0 };
  }, today);
  await page.evaluate(() => startFlow());
  await page.clock.runFor(14999);
  assert.deepEqual(await minutes(), { page: 0, stored: 0 }, 'nothing before the first step');
  await page.clock.runFor(1);
  assert.deepEqual(await minutes(), { page: 0.25, stored: 0.25 });
  await page.clock.runFor(3 * 15000);
  assert.equal(await page.textContent('#brand-tip'), 'En studio · 1\u00a0min');
  // No pointer or key since the start: steps count until 5 minutes after it, then stop.
  await page.clock.runFor(4 * 60000);
  assert.deepEqual(await minutes(), { page: 5, stored: 5 });
  await page.clock.runFor(60000);
  assert.deepEqual(await minutes(), { page: 5, stored: 5 }, 'an idle page adds nothing');
  assert.equal(await page.textContent('#brand-tip'), 'En studio · 5\u00a0min');
  // A key counts again from the next step, without the idle gap.
  await page.keyboard.press('Shift');
  await page.clock.runFor(15000);
  assert.deepEqual(await minutes(), { page: 5.25, stored: 5.25 });
  // The check for late errors waits on the page's own timers.
  await page.clock.resume();
  await assertClean(page);
  await page.close();
});

test('the background drops a quality level after two checks over budget, and rises after four calm ones', async () => {
  const page = await openPage(browser, kluva.url, { clock: true, storage: { 'kluva.bgFreeze': 'false' } });
  await until(page, () => S.bg.started && S.bg.mode !== 'none');
  await holdClock(page);
  /** Sets how long each draw takes on the main thread and starts a fresh count at level P1. */
  const drawsTaking = (ms) => page.evaluate((cost) => {
    window.bgDraw = () => cost;
    Object.assign(BG, { cpu: [], gpu: [], slips: 0, window: 0, strikes: 0, calm: 0 });
    Object.assign(S.bg, { q: 1, demoted: false });
    return { frames: S.bg.frames, every: BG.coarse ? 5 : 30 };
  }, ms);
  /** Runs the clock until `n` more frames are drawn, and returns the level. */
  const framesLater = async (from, n) => {
    while ((await page.evaluate(() => S.bg.frames)) < from + n) await page.clock.runFor(100);
    return page.evaluate(() => ({ q: S.bg.q, demoted: S.bg.demoted }));
  };
  // 0.5 ms a frame is over the 0.30 ms budget of P1: once is a warning, twice a demotion.
  let { frames, every } = await drawsTaking(0.5);
  assert.deepEqual(await framesLater(frames, every), { q: 1, demoted: false });
  assert.deepEqual(await framesLater(frames, 2 * every), { q: 2, demoted: true });
  // Within budget but not calm (0.2 ms): P1 stays.
  ({ frames, every } = await drawsTaking(0.2));
  assert.deepEqual(await framesLater(frames, Math.max(120, 6 * every)), { q: 1, demoted: false });
  // Calm (0.1 ms): after four calm checks and 120 frames, an undemoted P1 rises to P0.
  ({ frames, every } = await drawsTaking(0.1));
  const risen = await framesLater(frames, Math.max(120, 4 * every) + every);
  assert.deepEqual(risen, { q: 0, demoted: false });
  // The check for late errors waits on the page's own timers.
  await page.clock.resume();
  await assertClean(page);
  await page.close();
});
