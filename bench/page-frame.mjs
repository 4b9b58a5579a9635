// Frame start-up in headless Chromium against a real `kluva-cli ui`, run by hand:
//
//   KLUVA_CLI=build-release/kluva-cli node bench/page-frame.mjs
//
// Navigation start → frame usable (texts applied, rail built, first view
// shown: the page's "kluva:usable" mark), median of 10 loads, split into the
// document's parse and compile until the start-up script runs ("kluva:boot"),
// the frame's own work, and the first view's start. Beside it, in the same
// run and browser, alternated load by load: a reference document of the same
// size that runs no script, served gzip-compressed from loopback as the page
// is. Also: the longest main-thread task until usable, the bytes sent to a
// browser that accepts gzip, and the main thread's share of one core over
// 10 idle seconds with the animated background on, beside an empty page's.
import { startKluva, launchBrowser, openPage } from '../tests/web/harness.mjs';
import { median, referenceServer, loadReference, watchLongTasks, longestBefore, compressedSize } from './page-reference.mjs';

const LOADS = 10;
const ms = (x) => x.toFixed(1).padStart(7) + ' ms';

/** The main thread's busy share of one core over `seconds`, from Chromium's own counters. */
async function busyShare(page, seconds) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const a = await read();
  await new Promise((done) => setTimeout(done, seconds * 1000));
  const b = await read();
  return (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp);
}

const kluva = await startKluva();
const browser = await launchBrowser();
let reference;
try {
  const html = await (await fetch(kluva.url)).text();
  const bytes = Buffer.byteLength(html);
  const sent = await compressedSize(kluva.url);
  reference = await referenceServer(bytes);

  const rows = { usable: [], boot: [], frame: [], reference: [], longest: [] };
  const inits = {};
  for (let i = 0; i < LOADS; i++) {
    // Alternate page and reference so that machine load hits both alike.
    const page = await openPage(browser, kluva.url, { waitReady: false, init: watchLongTasks });
    await page.waitForFunction(() => performance.getEntriesByName('kluva:usable').length > 0, null, { timeout: 30000 });
    const m = await page.evaluate(() => ({
      usable: performance.getEntriesByName('kluva:usable')[0].startTime,
      boot: performance.getEntriesByName('kluva:boot')[0].startTime,
      inits: performance.getEntriesByType('measure').filter((e) => e.name.startsWith('kluva:')).map((e) => [e.name.slice(6), e.duration]),
    }));
    rows.usable.push(m.usable);
    rows.boot.push(m.boot);
    rows.longest.push(await longestBefore(page, m.usable));
    const viewWork = m.inits.filter(([n]) => n.startsWith('init ')).reduce((a, [, d]) => a + d, 0);
    rows.frame.push(m.usable - m.boot - viewWork);
    for (const [name, d] of m.inits) (inits[name] ||= []).push(d);
    await page.close();
    rows.reference.push(await loadReference(browser, reference.url));
  }

  // Idle: the background moving (stored choice), nothing else happening.
  const idle = await openPage(browser, kluva.url, { storage: { 'kluva.bgFreeze': 'false' } });
  await idle.waitForFunction(() => S.bg.started);
  await idle.waitForFunction(() => performance.now() - S.bg.lastMove > 3500, null, { timeout: 30000 });
  const mode = await idle.evaluate(() => S.bg.mode);
  const busy = await busyShare(idle, 10);
  await idle.close();
  const blank = await openPage(browser, 'about:blank', { waitReady: false });
  const blankBusy = await busyShare(blank, 10);
  await blank.close();

  console.log(`document: ${bytes} bytes (${(bytes / 1024).toFixed(1)} KiB), sent as ${sent.bytes} bytes (${(sent.bytes / 1024).toFixed(1)} KiB, ${sent.encoding}; target ≤ 150 KB); ${LOADS} loads each, medians`);
  console.log(`navigation start → frame usable       ${ms(median(rows.usable))}   (min ${Math.min(...rows.usable).toFixed(1)}, max ${Math.max(...rows.usable).toFixed(1)})`);
  console.log(`  parse and compile until start-up     ${ms(median(rows.boot))}`);
  console.log(`  frame work (texts, rail, show)       ${ms(median(rows.frame))}`);
  for (const [name, ds] of Object.entries(inits)) console.log(`  ${name.padEnd(36)} ${ms(median(ds))}`);
  console.log(`reference document, same size, no JS  ${ms(median(rows.reference))}`);
  console.log(`ratio usable / reference              ${(median(rows.usable) / median(rows.reference)).toFixed(2)}   (target ≤ 1.5)`);
  console.log(`longest task until usable             ${ms(median(rows.longest))} median, ${ms(Math.max(...rows.longest))} worst (0: none over 50 ms; target: none)`);
  console.log(`idle, background on (${mode})          ${(busy * 100).toFixed(1)} % of one core (target ≤ 3 %); empty page ${(blankBusy * 100).toFixed(1)} %`);
} finally {
  await reference?.close();
  await browser.close();
  await kluva.stop();
}
