// The library: what Kluva has published in its output folder, in this run and
// in earlier ones, as the server lists it (GET "/library"), and the actions on
// those files by name (open, reveal, download, pre-listen, MIDI send). The
// catalog and the watched-folder view show it, so that earlier results keep
// their actions after a reload.
'use strict';

/**
 * One published file.
 * @typedef {object} LibraryItem
 * @property {string} name     its name in the output folder
 * @property {number} time     when it was published (ms since the epoch)
 * @property {string} source   the name of the file it was prepared from
 * @property {string} fmt      the output format text
 * @property {boolean} midi
 * @property {number|null} bpm  tempo rounded to one decimal
 * @property {string} rawKey    key as the analysis wrote it, or ""
 * @property {string} url       its name as a route ends with it
 */

/**
 * @typedef {object} LibraryState
 * @property {string} folder        the output folder, absolute ("" until the first answer)
 * @property {LibraryItem[]} items  newest first
 * @property {boolean} loaded
 * @property {number} asked         requests made, so that only the latest answer counts
 */

/** @type {LibraryState} */
S.library = { folder: '', items: [], loaded: false, asked: 0 };

/**
 * An item of the server's listing as the page uses it.
 * @param {any} raw
 * @returns {LibraryItem|null}
 */
function libraryItem(raw) {
  if (!raw || typeof raw.name !== 'string') return null;
  const result = raw.result && typeof raw.result === 'object' ? raw.result : {};
  const output = result.output && typeof result.output === 'object' ? result.output : {};
  const analysis = result.analysis && typeof result.analysis === 'object' ? result.analysis : {};
  const fmt = String(output.format || '');
  return {
    name: raw.name,
    time: Number(raw.time) || 0,
    source: typeof result.source === 'string' ? result.source : raw.name,
    fmt,
    midi: fmt === 'MIDI' || /\.midi?$/i.test(raw.name),
    bpm: typeof analysis.bpm === 'number' && analysis.bpm > 0 ? Math.round(analysis.bpm * 10) / 10 : null,
    rawKey: typeof analysis.key === 'string' ? analysis.key : '',
    url: encodeURIComponent(raw.name),
  };
}

/** Asks the server for its library again; views repaint on the "library" event. */
async function loadLibrary() {
  const asked = ++S.library.asked;
  try {
    const answer = await api('/library');
    if (asked !== S.library.asked) return;
    S.library.folder = answer && typeof answer.folder === 'string' ? answer.folder : '';
    S.library.items = (answer && Array.isArray(answer.items) ? answer.items : []).map(libraryItem)
      .filter(/** @returns {x is LibraryItem} */ (/** @type {LibraryItem|null} */ x) => x !== null);
    S.library.loaded = true;
    emit('library', null);
  } catch (_) {
    /* the views keep what they showed; the status loop reports an absent server */
  }
}

/**
 * A tempo as the Studio shows it: one decimal at most, in the page's number format.
 * @param {number|null|undefined} bpm
 */
function libraryBpm(bpm) {
  return bpm == null ? '' : fmtNum(bpm, 0, 1) + '\u00a0BPM';
}

/**
 * The newest library item prepared from a file of this name.
 * @param {string} source
 */
function libraryBySource(source) {
  return S.library.items.find((it) => it.source === source) || null;
}

/**
 * Opens a library file in GarageBand or reveals it in the Finder.
 * @param {LibraryItem} item
 * @param {'open'|'reveal'} action
 * @returns {Promise<string>} '' on success, else the error text
 */
async function libraryAct(item, action) {
  try {
    await post('/library/' + action + '/' + item.url);
    if (action === 'open') toast('gb', t('toast.gb'), t('toast.gb.b'), 'ok');
    snd('gb');
    return '';
  } catch (err) {
    const text = errText(err);
    toast('warn', t('studio.x.fail'), text, 'error');
    snd('error');
    void loadLibrary();
    return text;
  }
}

/**
 * The action buttons of a library file: open (or send, for MIDI), a
 * two-second pre-listen, reveal and download.
 * @param {LibraryItem} item
 * @param {(btn: HTMLButtonElement) => void} [prelistenWith]  the catalog's pre-listen
 * @returns {HTMLElement[]}
 */
function libraryButtons(item, prelistenWith) {
  /** @param {string} label @param {string} what @param {() => void} run @param {string} cls */
  const button = (label, what, run, cls) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small' + (cls ? ' ' + cls : '');
    b.textContent = label;
    b.dataset.act = what;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      // A hand-off waits for its answer; the pre-listen holds its button itself.
      if (what === 'listen') return run();
      b.disabled = true;
      Promise.resolve(run()).finally(() => { b.disabled = false; });
    });
    return b;
  };
  /** @type {HTMLElement[]} */
  const out = [button(t('act.openGB'), 'open', () => libraryAct(item, 'open'), 'primary')];
  if (!item.midi && prelistenWith) {
    const pre = button(t('cat.prev2'), 'listen', () => prelistenWith(/** @type {HTMLButtonElement} */ (pre)), 'ghost');
    out.push(pre);
  }
  out.push(button(t('act.reveal'), 'reveal', () => libraryAct(item, 'reveal'), 'ghost'));
  const dl = document.createElement('a');
  dl.className = 'btn small ghost';
  dl.href = '/library/download/' + item.url;
  dl.download = item.name;
  dl.textContent = t('act.download');
  dl.dataset.act = 'download';
  out.push(dl);
  return out;
}
