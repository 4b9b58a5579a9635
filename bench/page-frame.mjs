// Frame start-up in headless Chromium against a real `kluva-cli ui`, run by hand:
//
//   KLUVA_CLI=build-release/kluva-cli node bench/page-frame.mjs
//
// Navigation start → frame usable (texts applied, rail wired, first view
// shown: the page's "kluva:usable" mark, read with performance.now()'s clock),
// median of 10 loads, split into the document's parse and compile until the
// start-up script runs ("kluva:boot"), the frame's own work, and each view's
// init. Beside it, in the same run and browser, a reference document of the
// same size that runs no script, served from the same origin: the ratio
// shows what the page costs beyond receiving and parsing its bytes.
import { startKluva, launchBrowser, openPage } from '../tests/web/harness.mjs';

const LOADS = 10;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => x.toFixed(1).padStart(7) + ' ms';

const kluva = await startKluva();
const browser = await launchBrowser();
try {
  const res = await fetch(kluva.url);
  const html = await res.text();
  const bytes = Buffer.byteLength(html);
  const reference = '<!doctype html><html lang="fr"><head><meta charset="utf-8"><title>ref</title></head><body><p id="ready">ok</p><!--' +
    'x'.repeat(Math.max(0, bytes - 120)) + '--><script>performance.mark("ref:ready")</script></body></html>';

  const rows = { usable: [], boot: [], frame: [], reference: [] };
  const inits = {};
  for (let i = 0; i < LOADS; i++) {
    // Alternate page and reference so that machine load hits both alike.
    const page = await openPage(browser, kluva.url, { waitReady: false });
    await page.waitForFunction(() => performance.getEntriesByName('kluva:usable').length > 0, null, { timeout: 30000 });
    const m = await page.evaluate(() => ({
      usable: performance.getEntriesByName('kluva:usable')[0].startTime,
      boot: performance.getEntriesByName('kluva:boot')[0].startTime,
      inits: performance.getEntriesByType('measure').filter((e) => e.name.startsWith('kluva:')).map((e) => [e.name.slice(6), e.duration]),
    }));
    rows.usable.push(m.usable);
    rows.boot.push(m.boot);
    const viewWork = m.inits.filter(([n]) => n.startsWith('init ')).reduce((a, [, d]) => a + d, 0);
    rows.frame.push(m.usable - m.boot - viewWork);
    for (const [name, d] of m.inits) (inits[name] ||= []).push(d);
    await page.close();

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'fr-FR' });
    const ref = await context.newPage();
    await ref.route('**/reference', (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: reference }));
    await ref.goto(kluva.url + 'reference');
    await ref.waitForFunction(() => performance.getEntriesByName('ref:ready').length > 0);
    rows.reference.push(await ref.evaluate(() => performance.getEntriesByName('ref:ready')[0].startTime));
    await context.close();
  }
  console.log(`document: ${bytes} bytes (${(bytes / 1024).toFixed(1)} KiB), ${LOADS} loads each, medians`);
  console.log(`navigation start → frame usable       ${ms(median(rows.usable))}   (min ${rows.usable.reduce((a, b) => Math.min(a, b)).toFixed(1)}, max ${rows.usable.reduce((a, b) => Math.max(a, b)).toFixed(1)})`);
  console.log(`  parse and compile until start-up     ${ms(median(rows.boot))}`);
  console.log(`  frame work (texts, rail, show)       ${ms(median(rows.frame))}`);
  for (const [name, ds] of Object.entries(inits)) console.log(`  ${name.padEnd(36)} ${ms(median(ds))}`);
  console.log(`reference document, same size, no JS  ${ms(median(rows.reference))}`);
  console.log(`ratio usable / reference              ${(median(rows.usable) / median(rows.reference)).toFixed(2)}`);
} finally {
  await browser.close();
  await kluva.stop();
}
