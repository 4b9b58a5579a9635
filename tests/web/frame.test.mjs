// The page's frame: start-up, navigation, keyboard, languages, toasts,
// filters, storage and accessibility, in a real browser on a real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startKluva, launchBrowser, openPage, assertClean } from './harness.mjs';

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

test('starts in French on the Studio', async () => {
  const page = await openPage(browser, kluva.url);
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal(await page.title(), 'Kluva · Studio');
  assert.equal(await page.getAttribute('#nav-studio', 'aria-current'), 'page');
  assert.equal(await page.isVisible('#v-studio'), true);
  assert.equal(await page.textContent('#lang-code'), 'FR');
  await assertClean(page);
  await page.close();
});
