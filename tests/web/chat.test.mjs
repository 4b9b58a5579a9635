// The assistant: the command interpreter as a table run inside the page, the
// thread's replies, and commands that drive the real server and the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startKluva, launchBrowser, openPage, assertClean, shot } from './harness.mjs';
import { clickTrack, midiBytes, scratch, script } from './studio-fixtures.mjs';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let kluva;
let browser;
let tmp;
let openLog;
let midiLog;
before(async () => {
  tmp = await scratch();
  openLog = path.join(tmp.dir, 'open.log');
  midiLog = path.join(tmp.dir, 'midi.log');
  const opener = await script(path.join(tmp.dir, 'open.sh'), `printf '%s\\n' "$*" >> '${openLog}'`);
  kluva = await startKluva({ env: { KLUVA_OPEN: opener, KLUVA_MIDI_LOG: midiLog } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kluva?.stop();
  await tmp?.remove();
});

// Results of the session, the Studio's selection and the state of the player,
// as the interpreter sees them.
const CTX = {
  mode: 'default', hasSound: true, playing: false, fileReady: true, rateDisabled: false, normDisabled: false,
  results: [{ id: 1, name: 'beat_a.wav' }, { id: 2, name: 'beat_b.wav' }, { id: 3, name: 'Night Drive.mid', midi: true }],
  selected: { id: 1, name: 'beat_a.wav' },
  midiTarget: { id: 3, name: 'Night Drive.mid', midi: true },
};
const AMBIG = 'Plusieurs sons correspondent à «\u00a0beat\u00a0»\u00a0: beat_a.wav, beat_b.wav. Précise le nom complet.';

// [text, context changes, expected: rule, and any of act / ai / key / target id / view / rate / on / fail]
const CASES = [
  // 1. Negation, in the five languages, with apostrophes and spaces folded first
  ['ne lance pas la lecture', {}, { rule: 'negation', key: 'chat.cmd.neg' }],
  ['NE  LANCE\u00a0PAS la lecture', {}, { rule: 'negation' }],
  ['n’ouvre jamais garageband', {}, { rule: 'negation' }],
  ['je ne veux rien convertir', {}, { rule: 'negation' }],
  ['pas de normalisation', {}, { rule: 'negation' }],
  ["pas d'effet", {}, { rule: 'negation' }],
  ['plutôt pas', {}, { rule: 'negation' }],
  ['convertir sans normaliser', {}, { rule: 'negation' }],
  ["don't play it", {}, { rule: 'negation' }],
  ['do not convert', {}, { rule: 'negation' }],
  ['no thanks', {}, { rule: 'negation' }],
  ['nope', {}, { rule: 'negation' }],
  ['no quiero convertir', {}, { rule: 'negation' }],
  ['nunca abras eso', {}, { rule: 'negation' }],
  ['nicht abspielen', {}, { rule: 'negation' }],
  ['keine normalisierung', {}, { rule: 'negation' }],
  ['再生しない', {}, { rule: 'negation' }],
  ['変換はいらない', {}, { rule: 'negation' }],
  ['いいえ', {}, { rule: 'negation' }],
  // 2. Questions: typed ones about tempo, key or chords go to the AI, the rest get a local answer
  ['quel est le tempo ?', {}, { rule: 'question', ai: true }],
  ['quels accords pour ce son', {}, { rule: 'question', ai: true }],
  ['comment ouvrir le finder ?', {}, { rule: 'question', key: 'chat.cmd.ask' }],
  ['quel tempo ? normalise-le', {}, { rule: 'question', key: 'chat.cmd.ask' }],
  ['/quel est le tempo ?', {}, { rule: 'question', key: 'chat.cmd.ask' }],
  ["qu'est-ce que tu fais", {}, { rule: 'question', key: 'chat.cmd.ask' }],
  ['peux-tu jouer le son', {}, { rule: 'question', key: 'chat.cmd.ask' }],
  ['what tempo is this', {}, { rule: 'question', ai: true }],
  ['should i use a delay here', {}, { rule: 'question', ai: true }],
  ['where is my file', {}, { rule: 'question', key: 'chat.cmd.ask' }],
  ['¿qué tempo tiene?', {}, { rule: 'question', ai: true }],
  ['cómo abro el archivo', {}, { rule: 'question', key: 'chat.cmd.ask' }],
  ['wie ist das tempo', {}, { rule: 'question', ai: true }],
  ['welche akkorde passen', {}, { rule: 'question', ai: true }],
  ['テンポはいくつですか', {}, { rule: 'question', ai: true }],
  ['どうやって開きますか', {}, { rule: 'question', key: 'chat.cmd.ask' }],
  // 3. Help
  ...['help', 'aide', 'ayuda', 'hilfe', '?', 'ヘルプ', '/help', '/?'].map((s) => [s, {}, { rule: 'help', key: 'chat.help' }]),
  // 4. Spark
  ['/spark', {}, { rule: 'spark', act: 'spark' }],
  ['spark', {}, { rule: 'spark', act: 'spark' }],
  // 5. Views
  ['/studio', {}, { rule: 'view', view: 'studio' }],
  ['/watch', {}, { rule: 'view', view: 'watch' }],
  ['go to midi', {}, { rule: 'view', view: 'midi' }],
  ['show catalog view', {}, { rule: 'view', view: 'catalog' }],
  ['va sur catalog', {}, { rule: 'view', view: 'catalog' }],
  ['ouvre chat', {}, { rule: 'view', view: 'chat' }],
  ['aller au studio', {}, { rule: 'view', view: 'studio' }],
  ['ir a midi', {}, { rule: 'view', view: 'midi' }],
  ['abre watch vista', {}, { rule: 'view', view: 'watch' }],
  ['zeige catalog ansicht', {}, { rule: 'view', view: 'catalog' }],
  ['öffne midi', {}, { rule: 'view', view: 'midi' }],
  ['midi画面', {}, { rule: 'view', view: 'midi' }],
  // 6. Pause
  ...['pause', 'pausar', 'pausieren', '一時停止'].map((s) => [s, { playing: true }, { rule: 'pause', act: 'pause', key: 'chat.cmd.paused' }]),
  ['pause', { hasSound: false }, { rule: 'pause', key: 'chat.cmd.noaudio' }],
  // 7. Play
  ...['play', 'preview', 'listen', 'écoute', 'écouter', 'lecture', 'reproducir', 'escuchar', 'abspielen', 'wiedergabe', '再生', '/play']
    .map((s) => [s, {}, { rule: 'play', act: 'play', key: 'chat.cmd.playing', view: 'studio' }]),
  ['/play', { playing: true }, { rule: 'play', act: 'pause', key: 'chat.cmd.paused' }],
  ['play', { hasSound: false }, { rule: 'play', key: 'chat.cmd.noaudio' }],
  // Everyday ways to say it, in the five languages
  ...['joue', 'joue-le', 'joue ce son', 'play it', 'play this track', 'reprodúcelo', 'spiel es ab', 'spiel den song',
    '再生して', 'この曲を再生して']
    .map((s) => [s, {}, { rule: 'play', act: 'play', key: 'chat.cmd.playing', view: 'studio' }]),
  ['joue le midi', {}, { rule: 'midiSend' }],
  // 8. Prepare
  ...['/convert', 'convert', 'convertir ce son', 'konvertieren', 'please convert', 'bitte konvertieren', 'puedes convertir']
    .map((s) => [s, {}, { rule: 'prepare', act: 'convert', key: 'chat.cmd.converting', view: 'studio' }]),
  ['/convert', { fileReady: false }, { rule: 'prepare', key: 'msg.nofile' }],
  ...['convertis ce son', 'prépare-le', 'convert this', 'prepare it', 'conviértelo', 'prepara el sonido', 'bereite es vor',
    'wandle den song um', 'この音を変換して', '準備して']
    .map((s) => [s, {}, { rule: 'prepare', act: 'convert', key: 'chat.cmd.converting', view: 'studio' }]),
  ['preparation tips', {}, { rule: 'ai', ai: true }],
  ['i will convert it later', {}, { rule: 'ai', ai: true }],
  // 9. Quality
  ['/48k', {}, { rule: 'quality', act: 'rate', rate: '48000' }],
  ['/44k', {}, { rule: 'quality', act: 'rate', rate: '44100' }],
  ['qualité 44,1 khz', {}, { rule: 'quality', act: 'rate', rate: '44100' }],
  ['44.1k please', {}, { rule: 'quality', act: 'rate', rate: '44100' }],
  ['/48k', { rateDisabled: true }, { rule: 'quality', key: 'chat.cmd.rate.midi' }],
  ['1448kb', {}, { rule: 'ai', ai: true }],
  // 10. Normalisation
  ['/normalize on', {}, { rule: 'normalise', act: 'norm', on: true }],
  ['/normalize off', {}, { rule: 'normalise', act: 'norm', on: false }],
  ['normalisation désactiver', {}, { rule: 'normalise', act: 'norm', on: false }],
  ['normalizar desactivar', {}, { rule: 'normalise', act: 'norm', on: false }],
  ['normalisierung aus', {}, { rule: 'normalise', act: 'norm', on: false }],
  ['normalize オフ', {}, { rule: 'normalise', act: 'norm', on: false }],
  ['normalise', { normDisabled: true }, { rule: 'normalise', key: 'chat.cmd.norm.midi' }],
  // 11. Stop MIDI
  ...['/midi stop', 'stop midi', 'arrête le midi', 'arrêter midi', 'detener midi', 'parar midi', 'midi stoppen']
    .map((s) => [s, {}, { rule: 'midiStop', act: 'midiStop' }]),
  // 12. Send MIDI
  ...['/midi send', 'send midi', 'joue le midi', 'envoie le midi', 'envoyer midi', 'enviar midi', 'midi play']
    .map((s) => [s, {}, { rule: 'midiSend', act: 'midiSend', target: 3 }]),
  ['/midi send', { midiTarget: null }, { rule: 'midiSend', key: 'chat.cmd.midi.none', fail: true }],
  // 13. Stop watching
  ...['/watch stop', 'stop watch', 'arrête le dossier', 'detener carpeta', 'ordner stoppen', 'stop folder']
    .map((s) => [s, {}, { rule: 'watchStop', act: 'watchStop' }]),
  // 14. Start watching
  ...['/watch start', 'start watch', 'lance le dossier', 'démarrer dossier', 'iniciar carpeta', 'ordner starten']
    .map((s) => [s, {}, { rule: 'watchStart', act: 'watchStart' }]),
  // 15. Open in GarageBand, with the target resolved
  ['/open', {}, { rule: 'open', act: 'open', target: 1 }],
  ['/open beat', {}, { rule: 'open', key: 'chat.cmd.ambig', fail: true, text: AMBIG }],
  ['/open beat_b.wav', {}, { rule: 'open', act: 'open', target: 2 }],
  ['/open BEAT_B', {}, { rule: 'open', act: 'open', target: 2 }],
  ['/open « night »', {}, { rule: 'open', act: 'open', target: 3 }],
  ['/open "drive"', {}, { rule: 'open', act: 'open', target: 3 }],
  ['/open “night drive”', {}, { rule: 'open', act: 'open', target: 3 }],
  ['/open „Night“', {}, { rule: 'open', act: 'open', target: 3 }],
  ['ouvre night drive.mid dans garageband', {}, { rule: 'open', act: 'open', target: 3 }],
  ['ouvre le son dans garageband', {}, { rule: 'open', act: 'open', target: 1 }],
  ['lance garageband', {}, { rule: 'open', act: 'open', target: 1 }],
  ['open the track', {}, { rule: 'open', act: 'open', target: 1 }],
  ['abre la canción', {}, { rule: 'open', act: 'open', target: 1 }],
  ['öffne den song', {}, { rule: 'open', act: 'open', target: 1 }],
  ['この曲を開いて', {}, { rule: 'open', act: 'open', target: 1 }],
  ['現在のファイル開く', {}, { rule: 'open', act: 'open', target: 1 }],
  ['/open solo.wav', {}, { rule: 'open', key: 'chat.cmd.notfound', fail: true,
    text: 'Je ne trouve pas «\u00a0solo.wav\u00a0». Sons disponibles\u00a0: beat_a.wav, beat_b.wav, Night Drive.mid.' }],
  ['/open solo', { results: [], selected: null }, { rule: 'open', key: 'chat.cmd.notfound.empty', fail: true }],
  ['/open', { results: [], selected: null }, { rule: 'open', key: 'chat.cmd.open.none', fail: true }],
  // 16. Reveal
  ['/reveal', {}, { rule: 'reveal', act: 'reveal', target: 1 }],
  ['reveal beat_b', {}, { rule: 'reveal', act: 'reveal', target: 2 }],
  ['montre le son dans le finder', {}, { rule: 'reveal', act: 'reveal', target: 1 }],
  ['/reveal', { results: [], selected: null }, { rule: 'reveal', key: 'chat.cmd.reveal.none', fail: true }],
  // 17. Unknown
  ['/tempo', {}, { rule: 'unknown', key: 'chat.cmd.unknown', fail: true }],
  ['bonjour', {}, { rule: 'ai', ai: true }],
];

test('the interpreter applies its rules in order in every language', async () => {
  const page = await openPage(browser, kluva.url);
  const got = await page.evaluate(({ cases, base }) => cases.map(([text, change]) => {
    const a = interpretCommand(text, { ...base, ...change });
    return {
      rule: a.rule, act: a.act, ai: a.ai, key: a.reply && a.reply.key, target: a.target && a.target.id,
      view: a.view, rate: a.rate, on: a.on, fail: a.fail,
      text: a.reply ? t(a.reply.key, a.reply.vals) : undefined,
    };
  }), { cases: CASES, base: CTX });
  const wrong = [];
  CASES.forEach(([text, , want], i) => {
    for (const [k, v] of Object.entries(want)) {
      if (got[i][k] !== v) wrong.push(`${JSON.stringify(text)}: ${k} = ${JSON.stringify(got[i][k])}, expected ${JSON.stringify(v)}`);
    }
    if (!('ai' in want) && got[i].ai) wrong.push(`${JSON.stringify(text)}: went to the AI`);
  });
  assert.deepEqual(wrong, []);
  await assertClean(page);
  await page.close();
});

/** Sends a text through the composer and returns the thread's last reply. */
async function say(page, text) {
  const before = await page.evaluate(() => {
    if (S.view !== 'chat') show('chat');
    return S.chat.thread.length;
  });
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction((n) => S.chat.thread.length >= n + 2 && !S.chat.busy, before);
  // The reply right after this text: a preparation's outcome may land in the
  // thread at any moment, before or after it.
  return page.evaluate(({ n, sent }) => {
    let i = S.chat.thread.length - 1;
    while (i > n && !(S.chat.thread[i - 1].who === t('chat.me') && S.chat.thread[i - 1].text === sent)) i--;
    const m = S.chat.thread[i];
    return { who: m.who, text: m.text, error: m.error };
  }, { n: before, sent: text });
}

/** Hands files to the Studio as a pick would, and waits until the last one is inspected. */
async function choose(page, files) {
  await page.evaluate((list) => {
    const picked = list.map((f) => new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
    return select(picked);
  }, files.map((f) => ({ name: f.name, b64: f.bytes.toString('base64') })));
  await page.waitForFunction(() => !S.studio.reading && S.studio.format !== ''
    && !(/** @type {HTMLButtonElement} */ (document.getElementById('convert'))).disabled);
}

test('replies in the thread: refusals, local answers, the AI route and starter cards', async () => {
  const page = await openPage(browser, kluva.url + '#chat');
  const chats = [];
  page.on('request', (r) => { if (r.url().endsWith('/ai/chat')) chats.push(JSON.parse(r.postData() || '{}')); });

  assert.equal(await page.isVisible('#chatStarters'), true);
  let r = await say(page, 'ne lance pas la lecture');
  assert.deepEqual(r, { who: 'Kluva', text: 'D’accord, je ne lance aucune action.', error: false });
  assert.equal(await page.evaluate(() => S.studio.playing), false);
  assert.equal(await page.isVisible('#chatStarters'), false, 'the first message removes the starter cards');

  r = await say(page, 'comment ouvrir le finder ?');
  assert.equal(r.text, 'Je n’ai rien lancé. Pour exécuter une action, donne-moi une consigne directe.');
  assert.equal(chats.length, 0);

  r = await say(page, 'quel est le tempo ?');
  assert.equal(chats.length, 1);
  assert.deepEqual(chats[0], { prompt: 'quel est le tempo ?', file: '', bpm: '120', key: 'A minor', format: 'WAV', lang: 'fr' });
  assert.equal(r.who, 'Kluva intégré');
  assert.match(r.text, /^Tempo détecté : 120 BPM/);

  r = await say(page, '/tempo');
  assert.deepEqual(r, { who: 'Kluva', text: 'Commande inconnue. Tape /help.', error: true });
  assert.equal(await page.locator('.chat-msg.err').count(), 1);

  r = await say(page, '/spark');
  assert.match(r.text, /^Conseil studio\u00a0: (pose une basse sur la fondamentale A|règle un delay en croche pointée à 375\u00a0ms|ouvre un filtre sur 8 mesures, soit 16,0\u00a0s)/);

  await page.close();
  // A fresh page, in a browser without speech recognition: a starter card
  // answers locally (no wait with reduced motion) and dictation says why it is off.
  const calm = await openPage(browser, kluva.url + '#chat', {
    reducedMotion: 'reduce',
    init: () => { delete window.webkitSpeechRecognition; delete window.SpeechRecognition; },
  });
  assert.equal(await calm.isDisabled('#chatMic'), true);
  assert.equal(await calm.textContent('#chatVoiceNote'), 'La dictée demande Safari ou Chrome — le clavier marche partout.');
  await calm.click('.chat-starter:nth-child(4)');
  await calm.waitForFunction(() => S.chat.thread.length === 3 && !S.chat.busy);
  const fx = await calm.evaluate(() => S.chat.thread[2].text);
  assert.equal(fx, 'À 120\u00a0BPM\u00a0: delay à la noire 500\u00a0ms, en croche pointée 375\u00a0ms, en double croche 125\u00a0ms\u00a0; pré-délai de réverbe 31\u00a0ms.');
  await calm.click('#chatChips .chat-chip:last-child');
  await calm.waitForFunction(() => S.chat.thread.length === 5 && !S.chat.busy);
  assert.match(await calm.evaluate(() => S.chat.thread[4].text), /^Commandes\u00a0: \/convert/);
  await assertClean(calm);
  await calm.close();
});

test('commands drive the Studio, the watched folder and MIDI on the real server', async () => {
  // The reveal of a removed file is refused with a 400 answer, which the browser logs.
  const page = await openPage(browser, kluva.url + '#chat', { expectConsole: [/status of 400/] });
  // The demo groove plays and pauses.
  let r = await say(page, '/play');
  assert.equal(r.text, 'Lecture lancée.');
  assert.equal(await page.evaluate(() => S.studio.playing), true);
  // The conversation stays; the reply offers the way to the Studio.
  assert.equal(await page.evaluate(() => S.view), 'chat');
  assert.equal(await page.getAttribute('#chatThread .chat-msg:last-child .chat-go', 'data-go'), 'studio');
  r = await say(page, '/play');
  assert.equal(r.text, 'En pause.');
  assert.equal(await page.evaluate(() => S.studio.playing), false);

  // Two prepared sounds named alike: /open asks for the full name, then opens the one named.
  const dir = tmp.dir;
  const a = await clickTrack(path.join(dir, 'beat_a.wav'), 2, 0.5);
  const b = await clickTrack(path.join(dir, 'beat_b.wav'), 2, 0.5);
  for (const file of [a, b]) {
    await choose(page, [{ name: path.basename(file), bytes: await readFile(file) }]);
    const n = await page.evaluate(() => S.studio.results.length);
    r = await say(page, '/convert');
    assert.equal(r.text, 'Conversion en cours…');
    await page.waitForFunction((k) => S.studio.results.length === k + 1 && !S.studio.converting, n);
  }
  assert.deepEqual(await page.evaluate(() => S.studio.results.map((x) => x.name).sort()), ['beat_a.wav', 'beat_b.wav']);
  r = await say(page, '/open beat');
  // Results are listed newest first, as the Studio keeps them.
  assert.deepEqual(r, { who: 'Kluva', text: 'Plusieurs sons correspondent à «\u00a0beat\u00a0»\u00a0: beat_b.wav, beat_a.wav. Précise le nom complet.', error: true });
  r = await say(page, '/open beat_a.wav');
  assert.equal(r.text, 'Ouverture demandée pour beat_a.wav. Glisse le fichier sur une piste de GarageBand.');
  const opened = await readFile(openLog, 'utf8');
  assert.match(opened, /^-a GarageBand .*beat_a\.wav\n$/);
  // A failed action answers with the server's reason, in the thread only.
  await rm(path.join(kluva.home, 'Music', 'Kluva', 'beat_b.wav'));
  r = await say(page, '/reveal beat_b.wav');
  assert.equal(r.error, true);
  assert.match(r.text, /^Échec\u00a0: Expected a regular file: .*beat_b\.wav$/);
  r = await say(page, '/48k');
  assert.equal(r.text, 'Qualité réglée sur Qualité Vidéo (48\u00a0kHz).');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('kluva.rate'))), '48000');

  // The watched folder starts and stops through the server.
  r = await say(page, '/watch start');
  assert.equal(r.text, 'Écoute du dossier lancée.');
  const status = async () => (await fetch(kluva.url + 'watch/status')).json();
  assert.equal((await status()).running, true);
  r = await say(page, '/watch stop');
  assert.equal(r.text, 'Écoute du dossier arrêtée.');
  // The stop only asks: the watcher counts as running until its loop sees it.
  while ((await status()).running) await new Promise((done) => setTimeout(done, 100));

  // A MIDI file: quality does not apply, and /midi send plays it to the virtual port.
  await choose(page, [{ name: 'Night Drive.mid', bytes: midiBytes() }]);
  r = await say(page, '/48k');
  assert.deepEqual(r, { who: 'Kluva', text: 'La qualité audio ne s’applique pas au MIDI.', error: false });
  r = await say(page, '/convert');
  await page.waitForFunction(() => S.studio.results.length === 3 && !S.studio.converting);
  r = await say(page, '/midi send');
  assert.equal(r.text, 'Lecture MIDI démarrée pour Night Drive.mid.');
  assert.match(await readFile(midiLog, 'utf8'), / 90 3c 64\n/);
  r = await say(page, '/midi stop');
  assert.equal(r.text, 'Arrêt du MIDI virtuel.');
  assert.equal(await page.locator('#toasts .toast-error').count(), 0, 'failures of chat commands are not toasted');
  await assertClean(page);
  await page.close();
});

test('the assistant at rest, in French and Japanese', async () => {
  const page = await openPage(browser, kluva.url + '#chat');
  await shot(page, 'chat-fr');
  await page.evaluate(() => setLang('ja'));
  await page.waitForFunction(() => S.lang === 'ja');
  await shot(page, 'chat-ja');
  assert.equal(await page.textContent('#chatCtxName'), 'デモグルーヴ');
  assert.equal(await page.textContent('#chatRackChords'), 'Am7 · Fmaj7 · C · G');
  const r = await say(page, 'ヘルプ');
  assert.match(r.text, /^コマンド：/);
  // Nothing in the view is wider than its box.
  const overflow = await page.evaluate(() => [...document.querySelectorAll('#v-chat *')]
    .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible' && el.clientWidth > 0)
    .map((el) => el.id || el.className));
  assert.deepEqual(overflow, []);
  await shot(page, 'chat-ja-thread');
  // No accessibility violation in the view, connection panel open.
  await page.click('#chatConnect > summary');
  await page.addScriptTag({ content: AXE });
  assert.deepEqual(await page.evaluate(async () => (await axe.run(document.getElementById('v-chat'), { resultTypes: ['violations'] }))
    .violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '))), []);
  await assertClean(page);
  await page.close();
});

test('the voice follows the page\'s language at once: dictation and spoken replies', async () => {
  const page = await openPage(browser, kluva.url + '#chat', {
    init: () => {
      window.voiceLangs = [];
      class Recognition {
        constructor() { this.lang = ''; }
        start() { window.voiceLangs.push('dictation ' + this.lang); }
        stop() {}
        abort() {}
      }
      window.SpeechRecognition = Recognition;
      window.webkitSpeechRecognition = Recognition;
      window.speechSynthesis.speak = (u) => { window.voiceLangs.push('speech ' + u.lang); };
    },
  });
  // French, then English, then German: the voice is German now, not one language behind.
  for (const code of ['en', 'de']) await page.evaluate((c) => setLang(c), code);
  assert.equal(await page.inputValue('#chatVoiceLang'), 'de-DE');
  await page.click('#chatMic');
  await page.evaluate(() => {
    const speak = document.getElementById('chatSpeak');
    speak.checked = true;
    speak.dispatchEvent(new Event('change'));
  });
  await say(page, '/help');
  assert.deepEqual(await page.evaluate(() => window.voiceLangs), ['dictation de-DE', 'speech de-DE']);
  await page.close();
});
