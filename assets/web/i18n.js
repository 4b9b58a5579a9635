// Languages of the page: `t`, `setLang`, the scan of translatable markup, the
// XP and pictograph filters, `addStrings` and the frame's built-in texts.
// French is written in the markup; other languages come from the built-in
// table (texts the server's documents don't carry) and from the server's
// document for the language, fetched once per session.
'use strict';

/** Supported languages, in the order of the language buttons. */
const LANGS = ['fr', 'en', 'es', 'de', 'ja'];
/** Version of the server documents this page expects (part of the cache key). */
const DOC_VERSION = '21';
/** Voice language used for speech in each page language. */
const VOICE_TAGS = /** @type {Object<string,string>} */ ({ fr: 'fr-FR', en: 'en-US', es: 'es-ES', de: 'de-DE', ja: 'ja-JP' });
/** Each language's own name, for its button. */
const LANG_NAMES = /** @type {Object<string,string>} */ ({ fr: 'Français', en: 'English', es: 'Español', de: 'Deutsch', ja: '日本語' });

/** Built-in texts by language, filled by `addStrings`. @type {Object<string, Object<string,string>>} */
const STRINGS = { fr: {}, en: {}, es: {}, de: {}, ja: {} };

/** Server documents already loaded in this page. @type {Object<string, Object<string,string>>} */
const DOCS = {};
/** Documents being fetched (a hover and a click share one request). @type {Object<string, Promise<Object<string,string>>>} */
const PENDING = {};

/**
 * Adds built-in texts; each strings file of the page calls this once with
 * the keys of its areas in all five languages.
 * @param {Object<string, Object<string,string>>} tables
 */
function addStrings(tables) {
  for (const code of Object.keys(tables)) {
    if (!STRINGS[code]) continue;
    Object.assign(STRINGS[code], tables[code]);
  }
}

/**
 * The text for a key in the current language: the built-in table, else the
 * loaded document, else the French given. "{name}" placeholders whose name is
 * in `values` are replaced.
 * @param {string} key
 * @param {string} [french]
 * @param {Object<string, string|number>} [values]
 * @returns {string}
 */
function t(key, french, values) {
  const lang = S.lang;
  let text = STRINGS[lang] && STRINGS[lang][key];
  if (text === undefined && S.doc) text = S.doc[key];
  if (text === undefined) text = french !== undefined ? french : (STRINGS.fr[key] !== undefined ? STRINGS.fr[key] : key);
  if (values) {
    text = text.replace(/\{([a-z]+)\}/g, (whole, name) =>
      Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
  }
  return pictoText(xpFilter(text));
}

// ---------------------------------------------------------------------------
// XP filter: the documents still mention experience points, which the page
// never shows.

const XP_WORD = '(?<![\\p{L}\\p{N}_])XP(?![\\p{L}\\p{N}_])';
const XP_TEST = new RegExp(XP_WORD, 'u');
const XP_PAREN = new RegExp('\\s*[(（][^()（）]*' + XP_WORD + '[^()（）]*[)）]', 'gu');
const XP_CLAUSE = new RegExp('\\s*[:：][^:：]*' + XP_WORD + '[^:：]*?([.。]?)\\s*$', 'u');
const XP_MENTION = new RegExp('(?:\\+\\s*)?(?:\\d+(?:[.,]\\d+)?\\s*)?' + XP_WORD + '(?:\\s*[×x]\\s*\\d+(?:[.,]\\d+)?)?', 'gu');

/**
 * Removes every mention of XP from a text (texts without one come back as
 * they are).
 * @param {string} text
 * @returns {string}
 */
function xpFilter(text) {
  if (!XP_TEST.test(text)) return text;
  let s = text.replace(XP_PAREN, '');
  s = s.replace(XP_CLAUSE, '$1');
  s = s.replace(XP_MENTION, '');
  s = s.replace(/[ \t]+(?=[.,。](?![\p{L}\p{N}]))/gu, '');
  return s.replace(/[ \t]+/g, ' ').trim();
}

// ---------------------------------------------------------------------------
// Pictograph filter: texts never carry emoji. Known symbols become the
// page's own line icons; every other pictograph is removed.

/** Symbol → icon name (see `ICONS` in shell.js). */
const PICTO_MAP = /** @type {Object<string,string>} */ ({
  '🔥': 'pulse', '⚡': 'pulse', '▶': 'play', '⏵': 'play', '⏯': 'play', '⏸': 'pause', '⏹': 'stop',
  '⚠': 'warn', '❗': 'warn', '❌': 'cross', '✖': 'cross', '❄': 'shield', '🛡': 'shield',
  '🎸': 'gb', '🎹': 'keys', '⌨': 'keys', '🌐': 'globe', '🌍': 'globe', '✓': 'check', '✔': 'check',
  '✅': 'check', '☑': 'check', '🎧': 'headphones', '🎵': 'note', '🎶': 'note', '🎼': 'note',
  '🎤': 'mic', '🎙': 'mic', '📁': 'folder', '📂': 'folder', '🔊': 'speaker', '🔇': 'mute',
  '💡': 'idea', '✨': 'spark', '⭐': 'star', '🎛': 'sliders', '🔍': 'search',
});
// Emoji modifiers and joiners go with the pictograph they belong to. Symbols
// that are text marks rather than pictures (©, ®, ™, arrows, ‼) are kept.
const PICTO_ANY = /(?:(?![©®™‼⁉↔-↙↩↪])\p{Extended_Pictographic}|[✓▶⏵])[\u{FE0E}\u{FE0F}\u{1F3FB}-\u{1F3FF}\u{20E3}]*(?:\u200D\p{Extended_Pictographic}[\u{FE0E}\u{FE0F}\u{1F3FB}-\u{1F3FF}]*)*|[\u{FE0F}\u200D]/gu;
const PICTO_TEST = new RegExp(PICTO_ANY.source, 'u');

/**
 * Removes pictographs that have no icon; mapped symbols stay (as plain
 * symbols) so that the text scan can draw them as icons once shown.
 * @param {string} text
 * @returns {string}
 */
function pictoText(text) {
  if (!PICTO_TEST.test(text)) return text;
  return collapse(text.replace(PICTO_ANY, (m) => (PICTO_MAP[pictoBase(m)] ? pictoBase(m) : '')));
}

/**
 * Removes every pictograph, mapped or not.
 * @param {string} text
 * @returns {string}
 */
function pictoStrip(text) {
  if (!PICTO_TEST.test(text)) return text;
  return collapse(text.replace(PICTO_ANY, ''));
}

/** @param {string} m */
function pictoBase(m) {
  return m.replace(/[\u{FE0E}\u{FE0F}\u{1F3FB}-\u{1F3FF}\u{20E3}]/gu, '').split('\u200D')[0];
}

/** @param {string} s */
function collapse(s) {
  return s.replace(/[ \t]{2,}/g, ' ');
}

/** Elements whose text is never given icons, only stripped. */
const PICTO_PLAIN = new Set(['SCRIPT', 'STYLE', 'TEXTAREA', 'OPTION', 'TITLE', 'svg', 'SVG', 'CANVAS', 'text', 'tspan']);

/**
 * Rewrites one text node: mapped symbols become icons (a repeat of the same
 * icon right after it is dropped), other pictographs are removed.
 * @param {Text} node
 */
function pictoNode(node) {
  const text = node.data;
  if (!PICTO_TEST.test(text)) return;
  const parent = node.parentElement;
  if (!parent) return;
  if (parent.closest('script,style,textarea,option,title,svg,canvas,select')) {
    node.data = pictoStrip(text);
    return;
  }
  /** @type {(string|{icon: string})[]} */
  const parts = [];
  let last = 0;
  let prevIcon = '';
  for (const m of text.matchAll(PICTO_ANY)) {
    const between = text.slice(last, m.index);
    if (between.trim() !== '') prevIcon = '';
    parts.push(between);
    const name = PICTO_MAP[pictoBase(m[0])];
    if (name && name !== prevIcon) parts.push({ icon: name });
    if (name) prevIcon = name;
    last = (m.index || 0) + m[0].length;
  }
  parts.push(text.slice(last));
  const frag = document.createDocumentFragment();
  let pending = '';
  for (const p of parts) {
    if (typeof p === 'string') { pending += p; continue; }
    if (pending) frag.appendChild(document.createTextNode(collapse(pending)));
    pending = '';
    const span = document.createElement('span');
    span.className = 'pict';
    span.setAttribute('aria-hidden', 'true');
    span.innerHTML = icon(p.icon);
    frag.appendChild(span);
  }
  if (pending) frag.appendChild(document.createTextNode(collapse(pending)));
  parent.replaceChild(frag, node);
}

/**
 * Filters every text node under a root.
 * @param {Node} root
 */
function pictoTree(root) {
  if (root.nodeType === Node.TEXT_NODE) { pictoNode(/** @type {Text} */ (root)); return; }
  if (root.nodeType !== Node.ELEMENT_NODE && root.nodeType !== Node.DOCUMENT_NODE) return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  /** @type {Text[]} */
  const found = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (PICTO_TEST.test(/** @type {Text} */ (n).data)) found.push(/** @type {Text} */ (n));
  }
  found.forEach(pictoNode);
}

/** Keeps every text added or changed in the page free of pictographs. */
function watchPictographs() {
  pictoTree(document.documentElement);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'characterData') pictoNode(/** @type {Text} */ (r.target));
      else r.addedNodes.forEach(pictoTree);
    }
  }).observe(document.documentElement, { childList: true, characterData: true, subtree: true });
}

// ---------------------------------------------------------------------------
// Scan of translatable markup.

/** @typedef {{text?: string, placeholder?: string, title?: string, aria?: string}} FrenchTexts */

/** French texts of scanned elements, remembered at first sight. @type {WeakMap<Element, FrenchTexts>} */
const FRENCH = new WeakMap();

/**
 * Rewrites every element under root that carries a text key, remembering
 * the French of elements seen for the first time.
 * @param {ParentNode} [root]
 */
function applyTexts(root) {
  const scope = root || document;
  scope.querySelectorAll('[data-i18n],[data-i18n-placeholder],[data-i18n-title],[data-i18n-aria]').forEach((el) => {
    let fr = FRENCH.get(el);
    if (!fr) {
      fr = {};
      if (el.hasAttribute('data-i18n')) fr.text = (el.textContent || '').trim();
      if (el.hasAttribute('data-i18n-placeholder')) fr.placeholder = el.getAttribute('placeholder') || '';
      if (el.hasAttribute('data-i18n-title')) fr.title = el.getAttribute('title') || '';
      if (el.hasAttribute('data-i18n-aria')) fr.aria = el.getAttribute('aria-label') || '';
      FRENCH.set(el, fr);
    }
    const key = el.getAttribute('data-i18n');
    if (key && fr.text !== undefined) {
      const text = S.lang === 'fr' ? pictoText(fr.text) : t(key, fr.text);
      if (el.textContent !== text) el.textContent = text;
    }
    /** @type {[string, string, string|undefined][]} */
    const attrs = [
      ['data-i18n-placeholder', 'placeholder', fr.placeholder],
      ['data-i18n-title', 'title', fr.title],
      ['data-i18n-aria', 'aria-label', fr.aria],
    ];
    for (const [marker, attr, french] of attrs) {
      const k = el.getAttribute(marker);
      if (!k || french === undefined) continue;
      el.setAttribute(attr, pictoStrip(S.lang === 'fr' ? french : t(k, french)));
    }
  });
}

// ---------------------------------------------------------------------------
// Language switching.

/** Counts language changes so that only the latest one applies. */
let langSeq = 0;

/**
 * The server's document for a language: from memory, from session storage,
 * or from the server (kept in both afterwards).
 * @param {string} code
 * @returns {Promise<Object<string,string>>}
 */
function loadDoc(code) {
  if (DOCS[code]) return Promise.resolve(DOCS[code]);
  if (!PENDING[code]) {
    PENDING[code] = fetchDoc(code).finally(() => { delete PENDING[code]; });
  }
  return PENDING[code];
}

/**
 * @param {string} code
 * @returns {Promise<Object<string,string>>}
 */
async function fetchDoc(code) {
  const cacheKey = 'kluva.i18n.' + DOC_VERSION + '.' + code;
  try {
    const kept = sessionStorage.getItem(cacheKey);
    if (kept) {
      const doc = JSON.parse(kept);
      if (doc && typeof doc === 'object') return (DOCS[code] = doc);
    }
  } catch (e) { /* storage refused or damaged: fetch again */ }
  const res = await fetch('/i18n/' + code + '.json?v=' + DOC_VERSION);
  if (!res.ok) throw new Error('HTTP ' + res.status);
  const served = res.headers.get('X-Kluva-Locale');
  if (served !== null && served !== code) throw new Error('locale ' + code + ' absente de ce build');
  const doc = await res.json();
  DOCS[code] = doc;
  try { sessionStorage.setItem(cacheKey, JSON.stringify(doc)); } catch (e) { /* the memory copy is enough */ }
  return doc;
}

/**
 * Switches the page's language; on failure the page stays in (or returns
 * to) French and, after start-up, says why in a toast. Playback goes on.
 * @param {string} code
 * @param {boolean} [atBoot]
 * @returns {Promise<boolean>} whether the language asked for is now shown
 */
async function setLang(code, atBoot) {
  const seq = ++langSeq;
  const wanted = LANGS.includes(code) ? code : 'fr';
  /** @type {Object<string,string>|null} */
  let doc = null;
  let failure = '';
  if (wanted !== 'fr') {
    try { doc = await loadDoc(wanted); } catch (e) { failure = errText(e); }
  }
  if (seq !== langSeq) return false;
  const lang = failure ? 'fr' : wanted;
  S.lang = lang;
  S.doc = doc;
  document.documentElement.lang = lang;
  applyTexts();
  relangFrame();
  for (const name of Object.keys(VIEWS)) {
    const hooks = VIEWS[name];
    if (hooks.relang) {
      try { hooks.relang(); } catch (e) { console.error(e); }
    }
  }
  if (failure) {
    if (!atBoot) toast('globe', t('i18n.na', 'Langue indisponible pour l\'instant'), t('i18n.na.b', 'Kluva reste en français, la lecture continue.') + ' (' + failure + ')', 'error');
    return false;
  }
  store.set('voiceLang', VOICE_TAGS[lang]);
  store.set('lang', lang);
  return true;
}

/** Starts fetching a language's document before it is chosen. @param {string} code */
function prefetchLang(code) {
  if (code !== 'fr' && LANGS.includes(code)) loadDoc(code).catch(() => { /* the click will say why */ });
}

// ---------------------------------------------------------------------------
// The frame's built-in texts (areas nav, pop, msg, hint).

addStrings({
  fr: {
    'nav.s.studio': 'Studio', 'nav.s.watch': 'Dossier', 'nav.s.catalog': 'Catalogue', 'nav.s.midi': 'MIDI', 'nav.s.chat': 'Assistant',
    'pop.keys': 'Raccourcis clavier', 'pop.k.views': 'Changer de vue', 'pop.k.space': 'Espace', 'pop.k.play': 'Lecture / pause',
    'pop.k.oct': 'Octave MIDI', 'pop.k.esc': 'Échap', 'pop.k.close': 'Fermer ce panneau',
    'pop.status': 'État', 'pop.st.gpu': 'Rendu', 'pop.gpu.tq': 'GPU p95 {v} ms · budget {b} ms',
    'pop.gpu.raf': 'Metal actif · {hz} Hz · estimation {v} ms · budget {b} ms', 'pop.gpu.frozen': 'Fond figé', 'pop.gpu.css': 'Rendu 2D sobre',
    'pop.title': 'Réglages', 'pop.lang': 'Langue', 'pop.st.starting': 'Démarrage en cours', 'pop.lang.suggest': 'Suggérée par ton navigateur',
    'pop.analysis': 'Analyse précise', 'pop.analysis.d': 'Tempo et tonalité affinés pour les prochains sons',
    'pop.analysis.on': 'Analyse précise activée', 'pop.analysis.off': 'Analyse standard',
    'msg.toobig': 'Ce son dépasse la limite de 64 Mio : choisis un fichier plus léger.',
    'msg.nofile': 'Dépose d’abord un fichier dans le Studio.',
    'msg.offline': 'Connexion impossible.',
    'hint.preview': 'Appuie sur Lecture pour l’écouter avant de le préparer.',
  },
  en: {
    'nav.s.studio': 'Studio', 'nav.s.watch': 'Folder', 'nav.s.catalog': 'Catalog', 'nav.s.midi': 'MIDI', 'nav.s.chat': 'Assistant',
    'pop.keys': 'Keyboard shortcuts', 'pop.k.views': 'Switch view', 'pop.k.space': 'Space', 'pop.k.play': 'Play / pause',
    'pop.k.oct': 'MIDI octave', 'pop.k.esc': 'Esc', 'pop.k.close': 'Close this panel',
    'pop.status': 'Status', 'pop.st.gpu': 'Rendering', 'pop.gpu.tq': 'GPU p95 {v} ms · budget {b} ms',
    'pop.gpu.raf': 'Metal active · {hz} Hz · estimate {v} ms · budget {b} ms', 'pop.gpu.frozen': 'Background frozen', 'pop.gpu.css': 'Plain 2D rendering',
    'pop.title': 'Settings', 'pop.lang': 'Language', 'pop.st.starting': 'Starting', 'pop.lang.suggest': 'Suggested by your browser',
    'pop.analysis': 'Precise analysis', 'pop.analysis.d': 'Sharper tempo and key for the next sounds',
    'pop.analysis.on': 'Precise analysis on', 'pop.analysis.off': 'Standard analysis',
    'msg.toobig': 'This sound is over the 64 MiB limit: pick a smaller file.',
    'msg.nofile': 'Drop a file into the Studio first.',
    'msg.offline': 'Can’t reach Kluva.',
    'hint.preview': 'Press Play to hear it before preparing it.',
  },
  es: {
    'nav.s.studio': 'Studio', 'nav.s.watch': 'Carpeta', 'nav.s.catalog': 'Catálogo', 'nav.s.midi': 'MIDI', 'nav.s.chat': 'Asistente',
    'pop.keys': 'Atajos de teclado', 'pop.k.views': 'Cambiar de vista', 'pop.k.space': 'Espacio', 'pop.k.play': 'Reproducir / pausa',
    'pop.k.oct': 'Octava MIDI', 'pop.k.esc': 'Esc', 'pop.k.close': 'Cerrar este panel',
    'pop.status': 'Estado', 'pop.st.gpu': 'Renderizado', 'pop.gpu.tq': 'GPU p95 {v} ms · presupuesto {b} ms',
    'pop.gpu.raf': 'Metal activo · {hz} Hz · estimación {v} ms · presupuesto {b} ms', 'pop.gpu.frozen': 'Fondo congelado', 'pop.gpu.css': 'Renderizado 2D sencillo',
    'pop.title': 'Ajustes', 'pop.lang': 'Idioma', 'pop.st.starting': 'Iniciando', 'pop.lang.suggest': 'Sugerido por tu navegador',
    'pop.analysis': 'Análisis preciso', 'pop.analysis.d': 'Tempo y tonalidad más finos para los próximos sonidos',
    'pop.analysis.on': 'Análisis preciso activado', 'pop.analysis.off': 'Análisis estándar',
    'msg.toobig': 'Este sonido supera el límite de 64 MiB: elige un archivo más ligero.',
    'msg.nofile': 'Primero suelta un archivo en el Studio.',
    'msg.offline': 'No se puede conectar.',
    'hint.preview': 'Pulsa Reproducir para escucharlo antes de prepararlo.',
  },
  de: {
    'nav.s.studio': 'Studio', 'nav.s.watch': 'Ordner', 'nav.s.catalog': 'Katalog', 'nav.s.midi': 'MIDI', 'nav.s.chat': 'Assistent',
    'pop.keys': 'Tastenkürzel', 'pop.k.views': 'Ansicht wechseln', 'pop.k.space': 'Leertaste', 'pop.k.play': 'Wiedergabe / Pause',
    'pop.k.oct': 'MIDI-Oktave', 'pop.k.esc': 'Esc', 'pop.k.close': 'Dieses Fenster schließen',
    'pop.status': 'Status', 'pop.st.gpu': 'Darstellung', 'pop.gpu.tq': 'GPU p95 {v} ms · Budget {b} ms',
    'pop.gpu.raf': 'Metal aktiv · {hz} Hz · geschätzt {v} ms · Budget {b} ms', 'pop.gpu.frozen': 'Hintergrund angehalten', 'pop.gpu.css': 'Schlichte 2D-Darstellung',
    'pop.title': 'Einstellungen', 'pop.lang': 'Sprache', 'pop.st.starting': 'Wird gestartet', 'pop.lang.suggest': 'Von deinem Browser vorgeschlagen',
    'pop.analysis': 'Präzise Analyse', 'pop.analysis.d': 'Genaueres Tempo und genauere Tonart für die nächsten Sounds',
    'pop.analysis.on': 'Präzise Analyse an', 'pop.analysis.off': 'Standardanalyse',
    'msg.toobig': 'Dieser Sound überschreitet die Grenze von 64 MiB: Wähle eine kleinere Datei.',
    'msg.nofile': 'Zieh zuerst eine Datei ins Studio.',
    'msg.offline': 'Keine Verbindung möglich.',
    'hint.preview': 'Drück auf Wiedergabe, um ihn vor dem Vorbereiten anzuhören.',
  },
  ja: {
    'nav.s.studio': 'スタジオ', 'nav.s.watch': 'フォルダー', 'nav.s.catalog': 'カタログ', 'nav.s.midi': 'MIDI', 'nav.s.chat': 'アシスタント',
    'pop.keys': 'キーボードショートカット', 'pop.k.views': 'ビューの切り替え', 'pop.k.space': 'スペース', 'pop.k.play': '再生 / 一時停止',
    'pop.k.oct': 'MIDIのオクターブ', 'pop.k.esc': 'Esc', 'pop.k.close': 'このパネルを閉じる',
    'pop.status': 'ステータス', 'pop.st.gpu': '描画', 'pop.gpu.tq': 'GPU p95 {v} ms · 予算 {b} ms',
    'pop.gpu.raf': 'Metal 有効 · {hz} Hz · 推定 {v} ms · 予算 {b} ms', 'pop.gpu.frozen': '背景を停止中', 'pop.gpu.css': 'シンプルな2D描画',
    'pop.title': '設定', 'pop.lang': '言語', 'pop.st.starting': '起動中', 'pop.lang.suggest': 'ブラウザのおすすめ',
    'pop.analysis': '高精度解析', 'pop.analysis.d': '次のサウンドからテンポとキーをより正確に',
    'pop.analysis.on': '高精度解析をオンにしました', 'pop.analysis.off': '標準の解析',
    'msg.toobig': 'このサウンドは64 MiBの上限を超えています。もっと小さいファイルを選んでください。',
    'msg.nofile': 'まずスタジオにファイルをドロップしてください。',
    'msg.offline': '接続できません。',
    'hint.preview': '準備する前に再生ボタンで試聴できます。',
  },
});
