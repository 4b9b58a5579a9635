// The assistant's command interpreter: turns what the user typed (a slash
// command or, with the built-in assistant, a plain sentence in one of the five
// page languages) into a description of one action. It reads nothing from the
// page and changes nothing: chat.js builds the small context it needs and
// carries the action out, so the whole rule table can be exercised in the
// browser without a single click.

/**
 * @typedef {{id: number, name: string, midi?: boolean}} CmdResult
 * @typedef {{
 *   mode: string,
 *   hasSound: boolean,
 *   playing: boolean,
 *   fileReady: boolean,
 *   rateDisabled: boolean,
 *   normDisabled: boolean,
 *   results: CmdResult[],
 *   selected: CmdResult|null,
 *   midiTarget: CmdResult|null
 * }} CmdContext
 * @typedef {{key: string, vals?: Record<string, string|number>}} CmdText
 * @typedef {{
 *   rule: string,
 *   ai?: boolean,
 *   reply?: CmdText,
 *   fail?: boolean,
 *   act?: string,
 *   view?: string,
 *   rate?: string,
 *   on?: boolean,
 *   target?: CmdResult
 * }} CmdAction
 */

/** Case, apostrophes and spacing folded so that every rule compares like with like. @param {string} text */
function normaliseCommand(text) {
  return String(text).normalize('NFC').toLowerCase()
    .replace(/[\u2018\u2019\u201a\u201b\u02bc\u2032\u2035\u0060\u00b4]/g, "'")
    .replace(/[\s\u00a0\u2007\u202f\u3000]+/g, ' ')
    .trim();
}

const CMD_CJK = /[\u3000-\u9fff\uff00-\uffef]/;
/** @type {Map<string, RegExp>} */
const cmdWordRe = new Map();

/**
 * Whether `word` (or phrase) stands in `text` as a whole word. Japanese has
 * no spaces between words, so a Japanese word counts wherever it appears.
 */
/** @param {string} text @param {string} word */
function cmdHasWord(text, word) {
  if (CMD_CJK.test(word)) return text.includes(word);
  let re = cmdWordRe.get(word);
  if (!re) {
    const body = word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const tail = /'$/.test(word) ? '(?=[\\p{L}\\p{N}])' : '(?![\\p{L}\\p{N}\'])';
    re = new RegExp('(?<![\\p{L}\\p{N}\'])' + body + tail, 'u');
    cmdWordRe.set(word, re);
  }
  return re.test(text);
}

/** @param {string} text @param {string[]} words */
function cmdHasAny(text, words) {
  return words.some(w => cmdHasWord(text, w));
}

/** Whether the text begins with one of the words, as a whole word. @param {string} text @param {string[]} words */
function cmdStarts(text, words) {
  return words.some(w => text.startsWith(w) && cmdHasWord(text.slice(0, w.length + 1), w));
}

/** Index just past the first whole-word occurrence of any of the words, or -1. @param {string} text @param {string[]} words */
function cmdWordEnd(text, words) {
  let best = -1;
  for (const w of words) {
    const at = cmdWordIndex(text, w);
    if (at >= 0 && (best < 0 || at + w.length < best)) best = at + w.length;
  }
  return best;
}

/** @param {string} text @param {string} word */
function cmdWordIndex(text, word) {
  if (CMD_CJK.test(word)) return text.indexOf(word);
  for (let from = text.indexOf(word); from >= 0; from = text.indexOf(word, from + 1)) {
    const before = from ? text[from - 1] : ' ';
    const after = text.slice(from + word.length, from + word.length + 1);
    const boundary = (/** @type {string} */ c) => c === '' || !/[\p{L}\p{N}']/u.test(c);
    const endOk = /'$/.test(word) ? /[\p{L}\p{N}]/u.test(after) : boundary(after);
    if (boundary(before) && endOk) return from;
  }
  return -1;
}

/** Whether a word of `first` is followed, somewhere later, by a word of `then`. @param {string} text @param {string[]} first @param {string[]} then */
function cmdFollowedBy(text, first, then) {
  const end = cmdWordEnd(text, first);
  return end >= 0 && cmdHasAny(text.slice(end), then);
}

const CMD_WORDS = {
  negFr: ['pas', 'pas de', 'pas envie', 'plutôt pas', 'jamais', 'aucun', 'aucune', 'sans', 'non'],
  negFrLater: ['pas', 'plus', 'jamais', 'aucun', 'aucune', 'rien'],
  negEn: ["don't", 'do not', "doesn't", "won't", "can't", 'cannot', "wouldn't", "shouldn't", 'not', 'no',
    'no thanks', 'nope', 'nah', 'never', 'without'],
  negEs: ['no quiero', 'nunca', 'jamás', 'sin', 'tampoco', 'ningún', 'ninguna', 'ninguno'],
  negDe: ['nicht', 'kein', 'keine', 'keinen', 'keinem', 'keiner', 'keines', 'nie', 'niemals', 'ohne', 'nein'],
  negJa: ['いらない', '要らない', '不要', '結構です', 'ません', 'しない', 'やめ', 'いいえ', 'ない'],
  qMarks: ['?', '？', '¿'],
  qJa: ['ですか', 'ますか', 'でしょうか'],
  qWords: ['quel', 'quels', 'quelle', 'quelles', 'est-ce', 'combien', 'what', 'which', 'how', 'is there', 'can i',
    'should i', 'qué', 'que', 'cuál', 'cuáles', 'cómo', 'was', 'welche', 'welcher', 'welches', 'welchen',
    'welchem', 'wie'],
  qStarts: ['comment', 'pourquoi', 'quand', 'où', 'qui', 'peux-tu', 'pourrais-tu', 'puis-je', 'dois-je', 'faut-il',
    'tu peux', 'on peut', 'est-ce', 'can', 'could', 'would', 'should', 'do', 'does', 'why', 'where', 'when',
    'will', 'is', 'are'],
  // Beyond the French words, the same topics in the other page languages, so
  // that the page's own suggested questions reach the assistant in every one.
  qTopics: ['bpm', 'tempo', 'tonalité', 'accord', 'accords', 'eq', 'delay', 'key', 'chord', 'chords', 'tonalidad',
    'acorde', 'acordes', 'tonart', 'akkord', 'akkorde', 'テンポ', 'キー', 'コード', 'ディレイ'],
  qActionStems: ['normalis', 'normaliz', 'joue', 'lance', 'démarre', 'ouvre', 'convert', 'envoie'],
  help: ['help', 'aide', 'ayuda', 'hilfe', '?', 'ヘルプ'],
  pause: ['pause', 'pausar', 'pausieren', '一時停止'],
  play: ['play', 'preview', 'listen', 'écoute', 'écouter', 'lecture', 'reproducir', 'escuchar', 'abspielen',
    'wiedergabe', '再生'],
  // Everyday ways to say "play it", said alone or with a word for the sound.
  playSaid: ['joue', 'joue-le', 'joue-la', 'joue ça', 'écoute-le', 'écoute-la', 'fais écouter', 'lance la lecture',
    'play it', 'play this', 'listen to it', 'reprodúcelo', 'reproduce', 'escúchalo', 'pon', 'ponlo', 'spiel',
    'spiel ab', 'spiel es ab', 'spiel es', 'abspielen bitte', 'hör rein', '再生して', '再生する', '聴かせて', '聞かせて',
    '流して'],
  convert: ['convert', 'convertir', 'konvertieren', 'convertis', 'converti', 'prépare', 'prépare-le', 'prépare-la',
    'préparer', 'prepare', 'prepare it', 'convierte', 'conviértelo', 'conviertelo', 'prepara', 'prepáralo',
    'preparalo', 'preparar', 'konvertiere', 'bereite', 'vorbereiten', 'umwandeln', 'wandle', '変換', '準備'],
  polite: ['please', 'peux-tu', 'puedes', 'kannst du', 'bitte'],
  normOff: ['off', 'no', 'disable', 'désactive', 'désactiver', 'non', 'aus', 'desactivar', 'オフ'],
  stop: ['stop', 'arrête', 'arrêter', 'detener', 'parar', 'stoppen'],
  send: ['send', 'play', 'envoie', 'envoyer', 'joue', 'enviar', 'senden'],
  folder: ['watch', 'folder', 'dossier', 'carpeta', 'ordner'],
  start: ['start', 'lance', 'lancer', 'démarre', 'démarrer', 'inicia', 'iniciar', 'starten'],
  openGb: ['open', 'ouvre', 'ouvrir', 'abre', 'abrir', 'ábrelo', 'öffne', 'öffnen', 'oeffne', 'oeffnen', 'lance',
    'lancer'],
  openThing: ['ouvre', 'ouvrir', 'open', 'abre', 'abrir', 'öffne', 'öffnen'],
  determiners: ['le', 'la', 'les', "l'", 'ce', 'cet', 'cette', 'mon', 'ma', 'ton', 'ta', 'un', 'une', 'du',
    'the', 'this', 'that', 'my', 'a', 'an', 'el', 'este', 'esta', 'ese', 'esa', 'mi', 'lo', 'un', 'una',
    'den', 'das', 'die', 'der', 'dem', 'diesen', 'dieses', 'diese', 'meinen', 'mein', 'meine', 'einen', 'ein',
    'eine'],
  things: ['son', 'morceau', 'piste', 'fichier', 'chanson', 'boucle', 'titre', 'sound', 'track', 'file', 'song',
    'loop', 'sonido', 'pista', 'archivo', 'canción', 'cancion', 'bucle', 'klang', 'sound', 'spur', 'datei',
    'lied', 'song', 'loop', 'schleife'],
};

// Words that never name a sound: command verbs, determiners, polite words,
// words for sound, track or file, and the destinations themselves.
const CMD_STOP = new Set([
  'open', 'reveal', 'show', 'in', 'into', 'on', 'at', 'to', 'with', 'please', 'the', 'this', 'that', 'my', 'a',
  'an', 'it', 'me', 'of', 'ouvre', 'ouvrir', 'ouvre-le', 'ouvre-la', 'affiche', 'afficher', 'montre', 'montrer',
  'révèle', 'lance', 'lancer', 'dans', 'sur', 'avec', 'stp', 'svp', "s'il", 'te', 'vous', 'plaît', 'plait', 'merci',
  'peux-tu', 'pourrais-tu', 'le', 'la', 'les', "l'", 'ce', 'cet', 'cette', 'mon', 'ma', 'ton', 'ta', 'un', 'une',
  'du', 'de', 'des', "d'", 'abre', 'abrir', 'ábrelo', 'muestra', 'mostrar', 'en', 'el', 'lo', 'este', 'esta',
  'mi', 'por', 'favor', 'puedes', 'öffne', 'öffnen', 'oeffne', 'oeffnen', 'zeige', 'zeig', 'im', 'bitte', 'den',
  'das', 'die', 'der', 'dem', 'diesen', 'dieses', 'diese', 'mein', 'meine', 'meinen', 'kannst', 'du', 'son',
  'morceau', 'piste', 'fichier', 'chanson', 'boucle', 'titre', 'sound', 'track', 'file', 'song', 'loop', 'sonido',
  'pista', 'archivo', 'canción', 'bucle', 'klang', 'spur', 'datei', 'lied', 'garageband', 'finder', 'mac',
]);
const CMD_STOP_JA = ['この', '現在の', '今の', 'ファイル', 'トラック', 'サウンド', '音', '曲', 'を', 'で', 'に', 'の',
  '開いて', '開く', '開', 'ください', 'お願い', '表示して', '表示', 'して', 'ガレージバンド', 'ファインダー'];

const CMD_AUDIO_EXT = /(?:^|[\s«"“„(])([^\s«»"“”„()]+\.(?:wav|wave|aif|aiff|mp3|m4a|flac|ogg|aac|opus|mid|midi))(?=$|[\s»"”“.,;:!?)])/u;

/** The part between the first pair of quotes in one of the four styles. @param {string} text */
function cmdQuoted(text) {
  const styles = [/«\s*([^»]+?)\s*»/u, /"([^"]+)"/u, /“([^”]+)”/u, /„([^“”]+)[“”]/u];
  for (const re of styles) {
    const m = re.exec(text);
    if (m) {
      const q = m[1].trim();
      if ([...q].length >= 2 && [...q].length <= 120) return q;
    }
  }
  return '';
}

/**
 * Finds the result that `text` names, for opening or revealing.
 * @param {string} text the normalised text without its leading slash
 * @param {CmdContext} ctx
 * @returns {{target?: CmdResult, reply?: CmdText}}
 */
function resolveTarget(text, ctx) {
  const results = ctx.results || [];
  const lower = (/** @type {string} */ s) => s.normalize('NFC').toLowerCase();
  const byLength = [...results].sort((a, b) => b.name.length - a.name.length);
  for (const r of byLength) if (r.name && text.includes(lower(r.name))) return {target: r};

  let cand = cmdQuoted(text);
  if (!cand) {
    const m = CMD_AUDIO_EXT.exec(text);
    if (m) cand = m[1];
  }
  if (!cand) {
    let rest = text.replace(/^\/+/, '');
    for (const w of CMD_STOP_JA) rest = rest.split(w).join(' ');
    cand = rest.split(/[\s,;:!.¡¿?？。、]+/u)
      .map(w => w.replace(/^["'«»“”„()]+|["'«»“”„()]+$/gu, ''))
      .filter(w => w && !CMD_STOP.has(w) && !/^(?:l|d|qu)'$/.test(w))
      .map(w => w.replace(/^(?:l|d)'/, ''))
      .filter(w => w && !CMD_STOP.has(w))
      .join(' ');
  }
  if (!cand) return ctx.selected ? {target: ctx.selected} : {};

  const c = lower(cand);
  const stem = (/** @type {string} */ n) => n.replace(/\.[^./]*$/, '');
  const tiers = [
    results.filter(r => lower(r.name) === c),
    results.filter(r => stem(lower(r.name)) === c),
    c.length >= 2 ? results.filter(r => {
      const n = lower(r.name);
      return n.length >= 2 && (n.includes(c) || c.includes(n));
    }) : [],
  ];
  const names = (/** @type {CmdResult[]} */ list) => list.slice(0, 6).map(r => r.name).join(', ');
  for (const found of tiers) {
    if (found.length === 1) return {target: found[0]};
    if (found.length > 1) {
      return {reply: {key: 'chat.cmd.ambig',
        vals: {q: cand, list: names(found)}}};
    }
  }
  if (!results.length) {
    return {reply: {key: 'chat.cmd.notfound.empty', vals: {q: cand}}};
  }
  return {reply: {key: 'chat.cmd.notfound',
    vals: {q: cand, list: names(results)}}};
}

/** Negation in any of the five languages, each word standing alone. @param {string} s */
function cmdNegation(s) {
  const ne = cmdWordIndex(s, 'ne');
  const nApos = cmdWordIndex(s, "n'");
  const starts = [ne >= 0 ? ne + 2 : -1, nApos >= 0 ? nApos + 2 : -1].filter(i => i >= 0);
  if (starts.some(i => cmdHasAny(s.slice(i), CMD_WORDS.negFrLater))) return true;
  if (/(?<![\p{L}\p{N}'])pas d'[\p{L}]/u.test(s)) return true;
  return cmdHasAny(s, CMD_WORDS.negFr) || cmdHasAny(s, CMD_WORDS.negEn) || cmdHasAny(s, CMD_WORDS.negEs) || cmdHasAny(s, CMD_WORDS.negDe)
    || CMD_WORDS.negJa.some(w => s.includes(w));
}

/** @param {string} s */
function cmdQuestion(s) {
  if (CMD_WORDS.qMarks.some(m => s.includes(m))) return true;
  if (CMD_WORDS.qJa.some(m => s.includes(m))) return true;
  if (cmdHasAny(s, CMD_WORDS.qWords)) return true;
  if (/^qu'[\p{L}]/u.test(s)) return true;
  return cmdStarts(s, CMD_WORDS.qStarts);
}

const CMD_VIEW_RE = new RegExp('^(?:(?:go to|open|show|va sur|va dans|va|ouvre|aller au|aller à|ir a|abre|zeige|öffne) )?'
  + '(studio|watch|catalog|midi|chat)(?:(?: (?:view|tab|ansicht|vista))| ?画面)?$', 'u');
const CMD_QUALITY_RE = /(?<![\p{L}\p{N}.,])(?:48|44(?:[.,]1)?) ?(?:khz|k)(?![\p{L}\p{N}])/u;
const CMD_OPEN_JA_RE = /(?:この|現在の)(?:音|曲|トラック|ファイル)を?(?:開く|開いて)/u;

/**
 * "joue", "play it", "spiel es ab", "再生して": a phrase for playing, alone or
 * followed by a word for the sound ("joue ce son", "play this track").
 * @param {string} s
 */
function cmdPlaySaid(s) {
  return CMD_WORDS.playSaid.some((p) => {
    if (s === p) return true;
    if (!s.startsWith(p + ' ')) return CMD_CJK.test(p) && s.endsWith(p) && CMD_STOP_JA.some((w) => s.startsWith(w));
    const rest = s.slice(p.length + 1).split(' ').filter((w) => !CMD_WORDS.determiners.includes(w));
    return rest.length > 0 && rest.every((w) => CMD_WORDS.things.includes(w) || w === 'ab' || w === 'ça');
  });
}

/**
 * Interprets one submission.
 * @param {string} input what the user typed, trimmed
 * @param {CmdContext} ctx
 * @returns {CmdAction}
 */
function interpretCommand(input, ctx) {
  const raw = String(input).trim();
  const slash = raw.startsWith('/');
  const s = normaliseCommand(slash ? raw.slice(1) : raw);
  /** @type {(rule: string, key: string, extra?: Partial<CmdAction>) => CmdAction} */
  const say = (rule, key, extra) => Object.assign({rule, reply: {key}}, extra || {});

  // 1. Negation
  if (cmdNegation(s)) {
    return say('negation', 'chat.cmd.neg');
  }
  // 2. Question ("?" alone asks for the help below, not for a refusal)
  if (s !== '?' && cmdQuestion(s)) {
    const topic = cmdHasAny(s, CMD_WORDS.qTopics);
    const acting = CMD_WORDS.qActionStems.some(w => s.includes(w));
    if (!slash && topic && !acting) return {rule: 'question', ai: true};
    return say('question', 'chat.cmd.ask');
  }
  // 3. Help
  if (CMD_WORDS.help.includes(s)) return say('help', 'chat.help');
  // 4. Spark
  if (s.startsWith('spark')) return {rule: 'spark', act: 'spark'};
  // 5. View
  const view = CMD_VIEW_RE.exec(s);
  if (view) {
    return {rule: 'view', act: 'view', view: view[1],
      reply: {key: 'chat.cmd.view', vals: {v: view[1]}}};
  }
  const noAudio = (/** @type {string} */ rule) => say(rule, 'chat.cmd.noaudio', {view: 'studio'});
  // 6. Pause
  if (CMD_WORDS.pause.includes(s)) {
    if (!ctx.hasSound) return noAudio('pause');
    return say('pause', 'chat.cmd.paused', {view: 'studio', act: ctx.playing ? 'pause' : undefined});
  }
  // 7. Play
  if (CMD_WORDS.play.includes(s) || cmdPlaySaid(s)) {
    if (!ctx.hasSound) return noAudio('play');
    if (ctx.playing) return say('play', 'chat.cmd.paused', {view: 'studio', act: 'pause'});
    return say('play', 'chat.cmd.playing', {view: 'studio', act: 'play'});
  }
  // 8. Prepare
  if (cmdHasAny(s, CMD_WORDS.convert)) {
    const lead = s.replace(new RegExp('^(?:(?:' + CMD_WORDS.polite.join('|') + ') )?'), '');
    const asked = slash || CMD_WORDS.convert.some(w => lead.startsWith(w) && cmdHasWord(lead.slice(0, w.length + 1), w))
      || /(?:変換|準備)(?:して|する|しよう|お願い)/u.test(s);
    if (asked) {
      if (!ctx.fileReady) {
        return say('prepare', 'msg.nofile', {view: 'studio'});
      }
      return say('prepare', 'chat.cmd.converting', {view: 'studio', act: 'convert'});
    }
  }
  // 9. Quality
  if (CMD_QUALITY_RE.test(s)) {
    if (ctx.rateDisabled) return say('quality', 'chat.cmd.rate.midi');
    const rate = s.includes('48') ? '48000' : '44100';
    return {rule: 'quality', act: 'rate', rate,
      reply: {key: 'chat.cmd.rate', vals: {q: rate}}};
  }
  // 10. Normalisation
  if (s.includes('normalis') || s.includes('normaliz')) {
    if (ctx.normDisabled) {
      return say('normalise', 'chat.cmd.norm.midi');
    }
    const on = !cmdHasAny(s, CMD_WORDS.normOff);
    return on
      ? say('normalise', 'chat.cmd.norm.on', {act: 'norm', on})
      : say('normalise', 'chat.cmd.norm.off', {act: 'norm', on});
  }
  // 11. Stop MIDI
  if (cmdHasAny(s, CMD_WORDS.stop) && cmdHasWord(s, 'midi')) {
    return say('midiStop', 'chat.cmd.midi.stop', {act: 'midiStop'});
  }
  // 12. Send MIDI
  if (cmdFollowedBy(s, CMD_WORDS.send, ['midi']) || cmdFollowedBy(s, ['midi'], ['send', 'play'])) {
    if (!ctx.midiTarget) return say('midiSend', 'chat.cmd.midi.none', {fail: true});
    return {rule: 'midiSend', act: 'midiSend', target: ctx.midiTarget,
      reply: {key: 'chat.cmd.midi.send', vals: {n: ctx.midiTarget.name}}};
  }
  // 13. Stop watching
  if ((cmdHasAny(s, CMD_WORDS.stop) && cmdHasAny(s, CMD_WORDS.folder)) || cmdFollowedBy(s, ['watch'], ['stop'])) {
    return say('watchStop', 'chat.cmd.watch.stop', {act: 'watchStop'});
  }
  // 14. Start watching
  if ((cmdHasAny(s, CMD_WORDS.start) && cmdHasAny(s, CMD_WORDS.folder)) || cmdFollowedBy(s, ['watch'], ['start'])) {
    return say('watchStart', 'chat.cmd.watch.start', {act: 'watchStart'});
  }
  // 15. Open in GarageBand
  const openThing = CMD_WORDS.openThing.some(verb => {
    const at = cmdWordIndex(s, verb);
    if (at < 0) return false;
    const rest = s.slice(at + verb.length).trim();
    return CMD_WORDS.determiners.some(d => {
      const after = d.endsWith("'") ? rest.startsWith(d) && rest.slice(d.length)
        : rest.startsWith(d + ' ') && rest.slice(d.length + 1);
      return typeof after === 'string' && cmdStarts(after, CMD_WORDS.things);
    });
  });
  if ((slash && /^open(?![\p{L}\p{N}])/u.test(s))
    || (cmdHasWord(s, 'garageband') && (cmdHasAny(s, CMD_WORDS.openGb) || s.includes('開')))
    || openThing || CMD_OPEN_JA_RE.test(s)) {
    const found = resolveTarget(s, ctx);
    if (found.reply) return {rule: 'open', reply: found.reply, fail: true};
    if (!found.target) {
      return say('open', 'chat.cmd.open.none', {fail: true});
    }
    return {rule: 'open', act: 'open', target: found.target,
      reply: {key: 'chat.cmd.open.ok',
        vals: {n: found.target.name}}};
  }
  // 16. Reveal
  if ((slash && /^reveal(?![\p{L}\p{N}])/u.test(s)) || cmdHasWord(s, 'reveal') || cmdHasWord(s, 'finder')) {
    const found = resolveTarget(s, ctx);
    if (found.reply) return {rule: 'reveal', reply: found.reply, fail: true};
    if (!found.target) return say('reveal', 'chat.cmd.reveal.none', {fail: true});
    return {rule: 'reveal', act: 'reveal', target: found.target,
      reply: {key: 'chat.cmd.reveal.ok', vals: {n: found.target.name}}};
  }
  // 17. Unknown
  if (slash) return say('unknown', 'chat.cmd.unknown', {fail: true});
  return {rule: 'ai', ai: true};
}

