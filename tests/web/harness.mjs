// Browser test harness: a real `kluva-cli ui` on a temporary HOME, driven by
// Debian's chromium through playwright-core.
//
// Usage, in a `<name>.test.mjs` file (each file is one CTest test, run as
// `node --test <file>` with KLUVA_CLI naming the built kluva-cli):
//
//   import { test, before, after } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { startKluva, launchBrowser, openPage, assertClean } from './harness.mjs';
//
//   let kluva, browser;
//   before(async () => { kluva = await startKluva(); browser = await launchBrowser(); });
//   after(async () => { await browser?.close(); await kluva?.stop(); });
//
//   test('the Studio opens', async () => {
//     const page = await openPage(browser, kluva.url);       // waits for start-up
//     await page.click('#nav-watch');
//     assert.equal(await page.title(), 'Kluva · Dossier surveillé');
//     await assertClean(page);                                 // no console error
//     await page.close();
//   });
//
// startKluva({env, args, home}) → {port, url, home, proc, output(), stop()}
//   Starts `kluva-cli ui --port 0` (plus `args`) with HOME = `home` or a fresh
//   temporary folder (removed by stop() when the harness made it), extra `env`,
//   and resolves once the readiness line "Kluva  http://127.0.0.1:PORT/" is
//   printed. output() is everything printed so far (stdout and stderr).
// launchBrowser() → a playwright Browser (one per test file: starting costs seconds).
// openPage(browser, url, {viewport, locale, expectConsole, reducedMotion, waitReady,
//   storage, init, clock})
//   → a Page in a fresh context (default viewport 1280×800, locale fr-FR) that
//   records console errors and uncaught page errors. `expectConsole` lists
//   RegExps of console errors the test expects; anything else fails
//   assertClean. `storage` is an object of localStorage items set before the
//   page's scripts run ({'kluva.lang': '"en"'}); `init` is a script (function)
//   run before the page's scripts. With waitReady (default true) the promise
//   resolves after the page's start-up has finished. With clock, the page's
//   timers, animation frames and clocks run on playwright's controllable clock
//   (installed before the page loads and flowing until the test pauses it
//   with holdClock).
// assertClean(page) fails on any unexpected console error or page error.
// shot(page, name) saves a screenshot to /tmp/shots/<name>.png.

import { spawn } from 'node:child_process';
import { mkdtemp, rm, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KLUVA_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
  '--disable-gpu',
];

function cliPath() {
  const cli = process.env.KLUVA_CLI;
  if (!cli) throw new Error('KLUVA_CLI must name the built kluva-cli');
  return cli;
}

/**
 * Starts a real server on a free port with its own HOME.
 * @param {{env?: Record<string,string>, args?: string[], home?: string}} [options]
 */
export async function startKluva(options = {}) {
  const ownHome = !options.home;
  const home = options.home || (await mkdtemp(path.join(tmpdir(), 'kluva-web-')));
  const proc = spawn(cliPath(), ['ui', '--port', '0', ...(options.args || [])], {
    env: { ...process.env, HOME: home, ...(options.env || {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let text = '';
  // No time limit: a server that cannot start exits, and one that hangs is
  // ended by the test runner's own timeout.
  const port = await new Promise((resolve, reject) => {
    const read = (chunk) => {
      text += chunk.toString();
      const m = /Kluva {2}http:\/\/127\.0\.0\.1:(\d+)\//.exec(text);
      if (m) resolve(Number(m[1]));
    };
    proc.stdout.on('data', read);
    proc.stderr.on('data', read);
    proc.on('exit', (code) => reject(new Error('kluva-cli ui exited with ' + code + ':\n' + text)));
  });
  let stopped = false;
  return {
    port,
    url: `http://127.0.0.1:${port}/`,
    home,
    proc,
    output: () => text,
    async stop() {
      if (stopped) return;
      stopped = true;
      if (proc.exitCode === null) {
        const exited = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (ownHome) await rm(home, { recursive: true, force: true });
    },
  };
}

/** Debian's chromium, never a downloaded browser. */
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

/**
 * @param {import('playwright-core').Browser} browser
 * @param {string} url
 * @param {{viewport?: {width: number, height: number}, locale?: string, expectConsole?: RegExp[],
 *          reducedMotion?: 'reduce'|'no-preference', waitReady?: boolean,
 *          storage?: Record<string,string>, init?: Function|string, permissions?: string[],
 *          clock?: boolean}} [options]
 */
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    locale: options.locale || 'fr-FR',
    reducedMotion: options.reducedMotion || 'no-preference',
    permissions: options.permissions || [],
  });
  const page = await context.newPage();
  // No wall-clock limit on any wait: a busy machine is slow, not wrong, and
  // the test runner's own timeout ends a test that hangs.
  page.setDefaultTimeout(0);
  const problems = [];
  const expected = options.expectConsole || [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (expected.some((re) => re.test(text))) return;
    problems.push('console error: ' + text);
  });
  page.on('pageerror', (err) => {
    const text = String(err && err.stack ? err.stack : err);
    if (expected.some((re) => re.test(text))) return;
    problems.push('page error: ' + text);
  });
  page.kluvaProblems = problems;
  if (options.storage) {
    await context.addInitScript((items) => {
      try {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      } catch (e) { /* a test that breaks storage sets its own init */ }
    }, options.storage);
  }
  if (options.init) await context.addInitScript(options.init);
  if (options.clock) await context.clock.install();
  // Closing the page also closes its context (one context per page).
  const close = page.close.bind(page);
  page.close = async (...args) => {
    await close(...args);
    await context.close();
  };
  await page.goto(url);
  if (options.waitReady !== false) await waitReady(page);
  return page;
}

/** Resolves when the page's start-up has run. */
export async function waitReady(page) {
  await page.waitForFunction(() => typeof S === 'object' && S.bootDone === true);
}

/**
 * Stops the page's time (opened with `clock`); from then on it moves only
 * with page.clock.runFor, which fires every timer and animation frame due.
 */
export async function holdClock(page) {
  // The clock flows until it is paused, so the moment asked for may be past
  // by the time the browser gets the request: then ask again.
  for (;;) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
      return;
    } catch (e) {
      if (!/to the past/.test(String(e))) throw e;
    }
  }
}

/** Fails on console errors and page errors the test did not expect. */
export async function assertClean(page) {
  // One turn of the page's event loop lets rejections of the turn before
  // surface; a message channel turns even when the page's clock is held.
  await page.evaluate(() => new Promise((r) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => r(undefined);
    channel.port2.postMessage(0);
  }));
  assert.deepEqual(page.kluvaProblems, [], 'unexpected console output');
}

/** Saves a screenshot to /tmp/shots/<name>.png (for a person to look at). */
export async function shot(page, name) {
  await mkdir('/tmp/shots', { recursive: true });
  await page.screenshot({ path: `/tmp/shots/${name}.png` });
}
