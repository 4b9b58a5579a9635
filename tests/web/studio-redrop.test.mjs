// A new drop while the previous inspection still runs: only the new file's
// analysis may show. The first file's inspection is held in the browser until
// the second file's answer is on the page, then let through, so the stale
// answer is certain to arrive last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startKluva, launchBrowser, openPage, assertClean } from './harness.mjs';
import { clickTrack, scratch, fileArg, dropFiles, plain, waitReady } from './studio-fixtures.mjs';

let kluva;
let browser;
let tmp;
let first;
let second;

before(async () => {
  tmp = await scratch();
  [first, second] = await Promise.all([
    clickTrack(path.join(tmp.dir, 'Premier.wav'), 3, 0.5),
    clickTrack(path.join(tmp.dir, 'Second.wav'), 5, 0.4),
  ]);
  [kluva, browser] = await Promise.all([startKluva(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  await tmp?.remove();
});

// Records, in the page, the duration in each inspection answer the page has
// read. The page handles an answer in the same turn as it reads it, so once
// an entry shows, the page has finished with that answer.
function recordInspections() {
  const text = Response.prototype.text;
  /** @type {number[]} */
  const read = [];
  Object.defineProperty(window, 'inspectionsRead', { value: read });
  Response.prototype.text = async function () {
    const body = await text.call(this);
    if (this.url.endsWith('/inspect')) {
      try {
        read.push(JSON.parse(body).duration_seconds);
      } catch (e) {
        read.push(NaN);
      }
    }
    return body;
  };
}

test('a drop during an inspection shows only the new file’s analysis', async () => {
  const page = await openPage(browser, kluva.url, { init: recordInspections });
  // No wall-clock limit: the test runner's own timeout ends a test that hangs.
  page.setDefaultTimeout(0);
  /** @type {() => void} */
  let release = () => {};
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/inspect', async (route) => {
    if (route.request().headers()['x-filename'] === 'Premier.wav') await held;
    await route.continue();
  });

  await dropFiles(page, [await fileArg(first)]);
  await page.waitForFunction(() => S.studio.reading === true);
  await dropFiles(page, [await fileArg(second)]);
  await waitReady(page);
  assert.equal(await page.textContent('#name'), 'Second.wav');

  // The first answer now comes back, after the second, and is ignored.
  release();
  await page.waitForFunction(() => /** @type {any} */ (window).inspectionsRead.length === 2);
  const read = await page.evaluate(() => /** @type {any} */ (window).inspectionsRead);
  assert.ok(read[0] > 4.9 && read[1] < 3.1, 'the second file’s answer came first: ' + read);
  assert.equal(await page.textContent('#name'), 'Second.wav');
  assert.match(plain(await page.textContent('#status')), /^Prêt à préparer/);
  assert.equal(await page.evaluate(() => S.studio.info.duration_seconds > 4.9), true);
  const src = plain(await page.textContent('#srcCard'));
  assert.match(src, /^SourceSecond\.wav/);
  assert.match(src, /Durée5 s/);
  await page.waitForFunction(() => S.studio.sound && Math.abs(S.studio.sound.duration - 5) < 0.05);
  await assertClean(page);
  await page.close();
});
