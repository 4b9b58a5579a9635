// Every way a text reaches the screen, checked from the sources without a
// browser: keys asked for by the scripts (t() with a literal key, keys in
// records, view titles and rail labels, keys built from a prefix), keys of
// the markup (data-i18n and its attribute forms, in the HTML files and in
// markup the scripts write), and the French the page carries itself. Each key
// must exist in every language, with the same placeholders, and French must
// keep its no-break spaces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const web = path.join(root, 'assets/web');
const LANGS = ['fr', 'en', 'es', 'de', 'ja'];
const OTHERS = LANGS.slice(1);

const read = (file) => readFileSync(path.join(web, file), 'utf8');
const scripts = readdirSync(web).filter((f) => f.endsWith('.js'));
const pages = readdirSync(web).filter((f) => f.endsWith('.html'));
const json = (file) => JSON.parse(readFileSync(file, 'utf8'));
/** The server's translation documents. */
const docs = Object.fromEntries(LANGS.map((c) => [c, json(path.join(root, 'assets/i18n', c + '.json'))]));
/** The page's own texts: French inline in the page, the others fetched with their language. */
const own = Object.fromEntries(LANGS.map((c) => [c, json(path.join(web, 'texts', c + '.json'))]));

const KEY = /^[a-z0-9_-]+(\.[a-z0-9_-]+)+$/;

/** Keys the scripts ask for, with the files asking. */
function scriptKeys() {
  const found = new Map();
  const add = (key, file) => {
    if (!KEY.test(key)) return;
    if (!found.has(key)) found.set(key, new Set());
    found.get(key).add(file);
  };
  const patterns = [
    /\bt\(\s*'([^']+)'/g,                          // t('key', …)
    /\b(?:key|sKey|pKey|title|label): '([^']+)'/g, // records, view titles and rail labels
    /\bsay\([^,()]*, '([^']+)'/g,                 // the command interpreter's replies
  ];
  for (const file of scripts) {
    const text = read(file);
    for (const re of patterns) for (const m of text.matchAll(re)) add(m[1], file);
  }
  // Keys built from a prefix, with every ending the scripts can build.
  const prefixed = {
    'nav.': ['studio', 'watch', 'catalog', 'midi', 'chat'],
    'meta.': [...read('studio.js').match(/const ST_CARD_FIELDS = \[([^\]]*)\]/)[1].matchAll(/'([a-z_]+)'/g)].map((m) => m[1]),
    'voice.e.': ['audio-capture', 'network', 'no-speech', 'not-allowed', 'service-not-allowed'],
  };
  for (const [prefix, ends] of Object.entries(prefixed)) for (const end of ends) add(prefix + end, 'built from ' + prefix);
  return found;
}

/**
 * Elements of the markup with a key, and the French they carry: HTML files,
 * and markup the scripts write in strings.
 * @returns {{key: string, french: string, where: string}[]}
 */
function markupTexts() {
  const out = [];
  const sources = [...pages.map((f) => [f, read(f)]), ...scripts.map((f) => [f, read(f)])];
  for (const [file, text] of sources) {
    for (const m of text.matchAll(/<([a-z0-9]+)\b([^>]*\bdata-i18n[^>]*)>([^<]*)/g)) {
      const attrs = m[2];
      const attr = (name) => (new RegExp('\\s' + name + '="([^"]*)"').exec(attrs) || [])[1];
      const decode = (s) => s.replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&nbsp;/g, '\u00a0');
      const pairs = [['data-i18n', () => m[3].trim()], ['data-i18n-placeholder', () => attr('placeholder')],
        ['data-i18n-title', () => attr('title')], ['data-i18n-aria', () => attr('aria-label')]];
      for (const [marker, french] of pairs) {
        const key = attr(marker);
        if (key) out.push({ key, french: decode(french() ?? ''), where: `${file} ${marker}="${key}"` });
      }
    }
  }
  return out;
}

const placeholders = (s) => [...s.matchAll(/\{([a-z]+)\}/g)].map((m) => m[1]).sort().join(',');
/** The text a language shows for a key: the page's own text first, then the server's document. */
const shown = (code, key) => own[code][key] ?? docs[code][key];
/** French spacing aside, two French texts say the same. */
const sameFrench = (a, b) => a.replace(/[\u00a0\u202f]/g, ' ') === b.replace(/[\u00a0\u202f]/g, ' ');

/**
 * Where French wants a no-break space and an ordinary one stands: before
 * ":", "!", "?", ";" and "»", after "«", and between a number and its unit.
 * @param {string} text
 */
function spacingFaults(text) {
  const faults = [];
  for (const m of text.matchAll(/ [:!?;»]|« |[\d}] (?:Mio|kHz|Hz|ms|s|dBFS|BPM|min|%)(?![\p{L}])/gu)) faults.push(JSON.stringify(m[0]));
  return faults;
}

test('every key the page shows exists in every language, with the French placeholders', () => {
  const used = scriptKeys();
  const marked = markupTexts();
  assert.ok(used.size > 300 && marked.length > 150, 'the scans found the page\'s keys');
  const problems = [];
  for (const [key, files] of used) {
    const french = own.fr[key];
    if (french === undefined) problems.push(`${key}: no French in texts/fr.json (${[...files].join(', ')})`);
    for (const code of OTHERS) {
      const text = shown(code, key);
      if (text === undefined) problems.push(`${key}: missing in ${code} (${[...files].join(', ')})`);
      else if (french !== undefined && placeholders(text) !== placeholders(french)) problems.push(`${key}: placeholders differ in ${code}`);
    }
  }
  for (const { key, french, where } of marked) {
    if (french === '') problems.push(`${where}: the markup carries no French`);
    for (const code of OTHERS) if (shown(code, key) === undefined) problems.push(`${where}: missing in ${code}`);
    // The same key says the same in the markup and in the scripts' French.
    if (own.fr[key] !== undefined && !sameFrench(own.fr[key], french)) problems.push(`${where}: "${french}" but texts/fr.json has "${own.fr[key]}"`);
  }
  assert.deepEqual(problems, []);
});

test('the page\'s own texts hold the same keys in every language and nothing unused', () => {
  const used = scriptKeys();
  const marked = new Set(markupTexts().map((m) => m.key));
  const problems = [];
  const ownKeys = Object.keys(own.en).sort();
  for (const code of OTHERS) {
    const keys = Object.keys(own[code]).sort();
    if (keys.join('\n') !== ownKeys.join('\n')) problems.push(`${code}: not the same keys as en`);
    for (const key of keys) {
      const text = own[code][key];
      if (typeof text !== 'string' || text.trim() === '') problems.push(`${key}: empty in ${code}`);
      const french = own.fr[key] ?? markupTexts().find((m) => m.key === key)?.french;
      if (french !== undefined && placeholders(text) !== placeholders(french)) problems.push(`${key}: placeholders differ in ${code}`);
    }
  }
  for (const key of new Set([...ownKeys, ...Object.keys(own.fr)])) {
    if (!used.has(key) && !marked.has(key)) problems.push(`${key}: in the page's texts but never shown`);
  }
  // French in the page covers the scripts; the other languages add only
  // what no document carries.
  for (const key of ownKeys) {
    if (own.fr[key] === undefined && !marked.has(key)) problems.push(`${key}: no French`);
  }
  assert.deepEqual(problems, []);
});

test('French keeps its no-break spaces, wherever the page holds it', () => {
  const problems = [];
  for (const [key, text] of Object.entries(own.fr)) {
    for (const f of spacingFaults(text)) problems.push(`texts/fr.json ${key}: ${f}`);
  }
  for (const { french, where } of markupTexts()) {
    for (const f of spacingFaults(french)) problems.push(`${where}: ${f}`);
  }
  assert.deepEqual(problems, []);
  // The rule itself notices what it is for.
  assert.deepEqual(spacingFaults('Dernier son : {n} · 64 Mio · « Préparer » ! {m} min'), ['" :"', '"4 Mio"', '"« "', '" »"', '" !"', '"} min"']);
  assert.deepEqual(spacingFaults('Dernier son\u00a0: 64\u00a0Mio · 3 pistes · 14 h'), []);
});

test('the server documents keep their 256 keys in one order and agree on placeholders', () => {
  const order = Object.keys(docs.fr);
  assert.equal(order.length, 256);
  const problems = [];
  for (const code of LANGS) {
    if (Object.keys(docs[code]).join('\n') !== order.join('\n')) problems.push(`${code}: keys or order differ from fr`);
    for (const key of order) {
      const text = docs[code][key];
      if (typeof text !== 'string' || text.trim() === '') problems.push(`${key}: empty in ${code}`);
      else if (placeholders(text) !== placeholders(docs.fr[key])) problems.push(`${key}: placeholders differ in ${code}`);
    }
  }
  assert.deepEqual(problems, []);
});
