// The page as a musician meets it in the first minutes: the next step in
// view, no silent copies, a library that survives a reload, failures told in
// the page's language, a server that is not running, every width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, writeFile, mkdir, copyFile } from 'node:fs/promises';
import path from 'node:path';
import { startKluva, launchBrowser, openPage, assertClean, shot } from './harness.mjs';
import { clickTrack, scratch, script, fileArg, dropFiles, statusText, openStudio, waitReady, waitResult } from './studio-fixtures.mjs';

let kluva;
let browser;
let tmp;
let wav;
let openLog;

before(async () => {
  tmp = await scratch();
  openLog = path.join(tmp.dir, 'open.log');
  const opener = await script(path.join(tmp.dir, 'open.sh'), `printf '%s\\n' "$*" >> '${openLog}'`);
  wav = await clickTrack(path.join(tmp.dir, 'Night drive.wav'), 3, 0.5);
  [kluva, browser] = await Promise.all([startKluva({ env: { KLUVA_OPEN: opener } }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  await tmp?.remove();
});

const outDir = () => path.join(kluva.home, 'Music', 'Kluva');
const published = async (stem) => (await readdir(outDir())).filter((n) => n.startsWith(stem) && !n.endsWith('.kluva.json'));
const openedLines = async () => (await readFile(openLog, 'utf8').catch(() => '')).split('\n').filter(Boolean);
/** Waits until the opener has been asked for a line like `re` (the hand-off is a child process). */
async function handedOff(re) {
  for (;;) {
    if ((await openedLines()).some((l) => re.test(l))) return;
    await new Promise((done) => setTimeout(done, 50));
  }
}

test('at 1024×640 the result\'s next step is in view and focused; preparing it again shows it instead of a copy', async () => {
  const page = await openStudio(browser, kluva.url, { viewport: { width: 1024, height: 640 } });
  await dropFiles(page, [await fileArg(wav)]);
  await waitReady(page);
  await page.click('#convert');
  await waitResult(page);
  await page.waitForFunction(() => document.activeElement?.id === 'openGB');
  const boxes = await page.evaluate(() => {
    const rect = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
    return {
      actions: rect(/** @type {HTMLElement} */ (document.getElementById('actions'))),
      toasts: Array.from(document.querySelectorAll('#toasts > *')).map((el) => rect(/** @type {HTMLElement} */ (el))),
    };
  });
  assert.ok(boxes.actions.top >= 0 && boxes.actions.bottom <= 640, JSON.stringify(boxes.actions));
  for (const t of boxes.toasts) {
    const apart = t.bottom <= boxes.actions.top || t.top >= boxes.actions.bottom || t.right <= boxes.actions.left || t.left >= boxes.actions.right;
    assert.ok(apart, 'a toast covers the actions: ' + JSON.stringify(t));
  }
  await shot(page, 'journey-fr-1024-result');
  // The Prepare button says the sound is prepared.
  assert.equal(await page.getAttribute('#convert', 'data-state'), 'done');

  // Pressing it again shows the same result and says so; nothing is copied.
  const first = await page.evaluate(() => S.studio.selected?.id);
  await page.click('#convert');
  await page.waitForFunction(() => (document.getElementById('status')?.textContent || '').startsWith('Déjà prêt'));
  assert.equal(await page.evaluate(() => S.studio.selected?.id), first);
  assert.deepEqual(await published('Night drive'), ['Night drive.wav']);
  // Asked explicitly, another copy is made.
  await page.click('#again');
  await page.waitForFunction((id) => S.studio.selected && S.studio.selected.id !== id && !S.studio.converting, first);
  assert.deepEqual((await published('Night drive')).sort(), ['Night drive-2.wav', 'Night drive.wav']);
  await assertClean(page);
  await page.close();
});

test('after a reload the catalog and the watched folder offer listen, download, open and reveal on earlier results', async () => {
  // Something the Studio prepared (or shows again), and something the
  // watched folder prepared.
  const made = await fetch(kluva.url + 'convert', { method: 'POST', body: await readFile(wav),
    headers: { 'X-Kluva': '1', 'X-Filename': encodeURIComponent('Night drive.wav') } });
  assert.equal(made.status, 200);
  const inbox = path.join(tmp.dir, 'inbox');
  await mkdir(inbox, { recursive: true });
  const page = await openPage(browser, kluva.url + '#watch');
  await page.fill('#w-inbox', inbox);
  await page.click('#w-start');
  await copyFile(wav, path.join(inbox, 'From Suno.wav'));
  await page.waitForFunction(() => S.watch.status && S.watch.status.processed >= 1);
  await page.click('#w-stop');

  await page.reload();
  await page.waitForFunction(() => S.library && S.library.items.length >= 2);
  // The watch view: the watched item with its actions.
  await page.evaluate(() => show('watch'));
  const watched = page.locator('#w-act li', { hasText: 'From Suno.wav' });
  await watched.locator('[data-act="open"]').click();
  await handedOff(/^-a GarageBand .*From Suno\.wav$/);
  // The catalog: the earlier Studio result with its actions.
  await page.evaluate(() => show('catalog'));
  const card = page.locator('#c-cards li', { hasText: 'Night drive.wav' }).first();
  assert.equal(await card.locator('a[data-act="download"]').getAttribute('href'), '/library/download/Night%20drive.wav');
  await card.locator('[data-act="reveal"]').click();
  await handedOff(/^-R .*Night drive\.wav$/);
  // The watched folder's profile names the server's real output folder.
  await page.evaluate(() => show('watch'));
  assert.equal(await page.textContent('#w-prof-out'), outDir());
  await page.evaluate(() => show('catalog'));
  // The empty-library invitation is gone once the library holds something.
  assert.equal(await page.isVisible('#c-empty'), false);
  await shot(page, 'journey-fr-catalog-after-reload');
  await assertClean(page);
  await page.close();
});

test('files that are not audio are refused in the page\'s language, on a page in French and in German', async () => {
  const noise = path.join(tmp.dir, 'noise.mp3');
  await writeFile(noise, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) % 256)));
  const notes = path.join(tmp.dir, 'notes.txt');
  await writeFile(notes, 'shopping list\n');
  const cases = [
    { lang: 'fr', file: noise, said: /n’est pas un son lisible/ },
    { lang: 'fr', file: notes, said: /n’est pas un son lisible/ },
    { lang: 'de', file: noise, said: /keine lesbare Audiodatei/ },
  ];
  for (const c of cases) {
    const page = await openStudio(browser, kluva.url, { storage: { 'kluva.lang': JSON.stringify(c.lang) }, expectConsole: [/status of 400/] });
    await dropFiles(page, [await fileArg(c.file)]);
    await page.waitForFunction(() => !!S.studio.error);
    const text = await statusText(page);
    assert.match(text, c.said, c.lang + ' ' + path.basename(c.file));
    assert.doesNotMatch(text, /Audio probe failed|Only mono/);
    await assertClean(page);
    await page.close();
  }
});

test('with the server stopped the page says Kluva is not running, keeps the file and retries once it answers', async () => {
  const own = await startKluva();
  const page = await openStudio(browser, own.url, { expectConsole: [/ERR_CONNECTION_REFUSED|Failed to load resource/] });
  await own.stop();
  await dropFiles(page, [await fileArg(wav)]);
  await page.waitForFunction(() => (document.getElementById('status')?.textContent || '').includes('Kluva ne tourne pas'));
  assert.match(await statusText(page), /make ui/);
  assert.equal(await page.evaluate(() => S.studio.file?.name), 'Night drive.wav');
  // The same port answers again: the file is inspected without a new drop.
  const again = await startKluva({ args: ['--port', String(own.port)] });
  try {
    await waitReady(page);
    assert.equal(await page.isDisabled('#convert'), false);
  } finally {
    await again.stop();
  }
  await page.close();
});

test('a file over 64 MiB is refused once, pointing to the watched folder', async () => {
  const big = path.join(tmp.dir, 'Long take.wav');
  await writeFile(big, Buffer.alloc(64 * 1024 * 1024 + 1));
  const page = await openStudio(browser, kluva.url);
  await page.setInputFiles('#file', big);
  await page.waitForFunction(() => S.studio.tooBig);
  const shown = await page.evaluate(() => {
    const visible = (el) => !!el && el.offsetParent !== null && !(/** @type {HTMLElement} */ (el)).hidden;
    return Array.from(document.querySelectorAll('#deckHint, #status, #toasts > *, #sig li'))
      .filter(visible).map((el) => el.textContent || '').filter((s) => s.includes('64'));
  });
  assert.equal(shown.length, 1, shown.join(' | '));
  assert.match(shown[0], /dossier surveillé/);
  await assertClean(page);
  await page.close();
});

test('390 px wide in German: no view scrolls sideways, and every view starts at its top', async () => {
  const page = await openPage(browser, kluva.url, { viewport: { width: 390, height: 844 }, storage: { 'kluva.lang': '"de"' } });
  for (const view of ['studio', 'watch', 'catalog', 'midi', 'chat']) {
    await page.evaluate((v) => show(v), view);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, view + ' is ' + width + ' px wide');
    await shot(page, 'journey-de-390-' + view);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  }
  await page.evaluate(() => show('watch'));
  assert.equal(await page.evaluate(() => Math.round(window.scrollY)), 0);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).hyphens), 'auto');
  await assertClean(page);
  await page.close();
});

/** Sends a text through the composer and waits until the thread has answered it. */
async function say(page, text) {
  const before = await page.evaluate(() => S.chat.thread.length);
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction((n) => S.chat.thread.length >= n + 2 && !S.chat.busy, before);
  // The reply right after this text: a preparation's outcome may land in the
  // thread at any moment, before or after it.
  return page.evaluate(({ n, sent }) => {
    let i = S.chat.thread.length - 1;
    while (i > n && !(S.chat.thread[i - 1].who === t('chat.me') && S.chat.thread[i - 1].text === sent)) i--;
    const m = S.chat.thread[i];
    return { text: m.text, link: m.link || '' };
  }, { n: before, sent: text });
}

test('the assistant stays in the conversation: it prepares and plays from there, links to the Studio, keeps its newest reply in view', async () => {
  const take = await clickTrack(path.join(tmp.dir, 'Chat take.wav'), 2, 0.5);
  const page = await openPage(browser, kluva.url + '#chat');
  page.setDefaultTimeout(0);
  let r = await say(page, '/convert');
  assert.deepEqual(r, { text: 'Dépose d’abord un fichier dans le Studio.', link: 'studio' });
  assert.equal(await page.evaluate(() => S.view), 'chat');

  await page.evaluate(async (b64) => {
    await select([new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'Chat take.wav')]);
  }, (await readFile(take)).toString('base64'));
  r = await say(page, 'convertis ce son');
  assert.equal(r.text, 'Conversion en cours…');
  // The outcome follows in the thread, with the way to the Studio.
  await page.waitForFunction(() => S.chat.thread.some((m) => m.text.startsWith('C’est dans la boîte')));
  assert.deepEqual(await published('Chat take'), ['Chat take.wav']);
  assert.equal(await page.evaluate(() => S.view), 'chat');

  // The reply says playback started (it checks the player itself); the sound
  // is short, so whether it still plays now is not asked.
  r = await say(page, 'joue');
  assert.deepEqual(r, { text: 'Lecture lancée.', link: 'studio' });
  r = await say(page, 'pause');
  assert.equal(r.text, 'En pause.');
  assert.equal(await page.evaluate(() => S.studio.playing), false);
  for (const text of ['/help', '/spark', 'hello']) await say(page, text);
  const seen = await page.evaluate(() => {
    const last = /** @type {HTMLElement} */ (document.querySelector('#chatThread .chat-msg:last-child')).getBoundingClientRect();
    const form = /** @type {HTMLElement} */ (document.getElementById('chatForm')).getBoundingClientRect();
    return { top: last.top, bottom: last.bottom, form: form.top, formBottom: form.bottom, height: innerHeight };
  });
  assert.ok(seen.top >= 0 && seen.bottom <= seen.form + 1 && seen.formBottom <= seen.height, JSON.stringify(seen));
  await assertClean(page);
  await page.close();
});

test('the built-in assistant answers in the page\'s language and names the key as its musicians do', async () => {
  const page = await openPage(browser, kluva.url + '#chat', { storage: { 'kluva.lang': '"de"' } });
  const r = await say(page, 'Welche Tonart hat der Groove?');
  assert.match(r.text, /^Erkannte Tonart: a-Moll\. /);
  await shot(page, 'journey-de-chat');
  await assertClean(page);
  await page.close();
});
