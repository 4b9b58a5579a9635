// A new drop while the previous inspection still runs: only the new file's
// analysis may show. The server's probe is slowed by a wrapper around the
// real ffprobe so that the first answer arrives after the second drop, and
// the second file's a second more, so the two answers cannot swap places on
// a busy machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startKluva, launchBrowser, openPage, assertClean } from './harness.mjs';
import { clickTrack, scratch, script, fileArg, dropFiles, plain } from './studio-fixtures.mjs';

let kluva;
let browser;
let tmp;
let first;
let second;

before(async () => {
  tmp = await scratch();
  const probe = await script(path.join(tmp.dir, 'slow-ffprobe'), 'case "$*" in *Second*) sleep 2 ;; *) sleep 1 ;; esac\nexec /usr/bin/ffprobe "$@"');
  [first, second] = await Promise.all([
    clickTrack(path.join(tmp.dir, 'Premier.wav'), 3, 0.5),
    clickTrack(path.join(tmp.dir, 'Second.wav'), 5, 0.4),
  ]);
  [kluva, browser] = await Promise.all([startKluva({ env: { KLUVA_FFPROBE: probe } }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  await tmp?.remove();
});

test('a drop during an inspection shows only the new file’s analysis', async () => {
  const page = await openPage(browser, kluva.url);
  // No wall-clock limit: the test runner's own timeout ends a test that hangs.
  page.setDefaultTimeout(0);
  const answered = [];
  page.on('response', (r) => { if (r.url().endsWith('/inspect')) answered.push(r.request().headers()['x-filename']); });
  await dropFiles(page, [await fileArg(first)]);
  await page.waitForFunction(() => S.studio.reading === true);
  await dropFiles(page, [await fileArg(second)]);
  assert.equal(await page.textContent('#name'), 'Second.wav');
  await page.waitForFunction(() => (document.getElementById('status')?.textContent || '').startsWith('Prêt à préparer'));
  // Both answers came back, the first one first; it was ignored.
  assert.deepEqual(answered, ['Premier.wav', 'Second.wav']);
  assert.equal(await page.textContent('#name'), 'Second.wav');
  assert.equal(await page.evaluate(() => S.studio.info.duration_seconds > 4.9), true);
  const src = plain(await page.textContent('#srcCard'));
  assert.match(src, /^SourceSecond\.wav/);
  assert.match(src, /Durée5 s/);
  await page.waitForFunction(() => S.studio.sound && Math.abs(S.studio.sound.duration - 5) < 0.05);
  await assertClean(page);
  await page.close();
});
