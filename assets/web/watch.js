// The watched-folder view: start, stop and open the server's inbox, and follow
// what the watcher does (state, counts, last item and problem, recent items,
// the active profile and a short activity list).
'use strict';

/**
 * @typedef {object} WatchState
 * @property {WatchStatus|null} status      last watch status
 * @property {number|null} lastProcessed    processed count at the previous round (null before the first)
 * @property {string} actionError           last failed start or open, shown in the problem slot
 * @property {boolean} busy                 a start, stop or open is on its way
 */

/** @type {WatchState} */
S.watch = { status: null, lastProcessed: null, actionError: '', busy: false };

const WATCH_DEFAULT_INBOX = '~/Music/Kluva/Inbox';
const ACTIVITY_ROWS = 6;

/** @param {string} id */
function wEl(id) {
  return /** @type {HTMLElement} */ (document.getElementById(id));
}

/** @returns {HTMLInputElement} */
function inboxField() {
  return /** @type {HTMLInputElement} */ (document.getElementById('w-inbox'));
}

/** The rate and normalisation headers the Studio would send now. */
function watchHeaders() {
  const h = studioHeaders();
  return { 'X-Rate': h['X-Rate'], 'X-Normalize': h['X-Normalize'] };
}

/**
 * Shows an action error where the action was started: the problem slot
 * always, then the Studio's status line or a toast; nothing more from the
 * assistant, which writes the failure into its own reply.
 * @param {string} text
 */
function watchFail(text) {
  S.watch.actionError = text;
  paintWatch();
  snd('error');
  if (S.view === 'studio') message(text, true);
  else if (S.view !== 'chat') toast('warn', t('watch.fail'), text, 'error');
}

/**
 * Runs a start or stop: the controls are busy meanwhile, a failure is shown
 * where the action was started, and the panel is refreshed either way.
 * @param {() => Promise<void>} action
 * @returns {Promise<string>} '' on success, else the error text
 */
async function watchAction(action) {
  S.watch.busy = true;
  paintWatch();
  try {
    await action();
    return '';
  } catch (err) {
    const text = errText(err);
    watchFail(text);
    return text;
  } finally {
    S.watch.busy = false;
    await refresh();
  }
}

/**
 * Starts the watcher on a folder text (empty: the server's default inbox).
 * @param {string} text
 * @returns {Promise<string>} '' on success, else the error text
 */
function watchStart(text) {
  return watchAction(async () => {
    await post('/watch/start', text, watchHeaders());
    S.watch.actionError = '';
    pollNewRun();
    toast('watch', t('toast.watch'),
      t('toast.watch.b'), 'ok');
  });
}

/** @returns {Promise<string>} '' on success, else the error text */
function watchStop() {
  return watchAction(async () => {
    await post('/watch/stop');
    toast('pause', t('toast.watch.stop'), '', 'ok');
  });
}

async function watchOpen() {
  try {
    await post('/watch/open', inboxField().value.trim());
    S.watch.actionError = '';
    paintWatch();
    snd('gb');
    toast('folder', t('toast.finder'),
      t('toast.finder.b'), 'ok');
  } catch (err) {
    S.watch.actionError = errText(err);
    paintWatch();
    snd('error');
    toast('warn', t('toast.finder.err'),
      t('toast.finder.err.b'), 'error');
  }
}

/**
 * For the assistant: a text starts the watcher on that folder (empty text:
 * the server's inbox; undefined: the inbox field's text), null stops it.
 * @param {string|null|undefined} path
 * @returns {Promise<string>} '' on success, else the error text
 */
function watchCall(path) {
  if (path === null) return watchStop();
  return watchStart(path === undefined ? inboxField().value : path);
}

/** "44,1 kHz" or "48 kHz" for a rate header, in the language's number format. @param {string|number} rate */
function rateLabel(rate) {
  return rate === '48000' ? '48\u00a0kHz' : (44.1).toLocaleString(S.lang) + '\u00a0kHz';
}

/** The Studio's recipe: "WAV · 44,1 kHz · Crête normalisée à −1 dBFS". */
function recipeText() {
  const h = watchHeaders();
  const vol = h['X-Normalize'] === '1'
    ? t('sig.vol.norm')
    : t('sig.vol.orig');
  return 'WAV · ' + rateLabel(h['X-Rate']) + ' · ' + vol;
}

/** Repaints everything of the watch view that depends on the status or the Studio. */
function paintWatch() {
  const w = S.watch.status;
  const on = !!(w && w.running);

  wEl('w-state').textContent = on ? t('watch.on') : t('watch.off');
  wEl('v-watch').classList.toggle('is-on', on);
  wEl('w-count').textContent = String(w ? w.processed : 0);
  const day = S.progress.daily[dayKey(new Date())];
  wEl('w-today').textContent = String(day ? day.watch || 0 : 0);
  const last = wEl('w-last');
  last.textContent = w && w.last_item ? baseName(w.last_item) : t('watch.none.yet');
  last.title = w && w.last_item ? w.last_item : '';
  const problem = S.watch.actionError || (w && w.last_error) || '';
  const issue = wEl('w-issue');
  issue.textContent = problem || t('watch.err.none');
  issue.title = problem;
  issue.classList.toggle('bad', !!problem);

  // Controls: the field and its presets belong to a stopped watcher.
  const field = inboxField();
  const busy = S.watch.busy;
  field.disabled = on;
  for (const b of document.querySelectorAll('#v-watch [data-preset]')) /** @type {HTMLButtonElement} */ (b).disabled = on;
  /** @type {HTMLButtonElement} */ (wEl('w-start')).disabled = on || busy;
  /** @type {HTMLButtonElement} */ (wEl('w-empty-start')).disabled = on || busy;
  /** @type {HTMLButtonElement} */ (wEl('w-stop')).disabled = !on || busy;
  if (w && !on && !field.value && document.activeElement !== field) field.placeholder = w.inbox || WATCH_DEFAULT_INBOX;

  // Recent names and the two empty states.
  const names = w ? w.recent : [];
  const list = wEl('w-recent');
  const rows = names.map((p, i) => {
    const bpm = w && w.recent_bpms[i];
    return { key: p, name: baseName(p), title: p, meta: watchTempo(baseName(p), bpm) };
  });
  syncRows(list, rows, (li, r) => {
    li.title = r.title;
    li.innerHTML = '';
    li.append(textSpan('name ellip', r.name));
    if (r.meta) li.append(textSpan('meta', r.meta));
  });
  wEl('w-empty').hidden = names.length > 0;
  wEl('w-empty-text').textContent = on
    ? t('watch.empty.on')
    : t('watch.empty.off');

  // Profile and badge follow the Studio's current choices.
  const h = watchHeaders();
  wEl('w-prof-folder').textContent = field.value.trim() || (w && w.inbox) || WATCH_DEFAULT_INBOX;
  wEl('w-prof-recipe').textContent = recipeText();
  // Where results go: the server's own output folder, whatever --out said.
  const out = S.library.folder || '~/Music/Kluva';
  wEl('w-prof-out').textContent = out;
  wEl('w-prof-out').title = out;
  wEl('w-out').textContent = out;
  wEl('w-badge-rate').textContent = rateLabel(h['X-Rate']);
  wEl('w-badge-vol').textContent = h['X-Normalize'] === '1' ? '−1\u00a0dBFS' : t('watch.prof.wav24');

  paintActivity();
}

/**
 * @param {string} cls
 * @param {string} text
 */
function textSpan(cls, text) {
  const s = document.createElement('span');
  s.className = cls;
  s.textContent = text;
  return s;
}

/**
 * Updates a list in place: rows keep their element (and so their focus) as
 * long as their key stays; only rows out of place are moved.
 * @param {HTMLElement} list
 * @param {{key: string}[]} rows
 * @param {(li: HTMLElement, row: any) => void} fill
 */
function syncRows(list, rows, fill) {
  /** @type {Map<string, HTMLElement>} */
  const old = new Map();
  for (const li of Array.from(list.children)) old.set(/** @type {HTMLElement} */ (li).dataset.key || '', /** @type {HTMLElement} */ (li));
  rows.forEach((r, i) => {
    let li = old.get(r.key);
    if (li) old.delete(r.key);
    else {
      li = document.createElement('li');
      li.dataset.key = r.key;
    }
    fill(li, r);
    if (list.children[i] !== li) list.insertBefore(li, list.children[i] || null);
  });
  for (const li of old.values()) li.remove();
}

/**
 * The six rows of the activity list: watcher names, then this page's
 * results, then stored history not already listed.
 */
function activityRows() {
  /** @type {{key: string, tag: string, tagCls: string, name: string, meta: string, result: any, lib: LibraryItem|null}[]} */
  const rows = [];
  const w = S.watch.status;
  const seen = new Set();
  for (const [i, p] of (w ? w.recent : []).entries()) {
    const bpm = w && w.recent_bpms[i];
    const name = baseName(p);
    const lib = libraryBySource(name);
    seen.add(name);
    if (lib) seen.add(lib.name);
    rows.push({ key: 'w:' + p, tag: t('watch.tag.inbox'), tagCls: 'inbox', name, meta: watchTempo(name, bpm), result: null, lib });
  }
  for (const r of S.studio.results) {
    seen.add(r.name);
    rows.push({ key: 's:' + r.id, tag: t('watch.tag.session'), tagCls: 'session', name: r.name,
      meta: itemMeta({ fmt: formatName(r.fmt, r.name), bpm: r.bpm, key: r.rawKey ? keyName(r.rawKey) : r.key }), result: r, lib: null });
  }
  // What the output folder holds from earlier: with its actions, by name.
  for (const it of S.library.items) {
    if (seen.has(it.name) || seen.has(it.source)) continue;
    seen.add(it.name);
    rows.push({ key: 'l:' + it.name, tag: t('watch.tag.folder'), tagCls: 'hist', name: it.name,
      meta: itemMeta({ fmt: formatName(it.fmt, it.name), bpm: it.bpm ?? '', key: it.rawKey ? keyName(it.rawKey) : '' }), result: null, lib: it });
  }
  for (const h of /** @type {any[]} */ (store.get('history', []))) {
    if (!h || seen.has(h.name)) continue;
    seen.add(h.name);
    rows.push({ key: 'h:' + h.name + ':' + h.t, tag: t('watch.tag.hist'), tagCls: 'hist', name: h.name,
      meta: itemMeta({ fmt: formatName(h.fmt, h.name), bpm: h.bpm, key: h.key ? keyName(String(h.key)) : '' }), result: null, lib: null });
  }
  return rows.slice(0, ACTIVITY_ROWS);
}

/**
 * "WAV · 120 BPM · La mineur" for a result or history entry.
 * @param {{fmt?: string, bpm?: string|number, key?: string}} r
 */
function itemMeta(r) {
  const bpm = typeof r.bpm === 'number' ? r.bpm : parseFloat(String(r.bpm || ''));
  return [r.fmt, bpm > 0 ? libraryBpm(bpm) : '', r.key].filter(Boolean).join(' · ');
}

/**
 * A watched item's tempo with the Studio's precision: from its sidecar when
 * the library has it, else the watcher's whole number.
 * @param {string} name
 * @param {number|null|undefined} bpm
 */
function watchTempo(name, bpm) {
  const lib = libraryBySource(name);
  return libraryBpm(lib && lib.bpm !== null ? lib.bpm : bpm);
}

function paintActivity() {
  const rows = activityRows();
  syncRows(wEl('w-act'), rows, (li, r) => {
    const sig = [r.tag, r.name, r.meta, r.result ? (r.result.midi ? 'm' : 'a') : '', r.lib ? 'l:' + r.lib.name : '', S.lang].join('|');
    if (li.dataset.sig === sig) return;   // unchanged: leave it (and its focus) alone
    li.dataset.sig = sig;
    li.innerHTML = '';
    li.append(textSpan('tag ' + r.tagCls, r.tag));
    const body = document.createElement('span');
    body.className = 'body';
    body.append(textSpan('name ellip', r.name));
    if (r.meta) body.append(textSpan('meta', r.meta));
    li.append(body);
    if (r.result) {
      const res = r.result;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn small';
      if (res.midi) {
        b.dataset.midiSend = String(res.id);
        b.textContent = t('act.sendMidi');
        b.addEventListener('click', () => { midiCall('send', res.id); });
      } else {
        b.textContent = t('act.openGB');
        b.addEventListener('click', () => { act(res.id, 'open'); });
      }
      li.append(b);
    } else if (r.lib) {
      const acts = document.createElement('span');
      acts.className = 'acts';
      acts.append(...libraryButtons(r.lib));
      li.append(acts);
    }
  });
  wEl('w-act-empty').hidden = rows.length > 0;
  paintMidiButtons();
}

registerView({
  name: 'watch',
  title: 'nav.watch',
  rail: { digit: 2, icon: 'watch', label: 'nav.s.watch', mark: 'dot' },
  init() {
    const field = inboxField();
    field.value = String(store.get('inbox', '') || '');
    field.addEventListener('input', () => { store.set('inbox', field.value); paintWatch(); });
    field.addEventListener('blur', () => paintWatch());
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing && !S.watch.busy) { e.preventDefault(); watchStart(field.value); }
    });
    for (const b of document.querySelectorAll('#v-watch [data-preset]')) {
      b.addEventListener('click', () => {
        field.value = /** @type {HTMLElement} */ (b).dataset.preset || '';
        store.set('inbox', field.value);
        paintWatch();
      });
    }
    wEl('w-start').addEventListener('click', () => { watchStart(field.value); });
    wEl('w-empty-start').addEventListener('click', () => { watchStart(field.value); });
    wEl('w-stop').addEventListener('click', () => { watchStop(); });
    wEl('w-open').addEventListener('click', () => { watchOpen(); });
    wEl('w-to-cat').addEventListener('click', () => show('catalog'));
    listen('status', paintWatch);
    listen('library', () => { if (S.view === 'watch') paintWatch(); });
    // A newly processed item is in the output folder now.
    let processed = -1;
    listen('status', () => {
      const w = S.watch.status;
      if (w && w.processed !== processed) {
        processed = w.processed;
        void loadLibrary();
      }
    });
    void loadLibrary();
    listen('results', () => { if (S.view === 'watch') paintWatch(); });
    paintWatch();
  },
  show() { paintWatch(); void loadLibrary(); },
  relang() { paintWatch(); },
});
