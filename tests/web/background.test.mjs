// The animated background: freezing and the reduced-motion preference, the
// renderer order with context loss and restore, the popover's rendering line,
// pacing and the reactions, in a real browser on a real server. Time that
// must pass goes by on the page's controllable clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startKluva, launchBrowser, openPage, assertClean, shot, holdClock } from './harness.mjs';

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

// The test browser draws WebGL on the processor, which the page rightly
// declines; this makes its contexts report a graphics chip so that the WebGL
// renderers run as they would on a Mac.
function asHardwareGl() {
  for (const C of [WebGLRenderingContext, WebGL2RenderingContext]) {
    const get = C.prototype.getParameter;
    C.prototype.getParameter = function (p) {
      return p === 0x9246 || p === 0x1f01 ? 'Test GPU' : get.call(this, p);
    };
  }
}

/**
 * A page whose scene has started: it starts after the first paint, when the
 * browser is idle. With `clock`, the clock is held once it has.
 */
async function open(url, options = {}) {
  const page = await openPage(browser, url, options);
  await page.waitForFunction(() => S.bg.started);
  if (options.clock) await holdClock(page);
  return page;
}

const frames = (page) => page.evaluate(() => S.bg.frames);

async function popLine(page) {
  if (!(await page.isVisible('#pop'))) await page.click('#settings');
  return page.textContent('#st-gpu');
}

test('with reduced motion and no stored choice the scene starts frozen, and the switch stores a choice', async () => {
  const page = await open(kluva.url, { reducedMotion: 'reduce', clock: true });
  assert.equal(await page.evaluate(() => S.bg.frozen), true);
  assert.equal(await popLine(page), 'Fond figé');
  assert.equal(await page.getAttribute('#sw-bg', 'aria-checked'), 'false');
  const still = await frames(page);
  await page.clock.runFor(300);
  assert.equal(await frames(page), still, 'a frozen scene draws nothing more');

  await page.click('#sw-bg');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.bgFreeze')), 'false');
  assert.match(await page.textContent('#toasts'), /Scène lumineuse en mouvement/);
  await page.clock.runFor(300);
  assert.ok((await frames(page)) > still + 3, 'a moving scene draws');
  assert.equal(await page.textContent('#st-gpu'), 'Rendu 2D sobre', 'a processor-drawn WebGL is declined for the plain scene');
  await page.click('#sw-bg');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.bgFreeze')), 'true');
  assert.match(await page.textContent('#toasts'), /Scène figée sur une image calme/);
  assert.equal(await page.textContent('#st-gpu'), 'Fond figé');
  await assertClean(page);
  await page.close();

  // A stored choice wins over the system preference.
  const moving = await open(kluva.url, { reducedMotion: 'reduce', storage: { 'kluva.bgFreeze': 'false' } });
  assert.equal(await moving.evaluate(() => S.bg.frozen), false);
  await moving.close();
});

test('a lost WebGL context falls back to the next renderer and comes back when restored; the scene at rest', async () => {
  const page = await open(kluva.url + '#chat', { init: asHardwareGl });
  assert.equal(await page.evaluate(() => S.bg.mode), 'webgl2');
  assert.match(await popLine(page), /^(Metal actif · \d+\u00a0Hz · estimation \d+,\d\d\u00a0ms · budget 1,00\u00a0ms|GPU p95 \d+,\d\d\u00a0ms · budget 0,30\u00a0ms)$/);
  await page.keyboard.press('Escape');
  // The scene at rest behind the page, in French and Japanese.
  await shot(page, 'bg-rest-fr');
  await page.evaluate(() => setLang('ja'));
  await page.waitForFunction(() => S.lang === 'ja');
  await shot(page, 'bg-rest-ja');
  await page.evaluate(() => setLang('fr'));
  await page.waitForFunction(() => S.lang === 'fr');

  await page.evaluate(() => {
    const gl = /** @type {HTMLCanvasElement} */ (document.getElementById('bg')).getContext('webgl2');
    window.lost2 = gl.getExtension('WEBGL_lose_context');
    window.lost2.loseContext();
  });
  await page.waitForFunction(() => S.bg.mode === 'webgl');
  assert.equal(await page.locator('canvas#bg').count(), 1, 'one scene behind the page');
  await page.evaluate(() => {
    const gl = /** @type {HTMLCanvasElement} */ (document.getElementById('bg')).getContext('webgl');
    gl.getExtension('WEBGL_lose_context').loseContext();
  });
  await page.waitForFunction(() => S.bg.mode === '2d');
  const n = await frames(page);
  await page.waitForFunction((k) => S.bg.frames > k + 2, n);
  assert.equal(await popLine(page), 'Rendu 2D sobre');
  await page.keyboard.press('Escape');

  // The page keeps working.
  await page.fill('#chatInput', '/help');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => S.chat.thread.length === 3);

  await page.evaluate(() => window.lost2.restoreContext());
  await page.waitForFunction(() => S.bg.mode === 'webgl2');
  const m = await frames(page);
  await page.waitForFunction((k) => S.bg.frames > k + 2, m);
  await assertClean(page);
  await page.close();
});

test('reactions: key hue, ripples, drag pull and the calm pace', async () => {
  const page = await open(kluva.url + '#midi', { clock: true });
  await page.click('#m-pads .pad');
  await page.waitForFunction(() => S.bg.ripples.length === 1);
  await page.evaluate(() => { S.bg.ripples = []; S.bg.rippleTimes = []; show('studio'); });
  const hues = await page.evaluate(() => ['A minor', 'C major', 'F# major', 'Eb minor', 'Gb major', ''].map(bgKeyHue));
  assert.deepEqual(hues, [-2.75, 6.5, 14, -10.25, 14, 0]);

  const ripples = await page.evaluate(() => {
    for (let i = 0; i < 5; i++) bgRipple(100 + i, 100, 1);
    return S.bg.ripples.length;
  });
  assert.equal(ripples, 3, 'at most three new ripples a second');
  await page.clock.runFor(1050);
  assert.equal(await page.evaluate(() => { bgRipple(10, 10, 1); bgRipple(20, 20, 1); return S.bg.ripples.length; }), 4, 'four slots');

  await page.evaluate(() => document.dispatchEvent(new DragEvent('dragover', { clientX: 640, clientY: 0, bubbles: true })));
  assert.deepEqual(await page.evaluate(() => [S.bg.pull.on, S.bg.pull.x, S.bg.pull.y]), [true, 0.5, 1]);
  await page.evaluate(() => document.dispatchEvent(new DragEvent('drop', { clientX: 640, clientY: 400, bubbles: true })));
  assert.equal(await page.evaluate(() => S.bg.pull.on), false);

  // While something moves the scene keeps the display's pace; three seconds
  // after the last movement it drops to about 30 frames a second.
  const busy = await frames(page);
  await page.clock.runFor(500);
  assert.ok((await frames(page)) - busy >= 25, 'full pace while ripples ring');
  while (await page.evaluate(() => performance.now() - S.bg.lastMove <= 3200 || S.studio.playing)) await page.clock.runFor(500);
  const a = await frames(page);
  await page.clock.runFor(1000);
  const calm = (await frames(page)) - a;
  assert.ok(calm >= 20 && calm <= 38, 'calm pace: ' + calm + ' frames in a second');
  await assertClean(page);
  await page.close();
});
