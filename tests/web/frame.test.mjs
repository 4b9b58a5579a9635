// The page's frame in a real browser against a real server: start-up,
// navigation and the keyboard, languages, toasts, the popover, the filters,
// storage that refuses access, progress rules, and accessibility.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { startKluva, launchBrowser, openPage, assertClean, shot, holdClock } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let kluva;
let browser;
let shared;
before(async () => {
  kluva = await startKluva();
  browser = await launchBrowser();
});
after(async () => {
  await shared?.close();
  await browser?.close();
  await kluva?.stop();
});

/**
 * A page with the animated scene held still: these tests are about the
 * frame, and a software-rendered scene only costs CPU time.
 */
function open(url, options = {}) {
  return openPage(browser, url, { ...options, storage: { 'kluva.bgFreeze': 'true', ...(options.storage || {}) } });
}

/** One page for the checks that need no fresh start (opened on first use). */
async function sharedPage() {
  shared ||= await open(kluva.url);
  return shared;
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent.trim());
const visibleView = (page) => page.$$eval('main > .view', (els) => els.filter((e) => !e.hidden).map((e) => e.id));

test('starts in French on the Studio, with the frame painted', async () => {
  const page = await open(kluva.url);
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal(await page.title(), 'Kluva · Studio');
  assert.deepEqual(await visibleView(page), ['v-studio']);
  assert.equal(await page.getAttribute('#nav-studio', 'aria-current'), 'page');
  assert.equal(await text(page, '#lang-code'), 'FR');
  assert.equal(await text(page, '.skip'), 'Aller au contenu');
  assert.equal(await text(page, '#nav-catalog .rail-lbl'), 'Catalogue');
  assert.equal(await page.getAttribute('#nav-watch', 'aria-label'), 'Dossier surveillé');
  assert.equal(await page.getAttribute('#nav-midi', 'data-tip'), 'MIDI virtuel · 4');
  assert.equal(await page.getAttribute('#settings', 'aria-label'), 'Réglages & langue · FR');
  assert.equal(await page.$$eval('#rail .rail-ico svg', (s) => s.length), 6);
  // Nothing but the page itself was asked for at start-up in French.
  assert.equal(await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/i18n/')).length), 0);
  await assertClean(page);
  await page.close();
});

test('a view starts the first time it is shown; only started views repaint; the scene waits for the first paint', async () => {
  const page = await openPage(browser, kluva.url + '#watch', { storage: { 'kluva.bgFreeze': 'false' } });
  const started = () => page.evaluate(() => [...STARTED].sort());
  assert.deepEqual(await started(), ['watch']);
  const inits = () => page.evaluate(() => performance.getEntriesByType('measure').filter((m) => m.name.startsWith('kluva:init ')).map((m) => m.name.slice(11)));
  assert.deepEqual(await inits(), ['watch']);
  // The catalog has not started: a language change leaves its texts alone
  // until it is shown, and then it shows them in the new language.
  await page.evaluate(() => setLang('en'));
  assert.equal(await page.textContent('#c-empty-btn'), 'Préparer mon premier son', 'untouched while not started');
  await page.keyboard.press('Alt+3');
  assert.deepEqual(await started(), ['catalog', 'watch']);
  assert.notEqual(await page.textContent('#c-empty-btn'), 'Préparer mon premier son');
  await page.keyboard.press('Alt+2');
  await page.keyboard.press('Alt+3');
  assert.deepEqual(await inits(), ['watch', 'catalog'], 'each view starts once');
  // The background is no view: it starts after the page was usable and painted.
  await page.waitForFunction(() => S.bg.started);
  const order = await page.evaluate(() => {
    const at = (name) => performance.getEntriesByName(name)[0].startTime;
    return { usable: at('kluva:usable'), painted: at('first-paint'), scene: at('kluva:background') };
  });
  assert.ok(order.scene > order.usable && order.scene >= order.painted, JSON.stringify(order));
  assert.equal(await page.evaluate(() => VIEWS.some((v) => v.name === 'bg')), false);
  await assertClean(page);
  await page.close();
});

test('the fragment names the first view; an unknown one means the Studio', async () => {
  for (const [hash, view, title] of [['#midi', 'v-midi', 'Kluva · MIDI virtuel'], ['#nope', 'v-studio', 'Kluva · Studio']]) {
    const page = await open(kluva.url + hash);
    assert.deepEqual(await visibleView(page), [view], hash);
    assert.equal(await page.title(), title);
    assert.equal(await page.evaluate(() => location.hash), '#' + view.slice(2));
    await assertClean(page);
    await page.close();
  }
});

test('Alt+digit opens a view, but not while typing, and a held key does not repeat', async () => {
  const page = await open(kluva.url);
  await page.keyboard.press('Alt+3');
  assert.deepEqual(await visibleView(page), ['v-catalog']);
  assert.equal(await page.title(), 'Kluva · Catalogue');
  assert.equal(await page.getAttribute('#nav-catalog', 'aria-current'), 'page');

  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'probe';
    document.getElementById('v-catalog').appendChild(input);
  });
  await page.focus('#probe');
  await page.keyboard.press('Alt+1');
  await page.keyboard.type('12');
  assert.deepEqual(await visibleView(page), ['v-catalog']);
  assert.equal(await page.inputValue('#probe'), '12');
  await page.$eval('#probe', (el) => el.blur());
  // A list box is no field for typing: Alt+digit still navigates from it,
  // while a plain digit stays with the list.
  await page.focus('#c-fmt');
  await page.keyboard.press('2');
  assert.deepEqual(await visibleView(page), ['v-catalog']);
  await page.keyboard.press('Alt+1');
  assert.deepEqual(await visibleView(page), ['v-studio']);
  await page.keyboard.press('Alt+3');

  const dispatch = (init) => page.evaluate((i) => document.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...i })), init);
  // By physical key: an AZERTY top row gives "&" for the first digit key.
  await dispatch({ key: '&', code: 'Digit1', altKey: true });
  assert.deepEqual(await visibleView(page), ['v-studio']);
  await dispatch({ key: '2', code: 'Digit2', ctrlKey: true, repeat: true });
  assert.deepEqual(await visibleView(page), ['v-studio'], 'a held key does not navigate');
  await dispatch({ key: '5', code: 'Digit5', altKey: true, shiftKey: true });
  assert.deepEqual(await visibleView(page), ['v-studio'], 'Shift keeps digits out of navigation');
  // Plain digits navigate outside fields, except in the MIDI view, whose pads own them.
  await page.keyboard.press('4');
  assert.deepEqual(await visibleView(page), ['v-midi']);
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await page.keyboard.press('2');
  assert.deepEqual(await visibleView(page), ['v-midi']);
  await page.keyboard.press('Meta+2');
  assert.deepEqual(await visibleView(page), ['v-watch']);

  // Space toggles playback in the Studio, not on a button, not in a field.
  await page.evaluate(() => {
    window.spaces = 0;
    document.getElementById('play').addEventListener('click', (e) => { window.spaces += 1; e.stopImmediatePropagation(); }, { capture: true });
  });
  await page.keyboard.press('1');
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  const playable = await page.evaluate(() => !document.getElementById('play').disabled);
  await page.keyboard.press('Space');
  await page.focus('#settings');
  await page.keyboard.press('Space');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.spaces), playable ? 1 : 0);
  await assertClean(page);
  await page.close();
});

const SPOT = {
  en: { skip: 'Skip to content', catalog: 'Catalog', title: 'Kluva · Studio', keys: 'Keyboard shortcuts', gear: 'Settings & language · EN' },
  es: { skip: 'Saltar al contenido', catalog: 'Catálogo', title: 'Kluva · Studio', keys: 'Atajos de teclado', gear: 'Ajustes e idioma · ES' },
  de: { skip: 'Zum Inhalt springen', catalog: 'Katalog', title: 'Kluva · Studio', keys: 'Tastenkürzel', gear: 'Einstellungen & Sprache · DE' },
  ja: { skip: '本文へスキップ', catalog: 'カタログ', title: 'Kluva · スタジオ', keys: 'キーボードショートカット', gear: '設定と言語 · JA' },
  fr: { skip: 'Aller au contenu', catalog: 'Catalogue', title: 'Kluva · Studio', keys: 'Raccourcis clavier', gear: 'Réglages & langue · FR' },
};

test('each language rewrites the texts; French comes back without a request', async () => {
  const page = await open(kluva.url);
  const requests = [];
  page.on('request', (r) => { if (/\/(i18n|texts)\//.test(r.url())) requests.push(r.url()); });
  for (const code of ['en', 'es', 'de', 'ja', 'fr']) {
    requests.length = 0;
    await page.click('#settings');
    await page.click(`#pop-langs [data-lang="${code}"]`);
    await page.waitForFunction((c) => document.documentElement.lang === c, code);
    const want = SPOT[code];
    assert.equal(await text(page, '.skip'), want.skip, code);
    assert.equal(await text(page, '#nav-catalog .rail-lbl'), want.catalog, code);
    assert.equal(await page.title(), want.title, code);
    assert.equal(await page.$eval('#pop h3:not(#pop-lang-h)', (h) => h.textContent), want.keys, code);
    assert.equal(await page.getAttribute('#settings', 'aria-label'), want.gear, code);
    assert.equal(await text(page, '#lang-code'), code.toUpperCase());
    assert.equal(await page.getAttribute(`#pop-langs [data-lang="${code}"]`, 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('kluva.lang')), JSON.stringify(code));
    const voice = { fr: 'fr-FR', en: 'en-US', es: 'es-ES', de: 'de-DE', ja: 'ja-JP' }[code];
    assert.equal(await page.evaluate(() => localStorage.getItem('kluva.voiceLang')), JSON.stringify(voice));
    if (code === 'fr') assert.deepEqual(requests, [], 'French needs no document');
    else {
      assert.deepEqual(requests.map((u) => new URL(u).pathname + new URL(u).search).sort(),
        [`/i18n/${code}.json?v=22`, `/texts/${code}.json?v=22`], 'the document and the page\'s own texts, together');
    }
    if (await page.isVisible('#pop')) await page.keyboard.press('Escape');
  }
  assert.ok(await page.evaluate(() => sessionStorage.getItem('kluva.i18n.22.ja')), 'documents are kept for the session');
  // Switching language while the demo groove plays keeps it playing.
  await page.waitForFunction(() => !document.getElementById('play').disabled);
  await page.click('#play');
  await page.waitForFunction(() => S.studio.playing === true);
  await page.evaluate(() => setLang('en'));
  assert.equal(await page.evaluate(() => S.studio.playing), true);
  await page.click('#play');
  // A document already fetched in this session is not asked for again.
  requests.length = 0;
  await page.evaluate(() => setLang('de'));
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.deepEqual(requests, []);
  await assertClean(page);
  await page.close();
});

test('a stored language applies at start-up; a browser language is only suggested', async () => {
  const stored = await open(kluva.url, { storage: { 'kluva.lang': '"ja"' } });
  await stored.waitForFunction(() => document.documentElement.lang === 'ja');
  assert.equal(await text(stored, '.skip'), '本文へスキップ');
  await assertClean(stored);
  await stored.close();

  const suggested = await open(kluva.url, { locale: 'de-DE' });
  assert.equal(await suggested.getAttribute('html', 'lang'), 'fr');
  await suggested.click('#settings');
  assert.equal(await suggested.$eval('[data-lang="de"]', (b) => b.classList.contains('suggested')), true);
  assert.equal(await suggested.isVisible('#pop-suggest'), true);
  await assertClean(suggested);
  await suggested.close();
});

test('a document served for another locale keeps French and says why', async () => {
  const page = await open(kluva.url, { expectConsole: [/status of 503/] });
  const french = readFileSync(new URL('../../assets/i18n/fr.json', import.meta.url), 'utf8');
  await page.route('**/i18n/ja.json*', (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8', headers: { 'X-Kluva-Locale': 'fr' }, body: french,
  }));
  await page.route('**/i18n/es.json*', (route) => route.fulfill({ status: 503, body: 'busy' }));
  await page.click('#settings');
  const prefetched = page.waitForRequest('**/i18n/de.json?v=22');
  await page.hover('[data-lang="de"]');
  await prefetched;
  assert.equal(await page.getAttribute('html', 'lang'), 'fr', 'hovering only fetches');
  await page.click('[data-lang="ja"]');
  const toastEl = page.locator('#toasts .toast').last();
  await toastEl.waitFor();
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal(await text(page, '.skip'), 'Aller au contenu');
  assert.equal(await toastEl.locator('strong').textContent(), 'Langue indisponible pour l\'instant');
  assert.equal(await toastEl.locator('.toast-body').textContent(), 'Kluva reste en français, la lecture continue. (locale ja absente de ce build)');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.lang')), null, 'a failed choice is not stored');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kluva.i18n.22.ja')), null);
  await page.evaluate(() => setLang('es'));
  assert.match(await page.locator('#toasts .toast .toast-body').last().textContent(), /\(HTTP 503\)$/);
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  await assertClean(page);
  await page.close();
});

test('a fourth toast pushes the oldest out at once; toasts fade after 2.8 s', async () => {
  const page = await open(kluva.url, { clock: true });
  await holdClock(page);
  const shown = () => page.$$eval('#toasts .toast:not(.out)', (s) => s.map((e) => e.textContent));
  await page.evaluate(() => ['un', 'deux', 'trois', 'quatre'].forEach((n) => toast('info', n, '')));
  assert.deepEqual(await page.$$eval('#toasts .toast strong', (s) => s.map((e) => e.textContent)), ['deux', 'trois', 'quatre']);
  await page.clock.runFor(2790);
  assert.deepEqual(await shown(), ['deux', 'trois', 'quatre']);
  await page.clock.runFor(20);
  assert.deepEqual(await shown(), [], 'fading after 2.8 s');
  await page.clock.runFor(300);
  assert.equal(await page.locator('#toasts .toast').count(), 0, 'gone once faded');
  await assertClean(page);
  await page.close();
});

test('the XP filter removes experience points and nothing else', async () => {
  const page = await sharedPage();
  const cases = [
    ['Lance l’écoute : +15 XP par son traité.', 'Lance l’écoute.'],
    ['Son préparé (+25 XP) avec soin.', 'Son préparé avec soin.'],
    ['EXPORT prêt', 'EXPORT prêt'],
    ['Bravo +10 XP ×1.5 !', 'Bravo !'],
    ['Série de 3 jours : XP doublés', 'Série de 3 jours'],
    ['Niveau XP atteint, bravo .', 'Niveau atteint, bravo.'],
    ['連続3日：+30 XP。', '連続3日。'],
    ['XPLORER et XPS restent', 'XPLORER et XPS restent'],
    ['Pas de mention ici  , ni là', 'Pas de mention ici  , ni là'],
  ];
  const got = await page.evaluate((cs) => cs.map(([input]) => xpFilter(input)), cases);
  assert.deepEqual(got, cases.map(([, want]) => want));
  await assertClean(page);
});

test('texts are filtered once, when they arrive: experience points go, pictographs become icons or go', async () => {
  const page = await open(kluva.url);
  const english = JSON.parse(readFileSync(new URL('../../assets/i18n/en.json', import.meta.url), 'utf8'));
  english['a11y.skip'] = 'Hot 🔥🔥 and 😀  happy ⚠️ end';
  english['i18n.na'] = 'Ready 🎸 to play 🤖';
  english['cat.expired'] = 'Expired (+25 XP): prepare it again.';
  await page.route('**/i18n/en.json*', (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8', headers: { 'X-Kluva-Locale': 'en' }, body: JSON.stringify(english),
  }));
  // Counts the filters' work: texts already clean pass through t() untouched.
  await page.evaluate(() => {
    const plain = window.xpFilter;
    window.xpCalls = 0;
    window.xpFilter = (text) => { window.xpCalls++; return plain(text); };
  });
  assert.equal(await page.evaluate(() => setLang('en')), true);
  const calls = await page.evaluate(() => window.xpCalls);
  assert.ok(calls > 300, 'every text of both tables was filtered on arrival');
  const skip = await page.evaluate(() => {
    const el = document.querySelector('.skip');
    return { text: el.textContent, icons: el.querySelectorAll('.pict svg').length };
  });
  assert.deepEqual(skip, { text: 'Hot  and happy  end', icons: 2 }, 'the repeated fire is drawn once, the warning once');
  assert.equal(await page.evaluate(() => t('i18n.na')), 'Ready 🎸 to play ');
  assert.equal(await page.evaluate(() => t('cat.expired')), 'Expired: prepare it again.');
  await page.evaluate(() => { for (let i = 0; i < 50; i++) t('cat.expired'); });
  assert.equal(await page.evaluate(() => window.xpCalls), calls, 'showing a text filters nothing again');
  await assertClean(page);
  await page.close();
});

test('the settings popover: switches, focus trap, Escape and outside clicks', async () => {
  const page = await open(kluva.url);
  await page.click('#settings');
  assert.equal(await page.isVisible('#pop'), true);
  assert.equal(await page.getAttribute('#settings', 'aria-expanded'), 'true');
  // Tab cycles inside: from the last control back to the first.
  const count = await page.$$eval('#pop button', (b) => b.filter((x) => x.offsetParent).length);
  const first = await page.evaluate(() => document.activeElement.id || document.activeElement.dataset.lang);
  for (let i = 0; i < count; i++) await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id || document.activeElement.dataset.lang), first);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.getElementById('pop').contains(document.activeElement)), true);
  // Shortcuts do nothing while it is open.
  await page.keyboard.press('Alt+2');
  assert.deepEqual(await visibleView(page), ['v-studio']);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#pop'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings');

  // The precise analysis is on by default; turning it off is stored and
  // makes the Studio ask for the standard analysis.
  await page.click('#settings');
  assert.equal(await page.getAttribute('#sw-analysis', 'aria-checked'), 'true');
  assert.equal(await page.evaluate(() => studioHeaders()['X-Analysis']), undefined);
  await page.click('#sw-analysis');
  assert.equal(await page.getAttribute('#sw-analysis', 'aria-checked'), 'false');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.analysis')), '"standard"');
  assert.equal(await page.evaluate(() => studioHeaders()['X-Analysis']), 'standard');
  await page.click('#sw-analysis');
  assert.equal(await page.evaluate(() => store.get('analysis')), 'precise');
  // The sound switch stores its choice and says so.
  await page.click('#sw-sound');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.uiSound')), 'false');
  assert.equal(await page.locator('#toasts .toast strong').last().textContent(), 'Sons d’interface coupés');
  assert.equal(await page.evaluate(() => snd('click')), false, 'no sound while sounds are off');
  // A click outside closes it; a click on a toast does not.
  await page.click('#toasts .toast');
  assert.equal(await page.isVisible('#pop'), true);
  await page.mouse.click(900, 400);
  assert.equal(await page.isVisible('#pop'), false);
  // Opening a view closes it too.
  await page.click('#settings');
  await page.click('#nav-watch');
  assert.equal(await page.isVisible('#pop'), false);
  await assertClean(page);
  await page.close();
});

test('system notifications follow the browser\'s permission', async () => {
  const page = await open(kluva.url);
  const lastToast = () => page.locator('#toasts .toast strong').last().textContent();
  await page.click('#settings');
  // Refused by the user.
  await page.evaluate(() => { Notification.requestPermission = async () => 'denied'; });
  await page.click('#sw-notif');
  await page.waitForFunction(() => document.querySelector('#toasts .toast'));
  assert.equal(await lastToast(), 'Permission refusée');
  assert.equal(await page.getAttribute('#sw-notif', 'aria-checked'), 'false');
  // Granted: on, then off again.
  await page.context().grantPermissions(['notifications']);
  await page.click('#sw-notif');
  await page.waitForFunction(() => document.getElementById('sw-notif').getAttribute('aria-checked') === 'true');
  assert.equal(await lastToast(), 'Notifications activées');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.notif')), 'true');
  await page.click('#sw-notif');
  assert.equal(await lastToast(), 'Notifications système coupées');
  assert.equal(await page.evaluate(() => localStorage.getItem('kluva.notif')), 'false');
  // A browser without notifications says so.
  await page.evaluate(() => { delete window.Notification; });
  await page.click('#sw-notif');
  assert.equal(await lastToast(), 'Notifications système indisponibles');
  assert.equal(await page.getAttribute('#sw-notif', 'aria-checked'), 'false');
  await assertClean(page);
  await page.close();
});

test('rail dots and the catalog badge follow the status', async () => {
  const page = await sharedPage();
  const state = (recent, running, playing) => page.evaluate(([r, w, m]) => {
    S.watch = Object.assign(S.watch || {}, { status: { running: w, recent: Array.from({ length: r }, (_, i) => 'a' + i), recent_bpms: Array.from({ length: r }, () => null) } });
    S.midi = Object.assign(S.midi || {}, { status: { playing: m, running: m, starting: false, error: '' } });
    paintRail();
    const badge = document.getElementById('badge-catalog');
    return [badge.hidden ? '' : badge.textContent, !document.getElementById('dot-watch').hidden, !document.getElementById('dot-midi').hidden,
      document.getElementById('st-watch').textContent, document.getElementById('st-midi').textContent];
  }, [recent, running, playing]);
  const base = await page.evaluate(() => (S.studio && S.studio.results ? S.studio.results.length : 0));
  assert.equal(base, 0);
  assert.deepEqual(await state(0, false, false), ['', false, false, 'En pause', 'Prêt']);
  assert.deepEqual(await state(12, true, true), ['12', true, true, 'À l’écoute', 'En lecture']);
  assert.deepEqual(await state(100, false, false), ['99+', false, false, 'En pause', 'Prêt']);
  assert.deepEqual(await state(99, false, false), ['99', false, false, 'En pause', 'Prêt']);
  // Results of this page count too, and the popover counts them.
  const session = await page.evaluate(() => {
    const saved = S.studio;
    const out = [];
    for (const n of [1, 2]) {
      S.studio = { results: Array.from({ length: n }, (_, i) => ({ id: i })) };
      paintRail();
      out.push(document.getElementById('pop-session').textContent, document.getElementById('badge-catalog').textContent);
    }
    S.studio = saved;
    paintRail();
    return out;
  });
  assert.deepEqual(session, ['1 son préparé · session', '99+', '2 sons préparés · session', '99+']);
  await assertClean(page);
});

test('interface sounds: clicks answer, a bloom holds the others, the player lowers them', async () => {
  const page = await open(kluva.url, { clock: true });
  await page.mouse.click(700, 60); // a gesture lets the audio context run
  await page.waitForFunction(() => audioContext() && audioContext().state === 'running');
  await holdClock(page);
  const held = await page.evaluate(() => [snd('bloom'), snd('click'), snd('pause')]);
  assert.deepEqual(held, [true, false, true], 'a bloom holds clicks, not a pause');
  await page.clock.runFor(299);
  assert.equal(await page.evaluate(() => snd('click')), false, 'still held just before 300 ms');
  await page.clock.runFor(2);
  const rules = await page.evaluate(async () => {
    const out = {};
    out.clickLater = snd('click');
    out.gain = Math.round(sfxGain.gain.value * 100) / 100;
    const saved = S.studio;
    S.studio = Object.assign({}, saved, { playing: true });
    snd('nav');
    out.gainPlaying = Math.round(sfxGain.gain.value * 100) / 100;
    S.studio = saved;
    out.all = ['click', 'nav', 'pause', 'gb', 'ai', 'mute', 'drop', 'analysis', 'convert', 'error'].every((n) => snd(n));
    out.unknown = snd('nope');
    return out;
  });
  assert.deepEqual(rules, { clickLater: true, gain: 0.3, gainPlaying: 0.16, all: true, unknown: false });
  // Buttons answer with "click", the rail with "nav"; the sound switch has its own.
  await page.evaluate(() => { window.heard = []; window.snd = (n) => { window.heard.push(n); return true; }; });
  await page.click('#nav-watch');
  await page.click('#settings');
  await page.click('#sw-analysis');
  await page.click('#sw-sound');
  assert.deepEqual(await page.evaluate(() => window.heard), ['nav', 'nav', 'click', 'mute']);
  // The session timer shows in the brand's tooltip once started.
  assert.equal(await text(page, '#brand-tip'), 'En studio · prêt');
  await page.evaluate(() => startFlow());
  assert.equal(await text(page, '#brand-tip'), 'En studio · 0\u00a0min');
  await assertClean(page);
  await page.close();
});

test('the streak keeps one skipped day with a freeze and earns freezes weekly', async () => {
  const page = await sharedPage();
  const run = (days, start) => page.evaluate(([ds, p]) => {
    S.progress = Object.assign(progressDefaults(), p);
    for (const d of ds) markDay(new Date(d + 'T10:00:00'));
    return { streak: S.progress.streak, freezes: S.progress.freezes, best: S.progress.best, lastDay: S.progress.lastDay };
  }, [days, start || {}]);
  // Monday, then Thursday: three days later, even a freeze can't keep it.
  assert.deepEqual(await run(['2026-03-02', '2026-03-05']), { streak: 1, freezes: 1, best: 1, lastDay: '2026-03-05' });
  // Monday, then Wednesday: the freeze covers Tuesday.
  assert.deepEqual(await run(['2026-03-02', '2026-03-04']), { streak: 2, freezes: 0, best: 2, lastDay: '2026-03-04' });
  // Twice the same day counts once; a daylight-saving night is still one day.
  assert.deepEqual(await run(['2026-03-28', '2026-03-28', '2026-03-29', '2026-03-30']), { streak: 3, freezes: 1, best: 3, lastDay: '2026-03-30' });
  // The seventh day in a row earns a freeze, but never a third one.
  const week = Array.from({ length: 7 }, (_, i) => `2026-05-0${i + 1}`);
  assert.deepEqual(await run(week), { streak: 7, freezes: 2, best: 7, lastDay: '2026-05-07' });
  assert.deepEqual(await run(week, { freezes: 2 }), { streak: 7, freezes: 2, best: 7, lastDay: '2026-05-07' });
  // Stored members of another version are kept; the daily map keeps 14 days.
  const merged = await page.evaluate(() => {
    localStorage.setItem('kluva.progress.v1', JSON.stringify({ streak: 4, extra: 'kept', daily: Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`2026-01-${String(i + 1).padStart(2, '0')}`, { min: 1, conv: 0, watch: 0 }])) }));
    loadProgress();
    countConv();
    const saved = JSON.parse(localStorage.getItem('kluva.progress.v1'));
    return { streak: saved.streak, freezes: saved.freezes, extra: saved.extra, conv: saved.conv, days: Object.keys(saved.daily).length, oldest: Object.keys(saved.daily).sort()[0] };
  });
  assert.deepEqual(merged, { streak: 4, freezes: 1, extra: 'kept', conv: 1, days: 14, oldest: '2026-01-08' });
  await assertClean(page);
});

test('requests: JSON errors, plain-text errors and offline failures', async () => {
  const page = await open(kluva.url, { expectConsole: [/status of 40[03]/, /ERR_CONNECTION_REFUSED/] });
  await page.route('**/probe/*', (route) => {
    const which = new URL(route.request().url()).pathname.split('/').pop();
    if (which === 'json') return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"Nope"}' });
    if (which === 'text') return route.fulfill({ status: 403, body: 'Forbidden origin' });
    if (which === 'ok') return route.fulfill({ status: 200, contentType: 'application/json', body: '{"a":1}' });
    if (which === 'post') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ h: route.request().headers()['x-kluva'], m: route.request().method() }) });
    return route.abort('connectionrefused');
  });
  const got = await page.evaluate(async () => {
    const out = {};
    for (const w of ['json', 'text', 'down']) {
      try { await api('/probe/' + w); out[w] = 'no error'; } catch (e) { out[w] = errText(e); }
    }
    out.ok = (await api('/probe/ok')).a;
    out.post = await post('/probe/post');
    out.offline = ['Failed to fetch', 'Load failed', 'NetworkError when attempting to fetch resource.', 'fetch failed', 'Not a NetworkErrorish'].map((m) => isOffline(new Error(m)));
    return out;
  });
  assert.deepEqual(got, {
    json: 'Nope', text: 'Forbidden origin', down: 'Connexion impossible.', ok: 1, post: { h: '1', m: 'POST' },
    offline: [true, true, true, true, false],
  });
  await assertClean(page);
  await page.close();
});

test('storage that throws on access does not break the page', async () => {
  const page = await open(kluva.url + '#watch', {
    init: () => {
      for (const name of ['localStorage', 'sessionStorage']) {
        Object.defineProperty(window, name, { get() { throw new DOMException('denied', 'SecurityError'); } });
      }
    },
  });
  assert.deepEqual(await visibleView(page), ['v-watch']);
  await page.click('#settings');
  await page.click('#sw-analysis');
  await page.click('[data-lang="en"]');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await text(page, '.skip'), 'Skip to content');
  assert.equal(await page.evaluate(() => store.get('lang', 'none')), 'none');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Alt+1');
  assert.deepEqual(await visibleView(page), ['v-studio']);
  await assertClean(page);
  await page.close();
});

test('no serious or critical accessibility violations, popover closed and open', async () => {
  const page = await open(kluva.url);
  await page.addScriptTag({ content: AXE });
  const audit = () => page.evaluate(async () => {
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
  });
  for (const lang of ['fr', 'ja']) {
    await page.evaluate((l) => setLang(l), lang);
    assert.deepEqual(await audit(), [], lang + ', closed');
    await page.click('#settings');
    // Contrast is judged on the settled popover, not mid-fade.
    await page.evaluate(() => Promise.all(document.getElementById('pop').getAnimations({ subtree: true }).map((a) => a.finished)));
    assert.deepEqual(await audit(), [], lang + ', popover open');
    await shot(page, `frame-pop-${lang}`);
    await page.keyboard.press('Escape');
  }
  await assertClean(page);
  await page.close();
});

test('the frame holds from 1024×640 to 2560×1440, in Japanese too', async () => {
  const page = await open(kluva.url, { storage: { 'kluva.lang': '"ja"' } });
  await page.waitForFunction(() => document.documentElement.lang === 'ja');
  await page.click('#settings');
  for (const viewport of [{ width: 1024, height: 640 }, { width: 2560, height: 1440 }, { width: 1280, height: 800 }]) {
    await page.setViewportSize(viewport);
    const fits = await page.evaluate(() => {
      const out = [];
      const inside = (el) => {
        const r = el.getBoundingClientRect();
        return r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5 && r.left >= -0.5 && r.top >= -0.5;
      };
      for (const el of document.querySelectorAll('#rail .rail-btn, #pop')) if (!inside(el)) out.push('outside: ' + (el.id || el.className));
      for (const el of document.querySelectorAll('#rail .rail-lbl, #pop .lang-name, #pop .switch-text > span:first-child')) {
        if (el.scrollWidth > el.clientWidth + 1) out.push('clipped: ' + el.textContent);
      }
      return out;
    });
    assert.deepEqual(fits, [], `${viewport.width}×${viewport.height}`);
    await shot(page, `frame-ja-${viewport.width}`);
  }
  await assertClean(page);
  await page.close();
});
