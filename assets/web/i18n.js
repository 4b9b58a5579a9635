// Languages of the page: `t`, `setLang`, the scan of translatable markup and
// the XP and pictograph filters. One way to hold a text: a key. French is in
// the page itself (the markup's own text, and texts/fr.json inlined for the
// scripts); another language arrives as two documents fetched together, the
// server's translation document and the page's own texts, merged and
// filtered once when they arrive.
'use strict';

/** Supported languages, in the order of the language buttons. */
const LANGS = ['fr', 'en', 'es', 'de', 'ja'];
/** Version of the texts this page expects (part of the cache key and the URLs). */
const TEXTS_VERSION = '22';
/** Voice language used for speech in each page language. */
const VOICE_TAGS = /** @type {Record<string, string>} */ ({ fr: 'fr-FR', en: 'en-US', es: 'es-ES', de: 'de-DE', ja: 'ja-JP' });

/** @typedef {Record<string, string>} TextTable */

/**
 * The French texts the scripts show, carried by the page as JSON.
 * @returns {TextTable}
 */
function inlineFrench() {
  const el = document.getElementById('texts-fr');
  try {
    return el ? JSON.parse(el.textContent || '{}') : {};
  } catch (e) {
    console.error(e);
    return {};
  }
}

/** The current language's texts (empty for French), already filtered. @type {TextTable} */
let TEXTS = {};
/** Languages already loaded in this page. @type {Record<string, TextTable>} */
const LOADED = {};
/** Languages being fetched (a hover and a click share one request). @type {Record<string, Promise<TextTable>>} */
const PENDING = {};

/**
 * The text for a key in the current language, else in French, else the key
 * itself. "{name}" placeholders whose name is in `values` are replaced.
 * @param {string} key
 * @param {Record<string, string|number>} [values]
 * @returns {string}
 */
function t(key, values) {
  let text = TEXTS[key];
  if (text === undefined) text = FRENCH_TEXTS[key];
  if (text === undefined) text = key;
  if (values) {
    text = text.replace(/\{([a-z]+)\}/g, (whole, /** @type {string} */ name) =>
      Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
  }
  return text;
}

/**
 * A table of texts as it arrives, made fit to show: experience points and
 * pictographs without an icon are removed, once.
 * @param {TextTable} table
 * @returns {TextTable}
 */
function cleanTexts(table) {
  /** @type {TextTable} */
  const out = {};
  for (const key of Object.keys(table)) {
    const value = table[key];
    if (typeof value === 'string') out[key] = pictoText(xpFilter(value));
  }
  return out;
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

// ---------------------------------------------------------------------------
// Scan of translatable markup.

/** @typedef {{text?: string, placeholder?: string, title?: string, aria?: string}} FrenchTexts */

/** French texts of scanned elements, remembered at first sight. @type {WeakMap<Element, FrenchTexts>} */
const FRENCH = new WeakMap();

/**
 * Rewrites every element under root that carries a text key, remembering
 * the French of elements seen for the first time. Texts with a symbol that
 * has an icon get the icon.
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
      const text = TEXTS[key] ?? fr.text;
      if (el.textContent !== text) {
        el.textContent = text;
        if (PICTO_TEST.test(text)) pictoTree(el);
      }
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
      const text = TEXTS[k] ?? french;
      el.setAttribute(attr, PICTO_TEST.test(text) ? pictoStrip(text) : text);
    }
  });
}

// ---------------------------------------------------------------------------
// Language switching.

/** Counts language changes so that only the latest one applies. */
let langSeq = 0;

/**
 * A language's texts: from memory, from session storage, or from the server
 * (kept in both afterwards).
 * @param {string} code
 * @returns {Promise<TextTable>}
 */
function loadTexts(code) {
  if (LOADED[code]) return Promise.resolve(LOADED[code]);
  if (!PENDING[code]) {
    PENDING[code] = fetchTexts(code).finally(() => { delete PENDING[code]; });
  }
  return PENDING[code];
}

/**
 * One JSON text table from the server, refused when the server holds
 * another language than the one asked for.
 * @param {string} url
 * @param {string} code
 * @returns {Promise<TextTable>}
 */
async function fetchTable(url, code) {
  const res = await fetch(url);
  if (!res.ok) throw new Error('HTTP ' + res.status);
  const served = res.headers.get('X-Kluva-Locale');
  if (served !== null && served !== code) throw new Error('locale ' + code + ' absente de ce build');
  const table = await res.json();
  return table && typeof table === 'object' ? table : {};
}

/**
 * The server's translation document and the page's own texts, fetched
 * together; the page's own texts win where both have a key.
 * @param {string} code
 * @returns {Promise<TextTable>}
 */
async function fetchTexts(code) {
  const cacheKey = 'kluva.i18n.' + TEXTS_VERSION + '.' + code;
  try {
    const kept = sessionStorage.getItem(cacheKey);
    if (kept) {
      const table = JSON.parse(kept);
      if (table && typeof table === 'object') return (LOADED[code] = table);
    }
  } catch (e) { /* storage refused or damaged: fetch again */ }
  const query = '.json?v=' + TEXTS_VERSION;
  const [doc, own] = await Promise.all([fetchTable('/i18n/' + code + query, code), fetchTable('/texts/' + code + query, code)]);
  const table = cleanTexts(Object.assign({}, doc, own));
  LOADED[code] = table;
  try { sessionStorage.setItem(cacheKey, JSON.stringify(table)); } catch (e) { /* the memory copy is enough */ }
  return table;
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
  /** @type {TextTable} */
  let table = {};
  let failure = '';
  if (wanted !== 'fr') {
    try { table = await loadTexts(wanted); } catch (e) { failure = errText(e); }
  }
  if (seq !== langSeq) return false;
  const lang = failure ? 'fr' : wanted;
  S.lang = lang;
  TEXTS = failure ? {} : table;
  document.documentElement.lang = lang;
  if (!failure) {
    // Stored before the views repaint: the assistant's voice controls read
    // the voice language while they repaint.
    store.set('voiceLang', VOICE_TAGS[lang]);
    store.set('lang', lang);
  }
  applyTexts();
  relangViews();
  if (failure && !atBoot) toast('globe', t('i18n.na'), t('i18n.na.b') + ' (' + failure + ')', 'error');
  return !failure;
}

/** Starts fetching a language's texts before it is chosen. @param {string} code */
function prefetchLang(code) {
  if (code !== 'fr' && LANGS.includes(code)) loadTexts(code).catch(() => { /* the click will say why */ });
}

/** French, the page's own language, filtered like every other table. */
const FRENCH_TEXTS = cleanTexts(inlineFrench());
