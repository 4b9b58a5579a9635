// The Studio: choosing files (drop, picker, batch), the browser's own preview,
// the server's inspection and preparation, the result and its hand-off, and
// every text of the view (deck, ribbon, signal strip, cards, greeting).
// The player and its drawings are in player.js, the demo groove in demo.js.
'use strict';

/**
 * One successful conversion of this page.
 * @typedef {object} ResultItem
 * @property {number} id        the server's result id
 * @property {string} name      the published file's name
 * @property {string} fmt       output format text
 * @property {number|string} bpm  tempo rounded to one decimal, '' when none
 * @property {string} key       key in the display language ('' when none)
 * @property {string} rawKey    key as the server wrote it
 * @property {boolean} midi     the result is a MIDI file
 * @property {number} t         creation time (ms since the epoch)
 * @property {any} result       the sidecar document
 */

/**
 * A batch of files dropped together.
 * @typedef {object} Batch
 * @property {File[]} files
 * @property {Object<string,string>|null} headers  frozen when the batch starts
 * @property {boolean} running
 * @property {boolean} finished
 * @property {number} done
 * @property {number} current
 * @property {{state: 'wait'|'run'|'ok'|'err', text: string, item: ResultItem|null}[]} rows
 */

/**
 * @typedef {object} StudioState
 * @property {File|null} file          the chosen file
 * @property {string} name             its name (kept for display after a refusal)
 * @property {number} version          bumped at every selection
 * @property {any} analysis            analysis of the last inspection or conversion
 * @property {string} format           inspected format text
 * @property {any} info                the inspection answer (format document)
 * @property {ResultItem|null} selected
 * @property {string} error            why the current file was refused
 * @property {(() => string)|null} errorOf  that reason in the current language
 * @property {boolean} offline         the server did not answer: the file waits for it
 * @property {string} preparedWith     the settings the selected result was prepared with
 * @property {boolean} tooBig
 * @property {boolean} midiFile
 * @property {boolean} reading         inspection running
 * @property {boolean} converting
 * @property {boolean} previewPending
 * @property {boolean} noPreview       the browser could not decode the file
 * @property {Promise<void>|null} inspecting
 * @property {Sound|null} sound        what the player plays
 * @property {Sound|null} demoSound
 * @property {boolean} playing
 * @property {number} level            player level 0..1
 * @property {TelemetryFrame|null} telemetry
 * @property {ResultItem[]} results    this page's results, newest first
 * @property {Batch|null} batch
 * @property {{text: () => string, error: boolean, shown: string}|null} said  the status line as last written here
 */

/** @type {StudioState} */
S.studio = {
  file: null,
  name: '',
  version: 0,
  analysis: null,
  format: '',
  info: null,
  selected: null,
  error: '',
  errorOf: null,
  offline: false,
  preparedWith: '',
  tooBig: false,
  midiFile: false,
  reading: false,
  converting: false,
  previewPending: false,
  noPreview: false,
  inspecting: null,
  sound: null,
  demoSound: null,
  playing: false,
  level: 0,
  telemetry: null,
  results: [],
  batch: null,
  said: null,
};

const ST_UPLOAD_LIMIT = 64 * 1024 * 1024;
const ST_NBSP = '\u00a0';

/** @param {string} id */
function stEl(id) {
  return /** @type {HTMLElement} */ (document.getElementById(id));
}

/**
 * The Studio's quality and normalisation as request headers, plus the
 * analysis mode when the standard analysis is chosen (precise is the
 * server's default).
 * @returns {Object<string, string>}
 */
function studioHeaders() {
  const rate = /** @type {HTMLSelectElement|null} */ (document.getElementById('rate'));
  const norm = /** @type {HTMLInputElement|null} */ (document.getElementById('norm'));
  /** @type {Object<string, string>} */
  const h = {
    'X-Rate': rate && rate.value === '48000' ? '48000' : '44100',
    'X-Normalize': norm && norm.checked ? '1' : '0',
  };
  if (store.get('analysis', 'precise') === 'standard') h['X-Analysis'] = 'standard';
  return h;
}

/**
 * Headers of an upload of one file.
 * @param {File} file
 * @param {Object<string,string>|null} [frozen]  a running batch's headers
 */
function stUploadHeaders(file, frozen) {
  const b = S.studio.batch;
  return Object.assign({}, frozen || studioHeaders(), {
    'X-Filename': encodeURIComponent(file.name),
    'X-Batch-Size': String(b ? b.files.length : 1),
  });
}

// ---------------------------------------------------------------------------
// Numbers and texts in the display language.

/** @type {Map<string, Intl.NumberFormat>} */
const ST_NUMBER_FORMATS = new Map();

/**
 * A number in the display language's format.
 * @param {number} value
 * @param {number} min  fraction digits at least
 * @param {number} max  fraction digits at most
 */
function fmtNum(value, min, max) {
  const id = S.lang + min + '/' + max;
  let f = ST_NUMBER_FORMATS.get(id);
  if (!f) {
    f = new Intl.NumberFormat(VOICE_TAGS[S.lang] || 'fr-FR', { minimumFractionDigits: min, maximumFractionDigits: max });
    ST_NUMBER_FORMATS.set(id, f);
  }
  return f.format(value);
}

/** @param {number} ratio 0..1 */
function fmtPercent(ratio) {
  return new Intl.NumberFormat(VOICE_TAGS[S.lang] || 'fr-FR', { style: 'percent', maximumFractionDigits: 0 }).format(ratio);
}

/** @param {any} bpm */
function stBpmText(bpm) {
  return typeof bpm === 'number' && isFinite(bpm) ? fmtNum(bpm, 1, 1) + ST_NBSP + 'BPM' : t('meta.nobpm');
}

/** @param {any} raw a key such as "A minor", or null */
function stKeyText(raw) {
  if (!raw) return t('meta.nokey');
  return keyName(String(raw));
}

/** @param {number} hz */
function stRateText(hz) {
  return fmtNum(hz / 1000, 0, 1) + ST_NBSP + 'kHz';
}

/** The target recipe of the current choices. */
function studioRecipe() {
  if (S.studio.midiFile) return 'MIDI';
  const h = studioHeaders();
  return 'WAV · ' + stRateText(Number(h['X-Rate'])) + ' · ' +
    (h['X-Normalize'] === '1' ? t('sig.vol.norm') : t('sig.vol.orig'));
}

/** @param {string} name */
function isMidiName(name) {
  return /\.midi?$/i.test(name);
}

/**
 * Writes the status line and remembers how to write it again in another language.
 * @param {() => string} text
 * @param {boolean} [error]
 */
function studioSay(text, error) {
  const shown = text();
  S.studio.said = { text, error: !!error, shown };
  message(shown, error);
}

// ---------------------------------------------------------------------------
// Choosing files.

/**
 * Entry for dropped or picked files: one file is selected, several form a
 * batch; refused while a batch or a conversion runs.
 * @param {FileList|File[]|null|undefined} files
 * @returns {Promise<void>}
 */
function select(files) {
  const list = Array.from(files || []);
  if (!list.length) return Promise.resolve();
  const st = S.studio;
  if (st.converting || (st.batch && st.batch.running)) {
    studioSay(() => t('studio.x.busy'), true);
    snd('error');
    return Promise.resolve();
  }
  st.batch = null;
  if (list.length > 1) {
    st.batch = {
      files: list, headers: null, running: false, finished: false, done: 0, current: 0,
      rows: list.map(() => ({ state: /** @type {'wait'} */ ('wait'), text: '', item: null })),
    };
  }
  stPaintBatch();
  return selectOne(list[0]);
}

/**
 * Makes one file the Studio's file: preview in the browser and inspection by
 * the server, both started at once; answers for an older selection are ignored.
 * @param {File} file
 * @returns {Promise<void>} settles when the inspection has answered
 */
function selectOne(file) {
  const st = S.studio;
  const v = ++st.version;
  playReset();
  st.sound = null;
  st.name = file.name;
  st.selected = null;
  st.error = '';
  st.errorOf = null;
  st.offline = false;
  st.analysis = null;
  st.format = '';
  st.info = null;
  st.noPreview = false;
  st.previewPending = false;
  st.reading = false;
  st.midiFile = isMidiName(file.name);
  if (file.size > ST_UPLOAD_LIMIT) {
    st.file = null;
    st.tooBig = true;
    // Said once, in the status line, with where such a file can go; the
    // deck and the strip only name the refusal.
    st.error = t('msg.toobig.watch');
    studioSay(() => t('msg.toobig.watch'), true);
    snd('error');
    st.inspecting = null;
    stPaintStudio();
    return Promise.resolve();
  }
  st.tooBig = false;
  st.file = file;
  st.reading = true;
  studioSay(() => t('msg.reading'));
  snd('drop');
  if (!st.midiFile) void previewFile(file, v);
  const done = inspectFile(file, v);
  st.inspecting = done;
  stPaintStudio();
  return done;
}

/**
 * Decodes the file in the browser for listening and for the waveform.
 * @param {File} file
 * @param {number} v
 */
async function previewFile(file, v) {
  const st = S.studio;
  st.previewPending = true;
  try {
    const bytes = await file.arrayBuffer();
    if (v !== st.version) return;
    const ctx = audioContext();
    if (!ctx) throw new Error('no audio');
    const audio = await ctx.decodeAudioData(bytes);
    if (v !== st.version || st.error) return;
    const channels = [audio.getChannelData(0)];
    if (audio.numberOfChannels > 1) channels.push(audio.getChannelData(1));
    st.sound = { duration: audio.duration, peaks: peaksOf(channels), make: () => audio, name: file.name, telemetry: null, demo: false };
    PLAYER.paused = 0;
    performance.mark('kluva:peaks');
  } catch (_) {
    if (v === st.version) st.noPreview = true;
  } finally {
    if (v === st.version) {
      st.previewPending = false;
      stPaintStudio();
    }
  }
}

/**
 * Asks the server what the file is.
 * @param {File} file
 * @param {number} v
 */
async function inspectFile(file, v) {
  const st = S.studio;
  const batch = st.batch;
  try {
    const answer = await post('/inspect', file, stUploadHeaders(file, batch && batch.running ? batch.headers : null));
    if (v !== st.version) return;
    st.reading = false;
    st.info = answer && typeof answer === 'object' ? answer : {};
    st.analysis = st.info.analysis || null;
    st.format = st.midiFile ? 'MIDI' : String(st.info.format || '');
    snd('analysis');
    studioSay(stReadyText);
  } catch (err) {
    if (v !== st.version) return;
    st.reading = false;
    if (isOffline(err)) {
      // Nothing is wrong with the file: it waits until Kluva answers again.
      st.offline = true;
      studioSay(() => t('msg.notrunning') + ' ' + t('msg.kept'), true);
      snd('error');
      stPaintStudio();
      return;
    }
    st.errorOf = () => errText(err);
    st.error = st.errorOf();
    if (st.sound) {
      playReset();
      st.sound = null;
    }
    studioSay(st.errorOf, true);
    snd('error');
  }
  stPaintStudio();
}

/** Kluva answers again: a file that waited for it is looked at now. */
function stRetryOffline() {
  const st = S.studio;
  if (!st.offline || !st.file || st.converting || (st.batch && st.batch.running)) return;
  void selectOne(st.file);
}

/** Why the current file was refused, in the current language when the page itself refused it. */
function stErrorText() {
  const st = S.studio;
  if (st.tooBig) return t('studio.toobig.short');
  return st.errorOf ? st.errorOf() : st.error;
}

/** "Prêt à préparer." with the tempo and key (or " MIDI."). */
function stReadyText() {
  const st = S.studio;
  const base = t('msg.ready');
  if (st.midiFile) return base + ' MIDI.';
  const a = st.analysis || {};
  return base + ' ' + stBpmText(a.bpm) + ' · ' + stKeyText(a.key) + '.';
}

// ---------------------------------------------------------------------------
// Preparing.

/**
 * Prepares the Studio's file for GarageBand.
 * @param {Object<string,string>|null} [frozen]  a running batch's headers
 * @param {boolean} [again]  make another copy even of a sound prepared the same way
 * @returns {Promise<ResultItem|string>} the result item, or the error text
 */
async function convertOne(frozen, again) {
  const st = S.studio;
  if (!st.file) {
    const text = t('studio.x.nofile');
    studioSay(() => t('studio.x.nofile'), true);
    snd('error');
    return text;
  }
  const file = st.file;
  const v = st.version;
  st.converting = true;
  st.selected = null;
  studioSay(() => t('msg.converting'));
  stPaintStudio();
  try {
    const headers = stUploadHeaders(file, frozen);
    const settings = stSettingsOf(headers);
    if (again) headers['X-Again'] = '1';
    const answer = await post('/convert', file, headers);
    if (v !== st.version) return '';
    st.offline = false;
    // The same sound prepared the same way: its result is shown, not copied.
    const existing = answer && answer.existing === true;
    const result = (answer && answer.result) || {};
    const output = result.output || {};
    const analysis = result.analysis || null;
    const bpm = analysis && typeof analysis.bpm === 'number' ? Math.round(analysis.bpm * 10) / 10 : '';
    /** @type {ResultItem} */
    const item = {
      id: Number(answer.id),
      name: answer.name ? String(answer.name) : file.name,
      fmt: String(output.format || ''),
      bpm,
      key: analysis && analysis.key ? stKeyText(analysis.key) : '',
      rawKey: analysis && analysis.key ? String(analysis.key) : '',
      midi: output.format === 'MIDI',
      t: Date.now(),
      result,
    };
    if (analysis) st.analysis = analysis;
    const known = st.results.findIndex((r) => r.id === item.id);
    if (known >= 0) st.results.splice(known, 1);
    st.selected = item;
    st.preparedWith = settings;
    st.results.unshift(item);
    if (!item.midi) void stFetchTelemetry(item.id, st.sound);
    if (existing) {
      studioSay(() => t('msg.already', { n: item.name }));
      snd('analysis');
      emit('results', null);
      stShowNextStep();
      return item;
    }
    const warnings = Array.isArray(result.warnings) ? result.warnings.map(String) : [];
    studioSay(() => t('msg.done', { n: item.name }) +
      (warnings.length ? ' · ' + warnings.join(' ') : ''));
    /** @type {any[]} */
    const history = store.get('history', []);
    const list = Array.isArray(history) ? history : [];
    list.unshift({ name: item.name, fmt: item.fmt, bpm: bpm === '' ? null : bpm, key: item.rawKey || null, t: item.t });
    store.set('history', list.slice(0, 60));
    store.set('last', { name: item.name, bpm: bpm === '' ? null : bpm, key: item.rawKey || null });
    countConv();
    markDay();
    snd('convert');
    toast('check', t('toast.done'),
      item.midi ? t('toast.done.midi') : t('toast.done.audio'), 'ok');
    paintRail();
    stPaintGreeting();
    emit('results', null);
    stShowNextStep();
    return item;
  } catch (err) {
    if (v !== st.version) return '';
    const text = errText(err);
    if (isOffline(err)) {
      st.offline = true;
      studioSay(() => t('msg.notrunning') + ' ' + t('msg.kept'), true);
      snd('error');
      return t('msg.notrunning') + ' ' + t('msg.kept');
    }
    studioSay(() => errText(err), true);
    snd('error');
    toast('warn', t('toast.resist'), text, 'error');
    return text;
  } finally {
    st.converting = false;
    stPaintStudio();
  }
}

/**
 * Fetches the result's telemetry frames for the meter and the background;
 * kept only when well-formed and the same sound is still loaded.
 * @param {number} id
 * @param {Sound|null} sound
 */
async function stFetchTelemetry(id, sound) {
  if (!sound) return;
  try {
    const res = await fetch('/audio/telemetry/' + id);
    if (!res.ok) return;
    const bytes = await res.arrayBuffer();
    if (bytes.byteLength < 32 || bytes.byteLength % 16 !== 0) return;
    if (S.studio.sound !== sound) return;
    sound.telemetry = new Float32Array(bytes);
  } catch (_) {
    /* the meter works without it */
  }
}

/** What a result was prepared with: the settings of an upload's headers. @param {Object<string,string>} headers */
function stSettingsOf(headers) {
  return ['X-Rate', 'X-Normalize', 'X-Analysis'].map((h) => headers[h] || '').join(' ');
}

/** Whether the chosen sound is already prepared with the settings shown now. */
function stPrepared() {
  const st = S.studio;
  const b = st.batch;
  return !!st.selected && !!st.file && !(b && !b.finished) && st.preparedWith === stSettingsOf(studioHeaders());
}

/**
 * The next step in view: once the page has painted the result, its actions
 * are brought to the middle of the window and the first one takes focus.
 * Not during a batch, which moves on by itself, nor from another view.
 */
function stShowNextStep() {
  const b = S.studio.batch;
  if (S.view !== 'studio' || (b && b.running)) return;
  requestAnimationFrame(() => {
    const box = document.getElementById('actions');
    const first = document.getElementById('openGB');
    if (!box || box.hidden || !first) return;
    box.scrollIntoView({ block: 'center', behavior: 'auto' });
    first.focus({ preventScroll: true });
  });
}

/**
 * The prepare button: one file, or the whole batch.
 * @returns {Promise<unknown>} settles when the preparation has ended
 */
function prepareStudio() {
  const b = S.studio.batch;
  if (b && !b.finished) return stRunBatch();
  return convertOne();
}

/** Prepares every file of the batch in order, with the headers frozen at the start. */
async function stRunBatch() {
  const st = S.studio;
  const b = st.batch;
  if (!b || b.running) return;
  b.running = true;
  b.headers = studioHeaders();
  stPaintStudio();
  for (let i = 0; i < b.files.length; i++) {
    const row = b.rows[i];
    b.current = i;
    row.state = 'run';
    stPaintBatch();
    if (i > 0) await selectOne(b.files[i]);
    else if (st.inspecting) await st.inspecting;
    if (st.error || !st.file) {
      row.state = 'err';
      row.text = st.error || t('studio.x.interrupted');
    } else {
      const r = await convertOne(b.headers);
      if (typeof r === 'object') {
        row.state = 'ok';
        row.item = r;
        b.done++;
      } else {
        row.state = 'err';
        row.text = r || t('studio.x.interrupted');
      }
    }
    stPaintBatch();
  }
  b.running = false;
  b.finished = true;
  stPaintStudio();
}

// ---------------------------------------------------------------------------
// Hand-off.

/**
 * Opens a result in GarageBand or reveals it in the Finder.
 * @param {number|null|undefined} id
 * @param {'open'|'reveal'} action
 * @returns {Promise<string>} '' on success, else the error text
 */
async function act(id, action) {
  if (id === null || id === undefined) {
    const text = t('studio.x.noresult');
    studioSay(() => t('studio.x.noresult'), true);
    snd('error');
    return text;
  }
  try {
    await post('/' + action + '/' + id);
    if (action === 'open') {
      studioSay(() => t('msg.gb'));
      toast('gb', t('toast.gb'), t('toast.gb.b'), 'ok');
    } else {
      studioSay(() => t('msg.finder'));
    }
    snd('gb');
    return '';
  } catch (err) {
    const text = errText(err);
    if (S.view === 'studio') studioSay(() => text, true);
    else if (S.view !== 'chat') toast('warn', t('studio.x.fail'), text, 'error');
    snd('error');
    return text;
  }
}

/** The Studio's MIDI send button: only a MIDI result can go to the virtual port. */
function sendSelectedMidi() {
  const sel = S.studio.selected;
  if (!sel || !sel.midi) {
    studioSay(() => t('studio.x.nomidi'), true);
    snd('error');
    return;
  }
  void midiCall('send', sel.id);
}

// ---------------------------------------------------------------------------
// The demo groove.

/**
 * The demo groove as a sound for the player.
 * @param {DemoSamples} d
 * @returns {Sound}
 */
function stDemoSound(d) {
  /** @type {AudioBuffer|null} */
  let buffer = null;
  return {
    duration: d.left.length / d.rate,
    peaks: peaksOf([d.left, d.right]),
    make: () => {
      if (!buffer) {
        buffer = new AudioBuffer({ numberOfChannels: 2, length: d.left.length, sampleRate: d.rate });
        buffer.copyToChannel(d.left, 0);
        buffer.copyToChannel(d.right, 1);
      }
      return buffer;
    },
    name: '',
    telemetry: null,
    demo: true,
  };
}

/**
 * The demo groove as the player plays it, made on first use. The catalog's
 * pre-listen and drawing use it through `demoAudioBuffer` and `demoPeaks`.
 * @returns {Sound}
 */
function demoSound() {
  const st = S.studio;
  if (!st.demoSound) st.demoSound = stDemoSound(makeDemo());
  return st.demoSound;
}

/** The demo groove's audio. @returns {AudioBuffer} */
function demoAudioBuffer() {
  return demoSound().make();
}

/** The demo groove's 240 peaks, 0 to 1. @returns {number[]} */
function demoPeaks() {
  return Array.from(demoSound().peaks);
}

/**
 * Loads the demo groove into the player (at start-up, and from the catalog's
 * "load into the Studio", which announces it).
 * @param {boolean} [announce]
 */
function loadDemo(announce) {
  const st = S.studio;
  try {
    demoSound();
    if (announce) {
      if (st.converting || (st.batch && st.batch.running)) {
        studioSay(() => t('studio.x.busy'), true);
        return;
      }
      st.version++;
      st.file = null;
      st.name = '';
      st.error = '';
      st.tooBig = false;
      st.midiFile = false;
      st.reading = false;
      st.previewPending = false;
      st.noPreview = false;
      st.selected = null;
      st.batch = null;
      playReset();
      stPaintBatch();
    } else if (st.file || st.name) {
      return; // a file was chosen before the demo was ready
    }
    st.analysis = Object.assign({}, DEMO_ANALYSIS);
    st.format = 'WAV';
    st.info = null;
    st.sound = st.demoSound;
    PLAYER.paused = 0;
    if (announce) {
      show('studio');
      toast('play', t('toast.demoload'), t('toast.demoload.b'), 'ok');
    }
  } catch (err) {
    const reason = errText(err);
    studioSay(() => t('studio.x.demona') + ST_NBSP + ': ' + reason, true);
  }
  // Before the Studio is first shown there is nothing of it to repaint.
  if (STARTED.has('studio')) stPaintStudio();
  if (st.sound === st.demoSound) performance.mark('kluva:studio-ready');
}

// ---------------------------------------------------------------------------
// Painting.

/** @returns {'demo'|'reading'|'refused'|'inspected'|'result'|'empty'} */
function stStudioStage() {
  const st = S.studio;
  if (st.error) return 'refused';
  if (!st.name) return st.sound ? 'demo' : 'empty';
  if (st.selected) return 'result';
  if (st.reading) return 'reading';
  return 'inspected';
}

function stPaintStudio() {
  stPaintDeck();
  stPaintPlay();
  stPaintControls();
  stPaintSig();
  stPaintActions();
  stPaintCards();
  stPaintBatch();
  stDrawWave();
  stPaintTime();
  stDrawMeter(performance.now());
}

/** Title, ribbon and hint. */
function stPaintDeck() {
  const st = S.studio;
  const stage = stStudioStage();
  const title = stEl('name');
  title.textContent = st.name || t('studio.demo');
  title.title = title.textContent;
  stEl('waveLbl').textContent = st.selected ? t('studio.wave.out') : t('studio.wave.src');
  let hint;
  if (stage === 'demo' || stage === 'empty') hint = t('studio.hint');
  else if (st.error) hint = stErrorText();
  else if (st.selected) hint = st.selected.midi ? t('toast.done.midi') : t('toast.done.audio');
  else if (st.midiFile) hint = t('hint.midi');
  else if (st.sound) hint = t('hint.preview');
  else if (st.noPreview) hint = t('hint.nopreview');
  else hint = t('msg.reading');
  const h = stEl('deckHint');
  h.textContent = hint;
  h.classList.toggle('err', !!st.error);
  // Ribbon: tempo, key, format (with its rate) and the grid when it holds.
  const ribbon = stEl('ribbon');
  ribbon.textContent = '';
  /** @param {string} text @param {string} cls */
  const pill = (text, cls) => {
    const li = document.createElement('li');
    li.className = 'st-pill ' + cls;
    li.textContent = text;
    ribbon.appendChild(li);
  };
  if (stage === 'demo') {
    pill(fmtNum(120, 0, 0) + ST_NBSP + 'BPM', 'tempo');
    pill(t('cat.demo.key'), 'key');
    pill('WAV · ' + stRateText(44100), 'fmt');
  } else if (stage === 'reading') {
    pill(t('studio.analyzing'), 'busy');
  } else if (stage === 'refused') {
    pill(t('sig.err.title'), 'bad');
  } else if (stage !== 'empty') {
    const a = st.analysis || {};
    if (st.midiFile) pill(stBpmText(a.bpm), 'tempo');
    else pill(stBpmText(a.bpm), 'tempo');
    pill(stKeyText(a.key), 'key');
    const info = st.info || {};
    const rate = typeof info.sample_rate === 'number' ? ' · ' + stRateText(info.sample_rate) : '';
    pill((st.format ? formatName(st.format, st.name) : t('meta.unknown')) + rate, 'fmt');
  }
  const grid = stage === 'reading' || stage === 'refused' ? null : stBeatGrid();
  if (grid) pill('4/4 · ' + fmtPercent(grid.confidence), 'grid');
}

/** The play button's label and state. */
function stPaintPlay() {
  const st = S.studio;
  const btn = /** @type {HTMLButtonElement} */ (stEl('play'));
  let label;
  if (st.playing) label = t('studio.x.pause');
  else if (st.sound && st.sound.demo) label = t('play.demo');
  else if (st.error) label = t('sig.err.title');
  else if (st.sound) label = t('play.preview');
  else if (st.previewPending) label = t('studio.analyzing');
  else label = t('studio.nopreview');
  btn.disabled = !st.sound;
  btn.setAttribute('aria-label', label);
  btn.setAttribute('aria-pressed', st.playing ? 'true' : 'false');
  btn.classList.toggle('on', st.playing);
  const lbl = stEl('playLbl');
  if (lbl.textContent !== label) lbl.textContent = label;
  const glyph = stEl('playIco');
  const want = st.playing ? 'pause' : 'play';
  if (glyph.dataset.shape !== want) {
    glyph.dataset.shape = want;
    glyph.innerHTML = icon(want);
  }
}

/** Import, quality, normalisation and prepare. */
function stPaintControls() {
  const st = S.studio;
  const b = st.batch;
  const running = !!(b && b.running);
  /** @type {HTMLButtonElement} */ (stEl('drop')).disabled = running;
  /** @type {HTMLSelectElement} */ (stEl('rate')).disabled = running || st.midiFile;
  /** @type {HTMLInputElement} */ (stEl('norm')).disabled = running || st.midiFile;
  let ready;
  if (b && !b.finished) ready = !running && !st.reading && !st.converting;
  else ready = !!st.file && !!st.info && !st.error && !st.reading && !st.converting;
  const conv = /** @type {HTMLButtonElement} */ (stEl('convert'));
  const done = ready && stPrepared();
  conv.disabled = !ready;
  conv.classList.toggle('lit', ready && !done);
  // Prepared already: the button says so; pressing it shows that result.
  if (done) conv.dataset.state = 'done';
  else delete conv.dataset.state;
  stEl('convertLbl').hidden = done;
  stEl('convertDone').hidden = !done;
  stEl('deck').classList.toggle('busy', st.converting || st.reading);
}

/** The four steps of the signal strip. */
function stPaintSig() {
  const st = S.studio;
  const stage = stStudioStage();
  const waitGb = t('sig.demo.gb');
  const a = st.analysis || {};
  const tempoKey = st.midiFile ? 'MIDI' : stBpmText(a.bpm) + ' · ' + stKeyText(a.key);
  /** @type {[string, string][]} state and text of each step */
  let steps;
  if (stage === 'demo' || stage === 'empty') {
    steps = [
      ['done', t('sig.demo.src')],
      ['done', fmtNum(120, 0, 0) + ST_NBSP + 'BPM · ' + t('cat.demo.key')],
      ['next', t('sig.demo.prep')],
      ['next', waitGb],
    ];
  } else if (stage === 'refused') {
    steps = [
      ['done', st.name],
      ['refused', t('sig.err.title')],
      ['refused', stErrorText()],
      ['next', waitGb],
    ];
  } else if (stage === 'reading') {
    steps = [
      ['done', st.name],
      ['active', t('sig.reading')],
      ['next', studioRecipe()],
      ['next', waitGb],
    ];
  } else if (stage === 'result' && st.selected) {
    steps = [
      ['done', st.selected.name],
      ['done', stBpmText(a.bpm) + ' · ' + stKeyText(a.key)],
      ['done', st.selected.midi ? t('studio.x.midippq') : studioRecipe()],
      ['ready', t('sig.done.gb')],
    ];
  } else {
    steps = [
      ['done', st.name],
      ['done', tempoKey],
      ['active', studioRecipe() + ' · ' + (st.converting ? t('sig.converting') : t('sig.ready.prep'))],
      ['next', t('act.openGB')],
    ];
  }
  const items = stEl('sig').querySelectorAll('li');
  steps.forEach(([state, text], i) => {
    const li = /** @type {HTMLElement} */ (items[i]);
    if (!li) return;
    li.className = 'st-step ' + state;
    const v = /** @type {HTMLElement} */ (li.querySelector('.st-step-v'));
    if (v.textContent !== text) v.textContent = text;
    v.title = text;
  });
}

/** Result actions: next step, open, download, reveal, MIDI send. */
function stPaintActions() {
  const st = S.studio;
  const sel = st.selected;
  const box = stEl('actions');
  box.hidden = !sel;
  if (!sel) return;
  stEl('nextPill').textContent = sel.midi ? t('next.midi') : t('next.gb');
  const dl = /** @type {HTMLAnchorElement} */ (stEl('dl'));
  dl.href = '/download/' + sel.id;
  dl.download = sel.name;
  stEl('sendMidi').hidden = !sel.midi;
  /** @type {HTMLButtonElement} */ (stEl('again')).disabled = !S.studio.file || S.studio.converting;
}

/** The batch panel. */
function stPaintBatch() {
  const b = S.studio.batch;
  const panel = stEl('batch');
  panel.hidden = !b;
  if (!b) return;
  const n = b.files.length;
  let sum;
  if (b.finished) sum = t('studio.x.done', { d: fmtNum(b.done, 0, 0), n: fmtNum(n, 0, 0) });
  else if (b.running) sum = t('studio.x.step', { i: fmtNum(b.current + 1, 0, 0), n: fmtNum(n, 0, 0) });
  else sum = t('studio.x.files', { n: fmtNum(n, 0, 0) });
  stEl('batchSum').textContent = sum;
  const rows = stEl('batchRows');
  while (rows.children.length < n) rows.appendChild(document.createElement('li'));
  while (rows.children.length > n) rows.lastElementChild?.remove();
  b.rows.forEach((row, i) => {
    const li = /** @type {HTMLElement} */ (rows.children[i]);
    const sig = row.state + '|' + row.text + '|' + (row.item ? row.item.id : '') + '|' + S.lang;
    if (li.dataset.sig === sig) return;
    li.dataset.sig = sig;
    li.className = 'st-row ' + row.state;
    li.textContent = b.files[i].name + ' · ';
    if (row.state === 'ok' && row.item) {
      const a = document.createElement('a');
      a.href = '/download/' + row.item.id;
      a.download = row.item.name;
      a.textContent = row.item.name;
      li.appendChild(a);
    } else {
      const span = document.createElement('span');
      span.textContent = row.state === 'wait' ? t('studio.x.wait') : row.state === 'run' ? t('studio.x.running') : row.text;
      li.appendChild(span);
    }
  });
}

/**
 * One card row: a label and a value (text or a confidence gauge).
 * @param {HTMLElement} dl
 * @param {string} label
 * @param {string} value
 * @param {number} [gauge]  0..1 for a confidence
 */
function stCardRow(dl, label, value, gauge) {
  const dt = document.createElement('dt');
  dt.textContent = label;
  const dd = document.createElement('dd');
  if (gauge !== undefined) {
    const meter = document.createElement('span');
    meter.className = 'st-gauge';
    meter.setAttribute('role', 'meter');
    meter.setAttribute('aria-valuemin', '0');
    meter.setAttribute('aria-valuemax', '1');
    meter.setAttribute('aria-valuenow', String(gauge));
    meter.setAttribute('aria-label', label);
    const fill = document.createElement('span');
    fill.style.width = Math.round(Math.max(0, Math.min(1, gauge)) * 100) + '%';
    meter.appendChild(fill);
    dd.append(meter, ' ' + value);
  } else {
    dd.textContent = value;
  }
  dl.append(dt, dd);
}

/** Members shown in the cards, in their order; each is labelled by "meta." + its name. */
const ST_CARD_FIELDS = [
  'format', 'type', 'ppq', 'tracks', 'tempo_bpm', 'sample_rate', 'channels', 'duration_seconds',
  'peak', 'bpm', 'bpm_confidence', 'key', 'key_confidence', 'beat_offset_seconds', 'backend',
];

/** @param {any} n */
function stChannelsText(n) {
  if (n === 1) return t('meta.mono');
  if (n === 2) return t('meta.stereo');
  if (typeof n === 'number') return fmtNum(n, 0, 0);
  return t('meta.unknown');
}

/**
 * Fills a card's list from a document: the members of the table that it has.
 * @param {HTMLElement} dl
 * @param {Object<string, any>} doc
 */
function stFillFields(dl, doc) {
  const unknown = t('meta.unknown');
  for (const member of ST_CARD_FIELDS) {
    if (!(member in doc)) continue;
    const v = doc[member];
    const label = t('meta.' + member);
    const isNum = typeof v === 'number' && isFinite(v);
    switch (member) {
      case 'tempo_bpm':
      case 'bpm':
        stCardRow(dl, label, stBpmText(v));
        break;
      case 'sample_rate':
        stCardRow(dl, label, isNum ? stRateText(v) : unknown);
        break;
      case 'channels':
        stCardRow(dl, label, stChannelsText(v));
        break;
      case 'duration_seconds':
      case 'beat_offset_seconds':
        stCardRow(dl, label, isNum ? fmtNum(v, 0, 2) + ST_NBSP + 's' : unknown);
        break;
      case 'peak':
        stCardRow(dl, label, !isNum ? unknown : v === 0 ? t('meta.silence') : fmtNum(20 * Math.log10(v), 1, 1) + ST_NBSP + 'dBFS');
        break;
      case 'bpm_confidence':
      case 'key_confidence':
        if (isNum) stCardRow(dl, label, fmtPercent(v), v);
        break;
      case 'key':
        stCardRow(dl, label, v ? stKeyText(v) : t('meta.nokey'));
        break;
      case 'format':
        stCardRow(dl, label, v ? formatName(String(v), S.studio.name) : unknown);
        break;
      default:
        stCardRow(dl, label, v === null || v === undefined || v === '' ? unknown : isNum ? fmtNum(v, 0, 4) : String(v));
    }
  }
}

/**
 * A card's frame: kicker, title, optional sub-line, and the list.
 * @param {HTMLElement} card
 * @param {string} kicker
 * @param {string} title
 * @param {string} [sub]
 * @returns {HTMLElement} the list
 */
function stCardFrame(card, kicker, title, sub) {
  card.textContent = '';
  const k = document.createElement('p');
  k.className = 'st-card-k';
  k.textContent = kicker;
  const h = document.createElement('h3');
  h.className = 'st-card-t';
  h.textContent = title;
  card.append(k, h);
  if (sub) {
    const p = document.createElement('p');
    p.className = 'st-card-s';
    p.textContent = sub;
    card.appendChild(p);
  }
  const dl = document.createElement('dl');
  dl.className = 'st-fields';
  card.appendChild(dl);
  return dl;
}

/** The Source and Result cards. */
function stPaintCards() {
  const st = S.studio;
  const stage = stStudioStage();
  const src = stEl('srcCard');
  const out = stEl('outCard');
  const srcKicker = t('studio.source');
  const outKicker = t('studio.result');
  if (stage === 'demo' || stage === 'empty') {
    const dl = stCardFrame(src, srcKicker, t('studio.demo'), t('studio.demo.src'));
    stFillFields(dl, { format: 'WAV', sample_rate: 44100, channels: 2, duration_seconds: 4, bpm: 120, key: null });
    // The demo's key is written as a musician reads it, with its chords.
    const keys = dl.querySelectorAll('dd');
    keys[keys.length - 1].textContent = t('cat.demo.key');
    stCardRow(dl, t('studio.x.chords'), t('studio.demo.flow'));
    const idea = document.createElement('p');
    idea.className = 'st-card-note';
    idea.textContent = t('studio.idea.p');
    src.appendChild(idea);
    const odl = stCardFrame(out, outKicker, t('studio.x.target'));
    stCardRow(odl, t('studio.fmts.kicker'), t('studio.fmts.val'));
    stCardRow(odl, t('studio.gbcard.kicker'), t('studio.gbcard.val'));
    stCardRow(odl, t('studio.target.lbl'), 'WAV · 24 bits · ' + stRateText(44100));
    return;
  }
  const kind = st.midiFile ? t('studio.x.kindmidi') : t('studio.x.kindaudio');
  // Source: what the server measured, or what we know so far.
  const sel = st.selected;
  const sdl = stCardFrame(src, srcKicker, st.name, kind);
  if (sel && sel.result && sel.result.input) {
    stFillFields(sdl, sel.result.input);
  } else if (st.info) {
    const merged = Object.assign({}, st.info, st.info.analysis || {});
    delete merged.analysis;
    stFillFields(sdl, merged);
  } else if (st.error) {
    stCardRow(sdl, t('sig.err.title'), stErrorText());
  } else {
    stCardRow(sdl, t('sig.2').replace(/^\d+\.\s*/, ''), t('sig.reading'));
  }
  // Result: the prepared file, or the plan for it.
  if (sel) {
    const r = sel.result || {};
    const odl = stCardFrame(out, outKicker, sel.name, sel.midi ? t('studio.x.kindmidi') : t('studio.x.kindaudio'));
    stFillFields(odl, Object.assign({}, r.output || {}, r.analysis || {}, { backend: r.backend }));
    return;
  }
  const odl = stCardFrame(out, outKicker, st.name, kind);
  stCardRow(odl, t('studio.target.lbl'), studioRecipe());
  if (!st.midiFile) {
    const info = st.info || {};
    const h = studioHeaders();
    stCardRow(odl, t('studio.headroom.lbl'), stChannelsText(info.channels) + ' · ' +
      (h['X-Normalize'] === '1' ? t('studio.headroom.norm') : t('sig.vol.orig')));
  }
  const grid = stBeatGrid();
  const a = st.analysis || {};
  stCardRow(odl, t('studio.grid.lbl'), grid
    ? t('studio.grid.lock', { b: fmtNum(a.bpm, 0, 1) })
    : t('studio.grid.free'));
  stCardRow(odl, t('studio.projkey.lbl'), stKeyText(a.key));
  stCardRow(odl, t('studio.next.lbl'), t('studio.convert'));
  const go = document.createElement('button');
  go.type = 'button';
  go.className = 'st-btn st-primary st-card-go';
  go.textContent = t('studio.convert');
  go.disabled = /** @type {HTMLButtonElement} */ (stEl('convert')).disabled;
  go.addEventListener('click', () => { void prepareStudio(); });
  out.appendChild(go);
}

/** Greeting and the second line from the progress record and the last sound. */
function stPaintGreeting() {
  const hour = new Date().getHours();
  const word = hour < 5 ? t('greet.night') : hour < 12 ? t('greet.morning')
    : hour < 18 ? t('greet.afternoon') : t('greet.evening');
  stEl('greet').textContent = word + ' · ' + t('nav.studio');
  const lines = [];
  const y = new Date();
  y.setDate(y.getDate() - 1);
  const day = S.progress.daily[dayKey(y)];
  if (day && (day.min >= 1 || day.conv >= 1)) {
    const c = day.conv || 0;
    const one = S.lang === 'fr' ? c <= 1 : c === 1;
    lines.push(t('greet.yesterday', {
      m: fmtNum(Math.round(day.min || 0), 0, 0),
      c: fmtNum(c, 0, 0) + (S.lang === 'ja' ? '' : ' ') + (one ? t('unit.prepared.one') : t('unit.prepared.many')),
    }));
  }
  const last = store.get('last', null);
  if (last && typeof last === 'object' && last.name) {
    const parts = [String(last.name)];
    if (typeof last.bpm === 'number') parts.push(fmtNum(last.bpm, 0, 1) + ST_NBSP + 'BPM');
    if (last.key) parts.push(stKeyText(last.key));
    lines.push(t('greet.last', { n: parts.join(' · ') }));
  }
  const second = stEl('greet2');
  second.textContent = lines.join(' ');
  second.hidden = !lines.length;
}

/** The waveform's tooltip (the markup has no text of its own to carry it). */
function stPaintWaveTitle() {
  stEl('wave').title = t('studio.x.seek');
}

// ---------------------------------------------------------------------------
// Hooks.

registerView({
  name: 'studio',
  title: 'nav.studio',
  rail: { digit: 1, icon: 'studio', label: 'nav.s.studio' },
  init() {
    const rate = /** @type {HTMLSelectElement} */ (stEl('rate'));
    const norm = /** @type {HTMLInputElement} */ (stEl('norm'));
    const storedRate = store.get('rate', '44100');
    rate.value = storedRate === '48000' || storedRate === 48000 ? '48000' : '44100';
    norm.checked = store.get('norm', false) === true;
    rate.addEventListener('change', () => {
      store.set('rate', rate.value);
      stPaintStudio();
    });
    norm.addEventListener('change', () => {
      store.set('norm', norm.checked);
      stPaintStudio();
    });
    const input = /** @type {HTMLInputElement} */ (stEl('file'));
    stEl('drop').addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      input.value = '';
      void select(files);
    });
    stEl('play').addEventListener('click', togglePlay);
    stEl('convert').addEventListener('click', () => { void prepareStudio(); });
    stEl('again').addEventListener('click', () => { void convertOne(null, true); });
    listen('status', stRetryOffline);
    stEl('openGB').addEventListener('click', () => { void act(S.studio.selected ? S.studio.selected.id : null, 'open'); });
    stEl('reveal').addEventListener('click', () => { void act(S.studio.selected ? S.studio.selected.id : null, 'reveal'); });
    stEl('sendMidi').addEventListener('click', sendSelectedMidi);
    stEl('midiStop').addEventListener('click', () => { void midiCall('stop'); });
    stInitWave();
    stPaintWaveTitle();
    stPaintGreeting();
    stPaintStudio();
  },
  show() {
    stPaintSig();
    stDrawWave();
  },
  relang() {
    const st = S.studio;
    for (const r of st.results) r.key = r.rawKey ? stKeyText(r.rawKey) : '';
    stPaintWaveTitle();
    stPaintGreeting();
    stPaintStudio();
    // The status line follows the language when it still shows our text.
    const said = st.said;
    const line = document.getElementById('status');
    if (said && line && line.textContent === said.shown) {
      said.shown = said.text();
      message(said.shown, said.error);
    }
  },
});
