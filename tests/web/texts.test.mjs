// Every text key the page uses exists in all five languages, in the page's
// built-in tables or in the server's documents, with the same placeholders
// as the French text. No browser is needed: the keys are read from the
// sources and the built-in tables are loaded as the page loads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const web = path.join(root, 'assets/web');
const LANGS = ['fr', 'en', 'es', 'de', 'ja'];

const sources = readdirSync(web).filter((f) => /\.(js|html)$/.test(f));
const docs = Object.fromEntries(LANGS.map((c) => [c, JSON.parse(readFileSync(path.join(root, 'assets/i18n', c + '.json'), 'utf8'))]));

/** The built-in tables, as `addStrings` fills them when the page loads. */
function builtIn() {
  const context = vm.createContext({ S: { lang: 'fr', doc: null }, console });
  vm.runInContext(readFileSync(path.join(web, 'i18n.js'), 'utf8'), context, { filename: 'i18n.js' });
  for (const file of sources.filter((f) => /-strings\.js$/.test(f))) {
    vm.runInContext(readFileSync(path.join(web, file), 'utf8'), context, { filename: file });
  }
  return vm.runInContext('STRINGS', context);
}

/** Every literal key the page asks for, with the files that use it. */
function usedKeys() {
  const found = new Map();
  const patterns = [
    /\bt\(\s*'([a-z0-9_.-]+)'/g,
    /\bt\(\s*"([a-z0-9_.-]+)"/g,
    /data-i18n(?:-placeholder|-title|-aria)?="([a-z0-9_.-]+)"/g,
  ];
  for (const file of sources) {
    const text = readFileSync(path.join(web, file), 'utf8');
    for (const re of patterns) {
      for (const m of text.matchAll(re)) {
        // A prefix joined to a computed name ('nav.' + view) is not a key.
        if (!/^[a-z0-9_-]+(\.[a-z0-9_-]+)+$/.test(m[1])) continue;
        if (!found.has(m[1])) found.set(m[1], new Set());
        found.get(m[1]).add(file);
      }
    }
  }
  return found;
}

const placeholders = (s) => [...s.matchAll(/\{([a-z]+)\}/g)].map((m) => m[1]).sort().join(',');

test('every key the page uses exists in every language', () => {
  const tables = builtIn();
  const used = usedKeys();
  assert.ok(used.size > 50, 'the scan found the page\'s keys');
  const missing = [];
  for (const [key, files] of used) {
    for (const code of LANGS) {
      if (code === 'fr') continue; // French is written in the markup or given to t()
      if (tables[code][key] === undefined && docs[code][key] === undefined) {
        missing.push(`${key} (${code}; used in ${[...files].join(', ')})`);
      }
    }
  }
  assert.deepEqual(missing, []);
});

test('the built-in tables hold the same keys and placeholders in all five languages', () => {
  const tables = builtIn();
  const problems = [];
  for (const key of Object.keys(tables.fr)) {
    for (const code of LANGS) {
      const text = tables[code][key];
      if (text === undefined) problems.push(`${key}: missing in ${code}`);
      else if (text.trim() === '') problems.push(`${key}: empty in ${code}`);
      else if (placeholders(text) !== placeholders(tables.fr[key])) problems.push(`${key}: placeholders differ in ${code}`);
    }
  }
  for (const code of LANGS) {
    for (const key of Object.keys(tables[code])) {
      if (tables.fr[key] === undefined) problems.push(`${key}: in ${code} but not in French`);
    }
  }
  assert.deepEqual(problems, []);
});

test('the server documents agree on placeholders and leave nothing empty', () => {
  const problems = [];
  for (const key of Object.keys(docs.fr)) {
    for (const code of LANGS) {
      const text = docs[code][key];
      if (typeof text !== 'string' || text.trim() === '') problems.push(`${key}: empty in ${code}`);
      else if (placeholders(text) !== placeholders(docs.fr[key])) problems.push(`${key}: placeholders differ in ${code}`);
    }
  }
  assert.deepEqual(problems, []);
});
