// The catalog: what this page prepared, what the watched folder processed and
// what earlier pages remembered, with search, statistics, an inspector with
// GarageBand hints and a two-second pre-listen.
'use strict';

/**
 * @typedef {object} CatItem  one entry as the catalog shows it
 * @property {'demo'|'session'|'library'|'watch'|'hist'} kind
 * @property {string} key     stable identity within the catalog
 * @property {string} name
 * @property {string} fmt     "WAV" or "MIDI"
 * @property {number|null} bpm
 * @property {string} keyText key in the display language, or ""
 * @property {any} [result]   the session result
 * @property {LibraryItem} [lib]  the file in the output folder
 */

/**
 * @typedef {object} CatState
 * @property {string} q           search text
 * @property {string} fmt         format filter: "", "WAV" or "MIDI"
 * @property {string} sel         key of the inspected item
 * @property {{id: number|string, bytes: number, cut: boolean, decoded: boolean, via: string}|null} lastListen
 *   what the last pre-listen did (read by the tests and useful when debugging sound)
 */

/** @type {CatState} */
S.cat = { q: '', fmt: '', sel: 'demo', lastListen: null };

const LISTEN_LIMIT = 1048576;
const LISTEN_SECONDS = 2.1;
const DEMO_WORDS = 'Am7 Fmaj7 C G 120 BPM WAV demo démo';

/** @param {string} id */
function cEl(id) {
  return /** @type {HTMLElement} */ (document.getElementById(id));
}

/** "WAV" or "MIDI" from a format text or a file name. @param {string} text */
function fmtKind(text) {
  return /midi|\.mid$/i.test(String(text || '')) ? 'MIDI' : 'WAV';
}

/** @param {any} v */
function bpmNumber(v) {
  const n = typeof v === 'number' ? v : parseFloat(String(v || '').replace(',', '.'));
  return Number.isFinite(n) && n > 0 ? n : null;
}

/** @param {number|null} bpm */
function bpmText(bpm) {
  return bpm === null ? '' : bpm.toLocaleString(S.lang, { maximumFractionDigits: 1 }) + ' BPM';
}

/** The demo groove as a catalog item. */
function demoItem() {
  return /** @type {CatItem} */ ({
    kind: 'demo', key: 'demo', name: t('studio.demo'),
    fmt: 'WAV', bpm: 120, keyText: t('cat.demo.key'),
  });
}

/** @returns {CatItem[]} this page's results, newest first */
function sessionItems() {
  return S.studio.results.map((r) => /** @type {CatItem} */ ({
    kind: 'session', key: 's:' + r.id, name: r.name, fmt: r.midi ? 'MIDI' : 'WAV',
    bpm: bpmNumber(r.bpm), keyText: r.rawKey ? keyDisplay(r.rawKey) : (r.key || ''), result: r,
  }));
}

/** @returns {CatItem[]} the watcher's recent items */
function watchItems() {
  const w = S.watch.status;
  if (!w) return [];
  return w.recent.map((p, i) => /** @type {CatItem} */ ({
    kind: 'watch', key: 'w:' + p, name: baseName(p), fmt: fmtKind(p), bpm: w.recent_bpms[i] ?? null, keyText: '',
  }));
}

/**
 * @returns {CatItem[]} what the output folder holds beyond this page's
 * results: earlier runs and pages, and the watched folder's files
 */
function libraryItems() {
  const mine = new Set(S.studio.results.map((r) => r.name));
  return S.library.items.filter((it) => !mine.has(it.name)).map((it) => /** @type {CatItem} */ ({
    kind: 'library', key: 'l:' + it.name, name: it.name, fmt: it.midi ? 'MIDI' : 'WAV',
    bpm: it.bpm, keyText: it.rawKey ? keyDisplay(it.rawKey) : '', lib: it,
  }));
}

/** @returns {CatItem[]} stored history minus what this page converted (same name, within 2 s) */
function historyItems() {
  const results = S.studio.results;
  /** @type {any[]} */
  const hist = store.get('history', []);
  if (!Array.isArray(hist)) return [];
  return hist
    .filter((h) => h && typeof h.name === 'string'
      && !results.some((r) => r.name === h.name && Math.abs(Number(r.t) - Number(h.t)) <= 2000)
      && !S.library.items.some((it) => it.name === h.name))
    .map((h, i) => /** @type {CatItem} */ ({
      kind: 'hist', key: 'h:' + i + ':' + h.name, name: h.name, fmt: fmtKind(h.fmt),
      bpm: bpmNumber(h.bpm), keyText: h.key ? keyDisplay(String(h.key)) : '',
    }));
}

/** @param {CatItem} it */
function searchText(it) {
  return [it.name, it.fmt, it.keyText, it.bpm === null ? '' : String(it.bpm)].join(' ').toLowerCase();
}

/**
 * Session, demo and history filter: the whole search text inside the item's text.
 * @param {CatItem} it
 */
function matchesText(it) {
  const q = S.cat.q.trim().toLowerCase();
  return (!S.cat.fmt || it.fmt === S.cat.fmt) && (!q || searchText(it).includes(q));
}

/**
 * Watcher filter: word by word, "bpm:N" against the recorded tempo.
 * @param {CatItem} it
 */
function matchesWatch(it) {
  if (S.cat.fmt && it.fmt !== S.cat.fmt) return false;
  const name = it.name.toLowerCase();
  return S.cat.q.trim().toLowerCase().split(/\s+/).filter(Boolean).every((word) => {
    const m = /^bpm:(\d+)$/.exec(word);
    return m ? it.bpm === Number(m[1]) : name.includes(word);
  });
}

function demoVisible() {
  const q = S.cat.q.trim().toLowerCase();
  const text = (t('studio.demo') + ' ' + DEMO_WORDS).toLowerCase();
  return (!S.cat.fmt || S.cat.fmt === 'WAV') && (!q || text.includes(q));
}

/**
 * A card or list row's action button.
 * @param {string} label
 * @param {() => void} run
 * @param {string} [cls]
 */
function catButton(label, run, cls) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn small' + (cls ? ' ' + cls : '');
  b.textContent = label;
  b.addEventListener('click', (e) => { e.stopPropagation(); run(); });
  return b;
}

/**
 * One selectable entry (card or row).
 * @param {CatItem} it
 * @param {string} cls
 */
function catEntry(it, cls) {
  const li = document.createElement('li');
  li.className = cls + (S.cat.sel === it.key ? ' sel' : '');
  li.dataset.key = it.key;
  const pick = document.createElement('button');
  pick.type = 'button';
  pick.className = 'pick';
  pick.setAttribute('aria-pressed', String(S.cat.sel === it.key));
  pick.append(textSpan('name ellip', it.name));
  pick.append(textSpan('meta', [it.fmt, bpmText(it.bpm), it.keyText].filter(Boolean).join(' · ')));
  pick.addEventListener('click', () => {
    S.cat.sel = it.key;
    paintCatalog();
    // The lists were rebuilt: give the keyboard its place back.
    /** @type {HTMLElement|null} */ (document.querySelector('#v-catalog li[data-key="' + CSS.escape(it.key) + '"] .pick'))?.focus();
  });
  if (it.kind === 'demo') li.prepend(textSpan('tag', t('cat.demo.tag')));
  li.append(pick);
  return li;
}

/** Rebuilds the session cards and the demo card. */
function paintCards() {
  const list = cEl('c-cards');
  list.innerHTML = '';
  if (demoVisible()) {
    const demo = demoItem();
    const li = catEntry(demo, 'card demo');
    const acts = document.createElement('div');
    acts.className = 'acts';
    const pre = catButton(t('cat.prev2'), () => prelistenDemo(pre), 'ghost');
    acts.append(pre, catButton(t('cat.demo.load'), () => { loadDemo(true); show('studio'); }));
    li.append(acts);
    list.append(li);
  }
  const all = sessionItems();
  const shown = all.filter(matchesText);
  for (const it of shown) {
    const r = it.result;
    const li = catEntry(it, 'card');
    const acts = document.createElement('div');
    acts.className = 'acts';
    acts.append(catButton(t('act.openGB'), () => act(r.id, 'open'), 'primary'));
    if (!r.midi) {
      const pre = catButton(t('cat.prev2'), () => prelisten('/download/' + r.id, pre), 'ghost');
      acts.append(pre);
    }
    acts.append(catButton(t('act.reveal'), () => act(r.id, 'reveal'), 'ghost'));
    const dl = document.createElement('a');
    dl.className = 'btn small ghost';
    dl.href = '/download/' + r.id;
    dl.download = r.name;
    dl.textContent = t('act.download');
    acts.append(dl);
    if (r.midi) {
      const send = catButton(t('act.sendMidi'), () => { midiCall('send', r.id); });
      send.dataset.midiSend = String(r.id);
      acts.append(send);
    }
    li.append(acts);
    list.append(li);
  }
  // Earlier results, still in the output folder: the same actions, by name.
  const kept = libraryItems();
  const keptShown = kept.filter(matchesText);
  for (const it of keptShown) {
    const lib = /** @type {LibraryItem} */ (it.lib);
    const li = catEntry(it, 'card');
    const acts = document.createElement('div');
    acts.className = 'acts';
    acts.append(...libraryButtons(lib, (btn) => { void prelisten('/library/download/' + lib.url, btn); }));
    li.append(acts);
    list.append(li);
  }
  const empty = cEl('c-empty');
  const total = all.length + kept.length;
  const filtered = total > 0 && shown.length + keptShown.length === 0;
  empty.hidden = total > 0 && !filtered;
  cEl('c-empty-text').textContent = filtered
    ? t('cat.noresult')
    : t('cat.empty');
  const btn = cEl('c-empty-btn');
  btn.textContent = filtered ? t('cat.clear') : t('cat.first');
  btn.dataset.mode = filtered ? 'clear' : 'first';
  paintMidiButtons();
}

/** The watched folder's part of the catalog (also repainted by every status round). */
function paintCatalogWatch() {
  const list = cEl('c-watch');
  const items = watchItems();
  const shown = items.filter(matchesWatch);
  // Every status round lands here: rebuild only on change, so focus stays put.
  const sig = [S.lang, S.cat.sel, ...shown.map((it) => it.key + '=' + it.bpm)].join('\n');
  if (list.dataset.sig !== sig) {
    list.dataset.sig = sig;
    list.innerHTML = '';
    for (const it of shown) list.append(catEntry(it, 'row'));
  }
  cEl('c-watch-empty').hidden = items.length > 0;
  paintStats();
}

function paintHistory() {
  const list = cEl('c-old');
  list.innerHTML = '';
  const items = historyItems();
  for (const it of items.filter(matchesText)) list.append(catEntry(it, 'row'));
  cEl('c-old-empty').hidden = items.length > 0;
}

/** Number of sounds, favourite key and the tempo histogram. */
function paintStats() {
  // What the output folder holds counts once, whether this page or the
  // watched folder made it.
  const session = sessionItems().concat(libraryItems());
  const hist = historyItems();
  const watch = watchItems().filter((it) => !libraryBySource(it.name));
  const sig = [S.lang, session.length, hist.length, ...watch.map((it) => it.key)].join('\n');
  const stats = cEl('c-count');
  if (stats.dataset.sig === sig) return;
  stats.dataset.sig = sig;
  const n = session.length + hist.length + watch.length;
  cEl('c-count').textContent = n === 0
    ? t('cat.count.demo')
    : n + ' ' + (n === 1 ? t('unit.sound.one') : t('unit.sound.many')) + ' · +1 ' + t('cat.demo.short');

  /** @type {Map<string, number>} */
  const keys = new Map();
  for (const it of session.concat(hist)) if (it.keyText) keys.set(it.keyText, (keys.get(it.keyText) || 0) + 1);
  let fav = '';
  let best = 0;
  for (const [k, c] of keys) if (c > best) { fav = k; best = c; }
  cEl('c-fav').textContent = fav || t('cat.fav.none');

  const bins = [0, 0, 0, 0, 0];
  for (const it of session.concat(hist, watch)) {
    if (it.bpm === null) continue;
    const b = it.bpm;
    bins[b < 90 ? 0 : b < 110 ? 1 : b < 130 ? 2 : b < 150 ? 3 : 4]++;
  }
  const any = bins.some((c) => c > 0);
  const canvas = /** @type {HTMLCanvasElement} */ (cEl('c-histo'));
  canvas.hidden = !any;
  cEl('c-histo-none').hidden = any;
  if (any) drawHistogram(canvas, bins);
}

/**
 * Sizes a canvas for the screen's pixel density and returns its context and CSS size.
 * @param {HTMLCanvasElement} canvas
 */
function crispCanvas(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, canvas.clientWidth);
  const h = Math.max(1, canvas.clientHeight);
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const g = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'));
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  return { g, w, h };
}

/** @param {string} name @param {string} fallback */
function cssColor(name, fallback) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

const HISTO_LABELS = ['<90', '90–110', '110–130', '130–150', '150+'];

/**
 * @param {HTMLCanvasElement} canvas
 * @param {number[]} bins
 */
function drawHistogram(canvas, bins) {
  const { g, w, h } = crispCanvas(canvas);
  const max = Math.max(...bins);
  const label = 11;
  const gap = 6;
  const bw = (w - gap * 4) / 5;
  const top = label + 2;
  const area = h - top - label - 4;
  g.font = '10px system-ui, sans-serif';
  g.textAlign = 'center';
  const accent = cssColor('--accent', '#7cc4ff');
  const dim = cssColor('--muted', '#9aa4b2');
  bins.forEach((c, i) => {
    const x = i * (bw + gap);
    const bh = c ? Math.max(3, (c / max) * area) : 1;
    g.fillStyle = c ? accent : dim;
    g.globalAlpha = c ? 0.9 : 0.35;
    g.fillRect(x, top + area - bh, bw, bh);
    g.globalAlpha = 1;
    g.fillStyle = dim;
    g.fillText(HISTO_LABELS[i], x + bw / 2, h - 2);
    if (c) g.fillText(String(c), x + bw / 2, top + area - bh - 3);
  });
  canvas.setAttribute('aria-label', HISTO_LABELS.map((l, i) => l + ' BPM: ' + bins[i]).join(', '));
}

/**
 * The decorative waveform of an item without decoded audio: 96 values from
 * the name's FNV-1a hash through a linear congruential generator.
 * @param {string} name
 */
function nameWave(name) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(name)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  let seed = hash >>> 0;
  const phase = seed % 8;
  const rnd = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed / 4294967296;
  };
  const out = [];
  for (let i = 0; i < 96; i++) {
    let v = 0.32 + 0.58 * Math.abs(Math.sin(0.24 * i + phase));
    if (i % 4 !== 0) v *= 0.76;
    v *= 0.68 + 0.32 * rnd();
    out.push(Math.min(0.98, Math.max(0.14, v)));
  }
  return out;
}

/** @param {number[]} values */
function drawWave(values) {
  const { g, w, h } = crispCanvas(/** @type {HTMLCanvasElement} */ (cEl('c-wave')));
  const step = w / values.length;
  const mid = h / 2;
  g.fillStyle = cssColor('--accent', '#7cc4ff');
  values.forEach((v, i) => {
    const bh = v * (h - 4);
    g.globalAlpha = 0.5 + 0.5 * v;
    g.fillRect(i * step + step * 0.2, mid - bh / 2, Math.max(1, step * 0.6), bh);
  });
  g.globalAlpha = 1;
}

/** @returns {CatItem} the inspected item (the demo when the selection is gone) */
function selectedItem() {
  const all = [demoItem(), ...sessionItems(), ...libraryItems(), ...watchItems(), ...historyItems()];
  return all.find((it) => it.key === S.cat.sel) || all[0];
}

/**
 * @param {HTMLElement} dl
 * @param {[string, string][]} pairs
 */
function fillKv(dl, pairs) {
  dl.innerHTML = '';
  for (const [k, v] of pairs) {
    const div = document.createElement('div');
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = v;
    div.append(dt, dd);
    dl.append(div);
  }
}

function paintInspector() {
  const it = selectedItem();
  const unknown = t('meta.unknown');
  cEl('c-insp-name').textContent = it.name;
  cEl('c-insp-name').title = it.name;
  const origin = {
    demo: t('cat.insp.demo'), session: t('cat.src.1.t'),
    watch: t('cat.src.2.t'), hist: t('cat.src.3.t'), library: t('watch.tag.folder'),
  }[it.kind] || '';
  const status = it.kind === 'hist' ? t('cat.insp.arch')
    : it.kind === 'demo' ? t('cat.demo.tag') : t('cat.insp.ready');
  const recipe = it.fmt === 'MIDI' ? 'MIDI · 480 PPQ'
    : it.kind === 'demo' ? 'WAV · ' + rateLabel('44100') : recipeText();
  fillKv(cEl('c-insp-kv'), [
    [t('meta.format'), it.fmt],
    [t('meta.bpm'), it.bpm === null ? t('meta.nobpm') : bpmText(it.bpm)],
    [t('meta.key'), it.keyText || (it.fmt === 'MIDI' ? unknown : t('meta.nokey'))],
    [t('watch.prof.recipe'), recipe],
    [t('cat.insp.origin'), origin],
    [t('cat.insp.status'), status],
  ]);
  /** @type {[string, string][]} */
  const daw = [];
  const bpm = it.bpm;
  if (bpm !== null && bpm >= 20 && bpm <= 320) {
    const b = bpm.toLocaleString(S.lang, { maximumFractionDigits: 1 });
    daw.push([t('studio.grid.lbl'), t('studio.grid.lock', { b })]);
    daw.push([t('chat.rack.bar'), (240 / bpm).toLocaleString(S.lang, { minimumFractionDigits: 2, maximumFractionDigits: 2 }) + '\u00a0s']);
    daw.push([t('chat.rack.d8'), Math.round(60000 / bpm * 0.75) + '\u00a0ms']);
  } else {
    daw.push([t('studio.grid.lbl'), t('studio.grid.free')]);
  }
  daw.push([t('cat.insp.track'), it.fmt === 'MIDI' ? t('cat.insp.tr.midi') : t('cat.insp.tr.audio')]);
  fillKv(cEl('c-insp-daw'), daw);
  // The demo has real audio: its own peaks, not a drawing made from its name.
  drawWave(it.kind === 'demo' ? demoPeaks() : nameWave(it.name));
}

/** Everything of the catalog. */
function paintCatalog() {
  cEl('c-count').dataset.sig = '';
  cEl('c-watch').dataset.sig = '';
  paintCards();
  paintCatalogWatch();
  paintHistory();
  paintInspector();
}

/**
 * A line under the filters for pre-listen and MIDI messages.
 * @param {string} text
 * @param {boolean} error
 */
function catNote(text, error) {
  const note = cEl('c-note');
  note.textContent = text || t('cat.note');
  note.classList.toggle('bad', !!(text && error));
}

/**
 * Cuts a WAV file read up to the limit so that it still decodes: the data
 * chunk keeps whole sample frames, and the RIFF and data lengths say so.
 * Returns null when the bytes are not a WAV file with a data chunk in reach.
 * @param {Uint8Array} bytes
 * @returns {Uint8Array|null}
 */
function cutWav(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (/** @type {number} */ at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (bytes.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let at = 12;
  let frame = 0;
  while (at + 8 <= bytes.length) {
    const id = tag(at);
    const size = v.getUint32(at + 4, true);
    if (id === 'fmt ' && at + 8 + 14 <= bytes.length) frame = v.getUint16(at + 8 + 12, true);
    if (id === 'data') {
      if (!frame) return null;
      const start = at + 8;
      const len = Math.floor(Math.min(size, bytes.length - start) / frame) * frame;
      const out = bytes.slice(0, start + len);
      const ov = new DataView(out.buffer);
      ov.setUint32(4, out.length - 8, true);
      ov.setUint32(at + 4, len, true);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

/**
 * Reads at most `limit` bytes of a response body.
 * @param {Response} res
 * @param {number} limit
 * @returns {Promise<{bytes: Uint8Array, more: boolean}>}
 */
async function readAtMost(res, limit) {
  if (!res.body) {
    const all = new Uint8Array(await res.arrayBuffer());
    return { bytes: all.slice(0, limit), more: all.length > limit };
  }
  const reader = res.body.getReader();
  const out = new Uint8Array(limit);
  let n = 0;
  let more = false;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const take = Math.min(value.length, limit - n);
    out.set(value.subarray(0, take), n);
    n += take;
    if (take < value.length || n === limit) {
      // Anything beyond the limit is left unread.
      more = take < value.length || !(await reader.read()).done;
      reader.cancel().catch(() => {});
      break;
    }
  }
  return { bytes: out.slice(0, n), more };
}

/**
 * Plays 2.1 s of a decoded sound from an offset, fading out from 1.8 s.
 * @param {AudioBuffer} buffer
 * @param {number} from
 */
function playSnippet(buffer, from) {
  const ctx = audioContext();
  if (!ctx) return;
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  const src = ctx.createBufferSource();
  src.buffer = buffer;
  const gain = ctx.createGain();
  const t0 = ctx.currentTime;
  gain.gain.setValueAtTime(1, t0);
  gain.gain.setValueAtTime(1, t0 + 1.8);
  gain.gain.linearRampToValueAtTime(0, t0 + LISTEN_SECONDS);
  src.connect(gain);
  gain.connect(ctx.destination);
  src.start(t0, from, LISTEN_SECONDS);
  src.onended = () => gain.disconnect();
}

/**
 * Holds a pre-listen button for the length of the snippet.
 * @param {HTMLButtonElement} btn
 */
function holdButton(btn) {
  btn.disabled = true;
  setTimeout(() => { btn.disabled = false; }, LISTEN_SECONDS * 1000);
}

/**
 * Two-second pre-listen of a result.
 * @param {string} id  where its file is downloaded
 * @param {HTMLButtonElement} btn
 */
async function prelisten(id, btn) {
  holdButton(btn);
  let res;
  try {
    res = await fetch(id);
  } catch (_) {
    res = null;
  }
  if (!res || !res.ok) {
    snd('error');
    catNote(t('cat.expired'), true);
    return;
  }
  catNote('', false);
  const { bytes, more } = await readAtMost(res, LISTEN_LIMIT);
  const cut = more ? cutWav(bytes) : null;
  const data = cut || bytes;
  S.cat.lastListen = { id, bytes: data.length, cut: !!cut, decoded: false, via: '' };
  startFlow();
  try {
    const ctx = audioContext();
    if (!ctx) throw new Error(t('midi.noaudio'));
    const buffer = await ctx.decodeAudioData(data.slice().buffer);
    const from = Math.max(0, Math.min(cut ? 0 : buffer.duration / 4, buffer.duration - 2));
    playSnippet(buffer, from);
    S.cat.lastListen = { id, bytes: data.length, cut: !!cut, decoded: true, via: 'buffer' };
  } catch (_) {
    // Not decodable here (after the cut or at all): let the browser's player try.
    const audio = new Audio(URL.createObjectURL(new Blob([data.slice().buffer])));
    S.cat.lastListen = { id, bytes: data.length, cut: !!cut, decoded: false, via: 'element' };
    audio.play().catch(() => {});
    setTimeout(() => { audio.pause(); URL.revokeObjectURL(audio.src); }, LISTEN_SECONDS * 1000);
  }
}

/**
 * Two seconds of the demo groove.
 * @param {HTMLButtonElement} btn
 */
function prelistenDemo(btn) {
  holdButton(btn);
  snd('bloom');
  startFlow();
  try {
    const buffer = demoAudioBuffer();
    playSnippet(buffer, 0);
    S.cat.lastListen = { id: 'demo', bytes: 0, cut: false, decoded: true, via: 'buffer' };
  } catch (err) {
    catNote(errText(err), true);
  }
}

registerView({
  name: 'catalog',
  title: 'nav.catalog',
  rail: { digit: 3, icon: 'catalog', label: 'nav.s.catalog', mark: 'badge' },
  init() {
    const q = /** @type {HTMLInputElement} */ (cEl('c-q'));
    const fmt = /** @type {HTMLSelectElement} */ (cEl('c-fmt'));
    q.addEventListener('input', () => { S.cat.q = q.value; paintCatalog(); });
    fmt.addEventListener('change', () => { S.cat.fmt = fmt.value; paintCatalog(); });
    cEl('c-empty-btn').addEventListener('click', () => {
      if (cEl('c-empty-btn').dataset.mode === 'clear') {
        q.value = '';
        fmt.value = '';
        S.cat.q = '';
        S.cat.fmt = '';
        paintCatalog();
        q.focus();
      } else {
        show('studio');
        document.getElementById('file')?.click();
      }
    });
    cEl('c-watch-open').addEventListener('click', () => show('watch'));
    cEl('c-to-pads').addEventListener('click', () => show('midi'));
    for (const b of document.querySelectorAll('#v-catalog [data-go]')) {
      b.addEventListener('click', () => show(/** @type {any} */ (/** @type {HTMLElement} */ (b).dataset.go)));
    }
    // Drawings follow the width they are shown at.
    window.addEventListener('resize', () => { if (S.view === 'catalog') paintCatalog(); });
    listen('status', () => { if (S.view === 'catalog') paintCatalogWatch(); });
    listen('results', () => { if (S.view === 'catalog') paintCatalog(); });
    listen('library', () => { if (S.view === 'catalog') paintCatalog(); });
    paintCatalog();
    void loadLibrary();
  },
  show() { paintCatalog(); void loadLibrary(); },
  relang() { catNote('', false); paintCatalog(); },
});
