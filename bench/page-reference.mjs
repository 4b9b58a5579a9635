// What the page benchmarks measure the page against, and how they watch it.
//
// referenceServer(bytes): a loopback HTTP server answering one document of
// `bytes` bytes that runs no script but one mark ("ref:ready") at its end,
// gzip-compressed when the browser accepts it, as kluva-cli sends its page.
// So the page and its reference travel the same road; the difference is what
// the page's scripts cost.
//
// watchLongTasks: an init script that records every main-thread task over
// 50 ms from the start of navigation (window.__long: [start, duration]).
//
// compressedSize(url): the bytes a browser accepting gzip receives.
import http from 'node:http';
import { gzipSync } from 'node:zlib';

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

export async function referenceServer(bytes) {
  const head = '<!doctype html><html lang="fr"><head><meta charset="utf-8"><title>ref</title></head><body><p id="ready">ok</p><!--';
  const tail = '--><script>performance.mark("ref:ready")</script></body></html>';
  // Text of the same kind of redundancy as a page: words, not one repeated byte.
  const words = 'const view = registerView({ name, title, rail, init() { paint(); }, show() {}, relang() {} });\n';
  let filler = '';
  while (filler.length < bytes - head.length - tail.length) filler += words;
  const html = Buffer.from(head + filler.slice(0, Math.max(0, bytes - head.length - tail.length)) + tail);
  const gzip = gzipSync(html, { level: 9 });
  const server = http.createServer((req, res) => {
    const zipped = /\bgzip\b/.test(req.headers['accept-encoding'] || '');
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Length': zipped ? gzip.length : html.length,
      'Cache-Control': 'no-store',
      ...(zipped ? { 'Content-Encoding': 'gzip' } : {}),
    });
    res.end(zipped ? gzip : html);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((done) => server.close(done)),
  };
}

/** Milliseconds from navigation to the reference's "ref:ready", in a fresh context. */
export async function loadReference(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'fr-FR' });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName('ref:ready').length > 0);
  const at = await page.evaluate(() => performance.getEntriesByName('ref:ready')[0].startTime);
  await context.close();
  return at;
}

export function watchLongTasks() {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
}

/** The longest task recorded before a time (0 when none was over 50 ms). */
export const longestBefore = (page, until) => page.evaluate((t) => Math.max(0, ...window.__long.filter(([s]) => s < t).map(([, d]) => d)), until);

export async function compressedSize(url) {
  return new Promise((done, fail) => {
    http.get(url, { headers: { 'Accept-Encoding': 'gzip' } }, (res) => {
      let n = 0;
      res.on('data', (chunk) => { n += chunk.length; });
      res.on('end', () => done({ bytes: n, encoding: res.headers['content-encoding'] || 'identity' }));
    }).on('error', fail);
  });
}
