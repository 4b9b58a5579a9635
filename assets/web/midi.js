// The MIDI view: a local pad instrument tuned to the current key (nothing of
// it reaches the server), and the bridge that plays prepared MIDI results into
// GarageBand through the server's virtual source (`midiCall`).
'use strict';

/**
 * @typedef {object} Pad
 * @property {string} name      "A3", "Dm7"…
 * @property {string} degree    chord degree ("i7"…) or "" for a scale note
 * @property {number[]} notes   bank notes, before the octave shift
 */

/**
 * @typedef {object} Bank
 * @property {number} pc        pitch class of the key
 * @property {boolean} minor
 * @property {boolean} flat     spell with flats
 * @property {number} root      MIDI note of the root
 * @property {number[]} scale   the 12 scale notes, lowest first
 * @property {Pad[]} pads       the 16 pads in screen order
 * @property {string} keyText   key text the bank was built from ("" for A minor by default)
 */

/**
 * @typedef {object} MidiState
 * @property {MidiStatus|null} status   last MIDI status
 * @property {boolean} pending          a playback start is on its way
 * @property {string} error             failure of the last send, until the next one starts
 * @property {'auto'|'am'} mode         scale mode
 * @property {number} oct               octave shift, −2..2
 * @property {number} vel               chosen velocity
 * @property {Bank|null} bank
 * @property {number} hits              pad hits in this page
 * @property {number} audioToastAt      when "Son indisponible" last showed (ms)
 * @property {string[]} captions        caption of each pad key (16)
 * @property {{keyAt: number, startAt: number, outputLatency: number}|null} lastHit
 *   timing of the last keyboard hit: event time, scheduled start and output latency (ms, page clock)
 */

/** @type {MidiState} */
S.midi = {
  status: null, pending: false, error: '', mode: 'auto', oct: 0, vel: 100, bank: null,
  hits: 0, audioToastAt: -1e9, captions: [], lastHit: null,
};

const SHARPS = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
const FLATS = ['C', 'Db', 'D', 'Eb', 'E', 'F', 'Gb', 'G', 'Ab', 'A', 'Bb', 'B'];
const STEPS_MINOR = [0, 2, 3, 5, 7, 8, 10, 12, 14, 15, 17, 19];
const STEPS_MAJOR = [0, 2, 4, 5, 7, 9, 11, 12, 14, 16, 17, 19];
const FLAT_KEYS_MAJOR = [1, 3, 5, 8, 10];
const FLAT_KEYS_MINOR = [0, 2, 3, 5, 7, 10];
const NOTE_LOW = 24;
const NOTE_HIGH = 108;

/** Physical keys of the pads, in pad order (rows of four, top row first). */
const PAD_CODES = [
  'Digit1', 'Digit2', 'Digit3', 'Digit4',
  'KeyQ', 'KeyW', 'KeyE', 'KeyR',
  'KeyA', 'KeyS', 'KeyD', 'KeyF',
  'KeyZ', 'KeyX', 'KeyC', 'KeyV',
];
/** What those keys print on each language's usual layout. */
const PAD_CAPTIONS = /** @type {Object<string, string>} */ ({
  fr: '1234AZERQSDFWXCV',
  de: '1234QWERASDFYXCV',
  other: '1234QWERASDFZXCV',
});

const MINOR_WORDS = ['minor', 'mineur', 'menor', 'moll', '短調', 'マイナー'];
const MAJOR_WORDS = ['major', 'majeur', 'mayor', 'dur', '長調', 'メジャー'];
const SOLFEGE = /** @type {[string, number][]} */ ([
  ['sol', 7], ['do', 0], ['ré', 2], ['re', 2], ['mi', 4], ['fa', 5], ['la', 9], ['si', 11],
]);
const LETTERS = /** @type {Object<string, number>} */ ({ c: 0, d: 2, e: 4, f: 5, g: 7, a: 9, b: 11, h: 11 });

/**
 * Reads a key text such as "Eb minor", "F# major", "Am", "ré mineur",
 * "mib majeur", "Do menor", "h-Moll", "イ短調"-style texts with a Latin root.
 * @param {string} text
 * @returns {{pc: number, minor: boolean, acc: ''|'flat'|'sharp'}|null}
 */
function parseKey(text) {
  const s = String(text || '').trim().toLowerCase().normalize('NFC');
  if (!s) return null;
  let pc = -1;
  let rest = '';
  for (const [name, value] of SOLFEGE) {
    if (s.startsWith(name)) { pc = value; rest = s.slice(name.length); break; }
  }
  if (pc < 0) {
    const letter = LETTERS[s[0]];
    if (letter === undefined) return null;
    pc = letter;
    rest = s.slice(1);
  }
  /** @type {''|'flat'|'sharp'} */
  let acc = '';
  const a = rest[0];
  if (a === '#' || a === '♯') { acc = 'sharp'; pc = (pc + 1) % 12; }
  else if (a === '♭' || (a === 'b' && !/^b[a-ln-z]/.test(rest))) {
    // A "b" right after the root is a flat ("bb", "ebm", "mib"), not the start of a word.
    acc = 'flat';
    pc = (pc + 11) % 12;
  }
  const hasMajor = MAJOR_WORDS.some((w) => s.includes(w));
  const minor = !hasMajor && (MINOR_WORDS.some((w) => s.includes(w)) || /[a-h][#♯b♭]?m$/.test(s));
  return { pc, minor, acc };
}

/**
 * Name of a MIDI note with its octave (60 = C4).
 * @param {number} n
 * @param {boolean} flat
 */
function noteName(n, flat) {
  return (flat ? FLATS : SHARPS)[((n % 12) + 12) % 12] + (Math.floor(n / 12) - 1);
}

/**
 * @param {number} pc
 * @param {boolean} flat
 */
function pcName(pc, flat) {
  return (flat ? FLATS : SHARPS)[((pc % 12) + 12) % 12];
}

/**
 * The 16 pads for a key text (A minor when the text says nothing usable).
 * @param {string} keyText
 * @returns {Bank}
 */
function buildBank(keyText) {
  const k = parseKey(keyText) || { pc: 9, minor: true, acc: /** @type {''} */ ('') };
  const pc = k.pc;
  const minor = k.minor;
  const flat = k.acc === 'flat' || (k.acc === '' && (minor ? FLAT_KEYS_MINOR : FLAT_KEYS_MAJOR).includes(pc));
  const r = 48 + pc + (pc < 5 ? 12 : 0);
  const scale = (minor ? STEPS_MINOR : STEPS_MAJOR).map((s) => r + s);
  /** @type {Pad[]} */
  const chords = minor
    ? [
      { name: pcName(pc, flat) + 'm7', degree: 'i7', notes: [r, r + 3, r + 7, r + 10] },
      { name: pcName(pc - 4, flat) + 'maj7', degree: 'VI7', notes: [r - 4, r, r + 3, r + 7] },
      { name: pcName(pc + 3, flat), degree: 'III', notes: [r - 9, r - 2, r + 3, r + 7] },
      { name: pcName(pc - 2, flat), degree: 'VII', notes: [r - 14 < 41 ? r - 2 : r - 14, r - 2, r + 2, r + 5] },
    ]
    : [
      { name: pcName(pc, flat), degree: 'I', notes: [r - 12, r - 5, r, r + 4] },
      { name: pcName(pc + 7, flat), degree: 'V', notes: [r - 17 < 41 ? r - 5 : r - 17, r - 5, r - 1, r + 2] },
      { name: pcName(pc + 9, flat) + 'm', degree: 'vi', notes: [r - 3, r, r + 4, r + 9] },
      { name: pcName(pc + 5, flat), degree: 'IV', notes: [r - 7, r, r + 5, r + 9] },
    ];
  /** @param {number} i */
  const note = (i) => ({ name: noteName(scale[i], flat), degree: '', notes: [scale[i]] });
  const pads = [8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3].map(note).concat(chords);
  return { pc, minor, flat, root: r, scale, pads, keyText: parseKey(keyText) ? keyText : '' };
}

/**
 * A bank note as played: shifted by the octave setting and folded by whole
 * octaves into the playable range.
 * @param {number} n
 */
function playedNote(n) {
  let m = n + 12 * S.midi.oct;
  while (m < NOTE_LOW) m += 12;
  while (m > NOTE_HIGH) m -= 12;
  return m;
}

/** The key the Auto mode follows: the Studio's analysis, else the selected result. */
function autoKey() {
  const st = S.studio;
  const a = st.analysis && st.analysis.key;
  if (a) return String(a);
  const sel = st.selected;
  return sel && (sel.rawKey || sel.key) ? String(sel.rawKey || sel.key) : '';
}

/**
 * A key text in the display language: "D minor" → "D mineur".
 * @param {string} raw
 */
function keyDisplay(raw) {
  return keyName(String(raw));
}

/** @param {string} id */
function mEl(id) {
  return /** @type {HTMLElement} */ (document.getElementById(id));
}

/** Rebuilds the pads and every text that follows the bank. */
function buildPads() {
  const auto = S.midi.mode === 'auto' ? autoKey() : '';
  const bank = buildBank(S.midi.mode === 'auto' ? auto : 'A minor');
  S.midi.bank = bank;
  const amText = t('cat.demo.key');
  const keyLabel = S.midi.mode === 'auto' && bank.keyText ? keyDisplay(bank.keyText) : amText;

  mEl('m-auto').textContent = auto ? t('midi.auto') + ' · ' + keyDisplay(auto) : t('midi.auto');
  mEl('m-auto').setAttribute('aria-pressed', String(S.midi.mode === 'auto'));
  mEl('m-amin').textContent = amText;
  mEl('m-amin').setAttribute('aria-pressed', String(S.midi.mode === 'am'));
  mEl('m-hint').textContent = t('midi.padhint', { k: keyLabel });

  const grid = mEl('m-pads');
  if (grid.children.length !== 16) {
    grid.innerHTML = '';
    for (let i = 0; i < 16; i++) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'pad' + (i >= 12 ? ' chord' : '');
      b.dataset.pad = String(i);
      b.innerHTML = '<span class="pad-name"></span><span class="pad-sub"></span><span class="pad-key"></span>';
      b.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        const box = b.getBoundingClientRect();
        const y = box.height > 0 ? Math.min(1, Math.max(0, (e.clientY - box.top) / box.height)) : 0.5;
        hitPad(i, Math.round(Math.min(127, Math.max(40, S.midi.vel * 0.82 + y * 28))), e.timeStamp);
      });
      // Enter and Space reach a focused pad as a click without a pointer.
      b.addEventListener('click', (e) => { if (e.detail === 0) hitPad(i, S.midi.vel, e.timeStamp); });
      grid.append(b);
    }
  }
  const regLow = noteName(playedNote(bank.scale[0]), bank.flat);
  const regHigh = noteName(playedNote(bank.scale[11]), bank.flat);
  bank.pads.forEach((p, i) => {
    const b = /** @type {HTMLElement} */ (grid.children[i]);
    const played = p.notes.map(playedNote);
    /** @type {HTMLElement} */ (b.children[0]).textContent = p.degree ? p.name : noteName(played[0], bank.flat);
    /** @type {HTMLElement} */ (b.children[1]).textContent = p.degree || t('midi.pad', { n: i + 1 });
    /** @type {HTMLElement} */ (b.children[2]).textContent = S.midi.captions[i] || '';
  });
  for (let row = 0; row < 4; row++) mEl('m-km-' + row).textContent = S.midi.captions.slice(row * 4, row * 4 + 4).join(' ');
  mEl('m-km-chords').textContent = bank.pads.slice(12).map((p) => p.name).join(' · ');
  mEl('m-oct').textContent = (S.midi.oct > 0 ? '+' : S.midi.oct < 0 ? '−' : '') + Math.abs(S.midi.oct);
  mEl('m-reg').textContent = regLow + ' – ' + regHigh + ' · Ch 1';
  /** @type {HTMLButtonElement} */ (mEl('m-oct-down')).disabled = S.midi.oct <= -2;
  /** @type {HTMLButtonElement} */ (mEl('m-oct-up')).disabled = S.midi.oct >= 2;
  for (const b of document.querySelectorAll('#v-midi [data-vel]')) {
    b.setAttribute('aria-pressed', String(Number(/** @type {HTMLElement} */ (b).dataset.vel) === S.midi.vel));
  }
  buildKeyboard();
}

/** @param {number} step */
function shiftOctave(step) {
  const next = Math.max(-2, Math.min(2, S.midi.oct + step));
  if (next === S.midi.oct) return;
  S.midi.oct = next;
  buildPads();
}

/** Lowest C shown on the monitor keyboard: the octave of the bank's root, shifted. */
function keyboardBase() {
  const b = S.midi.bank;
  const low = b ? playedNote(b.root) : 57;
  return Math.floor(low / 12) * 12;
}

function buildKeyboard() {
  const kb = mEl('m-kb');
  const base = keyboardBase();
  if (kb.dataset.base === String(base)) return;
  kb.dataset.base = String(base);
  kb.innerHTML = '';
  const black = [1, 3, 6, 8, 10];
  let white = 0;
  for (let n = base; n < base + 24; n++) {
    const k = document.createElement('span');
    const isBlack = black.includes(n % 12);
    k.className = isBlack ? 'bk' : 'wk';
    k.dataset.note = String(n);
    if (isBlack) k.style.setProperty('--x', String(white));
    else white++;
    kb.append(k);
  }
  kb.style.setProperty('--whites', String(white));
}

/**
 * Monitor: the name, the notes, the meta line and the lit keys.
 * @param {Pad} pad
 * @param {number[]} played
 * @param {number} vel
 */
function paintMonitor(pad, played, vel) {
  const flat = S.midi.bank ? S.midi.bank.flat : false;
  mEl('m-chord').textContent = pad.degree ? pad.name + ' · ' + t('midi.mon.deg') + ' ' + pad.degree : noteName(played[0], flat);
  mEl('m-notes').textContent = played.map((n) => noteName(n, flat)).join(' ');
  mEl('m-meta').textContent = t('midi.mon.meta', {
    n: played.join(' '), v: vel, o: (S.midi.oct > 0 ? '+' : '') + S.midi.oct,
  });
  const base = keyboardBase();
  for (const n of played) {
    const folded = base + (((n - base) % 24) + 24) % 24;
    const key = mEl('m-kb').querySelector('[data-note="' + folded + '"]');
    if (!key) continue;
    key.classList.add('lit');
    setTimeout(() => key.classList.remove('lit'), 340);
  }
}

/**
 * Plays a pad: sound, glow, monitor, counters.
 * @param {number} i       pad index
 * @param {number} vel     velocity 1..127
 * @param {number} [eventAt] time stamp of the triggering event (page clock, ms)
 */
function hitPad(i, vel, eventAt) {
  const bank = S.midi.bank;
  if (!bank) return;
  const pad = bank.pads[i];
  const played = pad.notes.map(playedNote);
  padVoice(played, vel, eventAt);
  const el = /** @type {HTMLElement|null} */ (mEl('m-pads').children[i] || null);
  if (el) {
    el.classList.remove('hit');
    void el.offsetWidth;   // restart the glow
    el.classList.add('hit');
    setTimeout(() => el.classList.remove('hit'), 300);
    const box = el.getBoundingClientRect();
    emit('pad', { x: box.left + box.width / 2, y: box.top + box.height / 2 });
  }
  paintMonitor(pad, played, vel);
  startFlow();
  S.midi.hits++;
  if (S.midi.hits === 8) {
    toast('pulse', t('toast.pads'), t('toast.pads.b'), 'ok');
  }
}

/**
 * The pad voice: per note a triangle, a sine an octave up and a slightly
 * detuned sawtooth, through a low-pass that closes over 0.9 s, with a 6 ms
 * attack and a decay to silence at 1.1 s.
 * @param {number[]} notes
 * @param {number} vel
 * @param {number} [eventAt]
 */
function padVoice(notes, vel, eventAt) {
  try {
    const ctx = audioContext();
    if (!ctx) throw new Error(t('midi.noaudio'));
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    const t0 = ctx.currentTime;
    const out = ctx.createGain();
    out.gain.value = Math.min(1.15, 0.84 * vel / 104);
    const env = ctx.createGain();
    env.gain.setValueAtTime(0, t0);
    env.gain.linearRampToValueAtTime(1, t0 + 0.006);
    env.gain.exponentialRampToValueAtTime(0.0001, t0 + 1.1);
    env.gain.setValueAtTime(0, t0 + 1.1);
    const lp = ctx.createBiquadFilter();
    lp.type = 'lowpass';
    lp.frequency.setValueAtTime(Math.min(5200, 2100 + 16 * vel), t0);
    lp.frequency.exponentialRampToValueAtTime(680, t0 + 0.9);
    lp.connect(env);
    env.connect(out);
    out.connect(ctx.destination);
    const norm = 1 / Math.sqrt(notes.length);
    /** @type {[OscillatorType, number, number][]} */
    const partials = [['triangle', 1, 0.16], ['sine', 2, 0.05], ['sawtooth', 1.003, 0.07]];
    for (const n of notes) {
      const f = 440 * Math.pow(2, (n - 69) / 12);
      for (const [type, ratio, level] of partials) {
        const o = ctx.createOscillator();
        o.type = type;
        o.frequency.value = f * ratio;
        const g = ctx.createGain();
        g.gain.value = level * norm;
        o.connect(g);
        g.connect(lp);
        o.start(t0);
        o.stop(t0 + 1.15);
      }
    }
    setTimeout(() => out.disconnect(), 1400);
    if (eventAt !== undefined) {
      // The start against the context's clock, on the page's clock.
      const startAt = performance.now() + (t0 - ctx.currentTime) * 1000;
      S.midi.lastHit = { keyAt: eventAt, startAt, outputLatency: 1000 * (ctx.outputLatency || ctx.baseLatency || 0) };
    }
  } catch (err) {
    const now = performance.now();
    if (now - S.midi.audioToastAt >= 5000) {
      S.midi.audioToastAt = now;
      toast('warn', t('toast.pad.err'),
        t('toast.pad.err.b', { e: errText(err) }), 'error');
    }
  }
}

/**
 * Pad and octave keys of the MIDI view. Returns whether the key was taken.
 * @param {KeyboardEvent} e
 */
function midiKey(e) {
  if (S.view !== 'midi' || e.altKey || e.ctrlKey || e.metaKey || e.isComposing || popIsOpen()) return false;
  const target = /** @type {HTMLElement|null} */ (e.target instanceof HTMLElement ? e.target : null);
  if (target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))) return false;
  if (e.key === '-' || e.key === '[' || e.code === 'NumpadSubtract') {
    if (!e.repeat) shiftOctave(-1);
    return true;
  }
  if (e.key === '=' || e.key === '+' || e.key === ']' || e.code === 'NumpadAdd') {
    if (!e.repeat) shiftOctave(1);
    return true;
  }
  if (e.shiftKey) return false;
  const i = PAD_CODES.indexOf(e.code);
  if (i < 0) return false;
  if (!e.repeat) hitPad(i, S.midi.vel, e.timeStamp);
  return true;
}

/** Key captions: from the keyboard layout when the browser tells it, else by language. */
async function padCaptions() {
  const table = PAD_CAPTIONS[S.lang] || PAD_CAPTIONS.other;
  /** @type {string[]} */
  let caps = table.split('');
  const kb = /** @type {any} */ (navigator).keyboard;
  if (kb && typeof kb.getLayoutMap === 'function') {
    try {
      const map = await kb.getLayoutMap();
      caps = PAD_CODES.map((code, i) => {
        const c = map.get(code);
        if (!c) return caps[i];
        // Top-row symbols (the French layout's & é " ') are shown as their digit.
        if (code.startsWith('Digit') && !/^\d$/.test(c)) return code.slice(5);
        return c.toUpperCase();
      });
    } catch (_) { /* keep the table */ }
  }
  S.midi.captions = caps;
}

// ---- the bridge to GarageBand --------------------------------------------

/** The MIDI target: the Studio's selected result if MIDI, else the newest MIDI result. */
function midiTarget() {
  const sel = S.studio.selected;
  if (sel && sel.midi) return sel;
  return S.studio.results.find((r) => r.midi) || null;
}

/**
 * Shows a playback message where the send was started.
 * @param {string} text
 * @param {boolean} error
 * @param {string} where   the view shown when the send started
 */
function midiNote(text, error, where) {
  const line = mEl('m-msg');
  line.textContent = text;
  line.classList.toggle('bad', error);
  if (where === 'studio') message(text, error);
  else if (where === 'catalog') catNote(text, error);
}

/**
 * Sends a MIDI result into GarageBand ('send', with the result id or the
 * MIDI target) or stops the playback ('stop').
 * @param {'send'|'stop'} kind
 * @param {number} [id]
 * @returns {Promise<string>} '' on success (or an ignored second send), else the error text
 */
async function midiCall(kind, id) {
  const where = S.view;
  /** @param {string} text */
  const fail = (text) => {
    S.midi.error = text;
    midiNote(text, true, where);
    snd('error');
    if (where !== 'studio' && where !== 'chat') toast('warn', t('watch.fail'), text, 'error');
    return text;
  };
  if (kind === 'stop') {
    try {
      await post('/midi/stop');
      return '';
    } catch (err) {
      return fail(errText(err));
    } finally {
      await refresh();
    }
  }
  if (id === undefined || id === null) {
    const target = midiTarget();
    if (!target) return fail(t('midi.err.none'));
    id = target.id;
  }
  if (S.midi.pending) return '';
  S.midi.pending = true;
  S.midi.error = '';
  midiNote(t('pop.st.starting'), false, where);
  paintMidiState();
  try {
    await post('/midi/send/' + id);
    for (;;) {
      await new Promise((done) => setTimeout(done, 250));
      const st = /** @type {MidiStatus} */ (await api('/midi/status'));
      S.midi.status = st;
      if (st.error) throw new Error(st.error);
      if (st.started) break;
      if (!st.starting) throw new Error(t('midi.err.early'));
    }
    S.midi.pending = false;
    midiNote('', false, where);
    toast('midi', t('toast.midi'), t('toast.midi.b'), 'ok');
    snd('gb');
    countMidi();
    markDay();
    return '';
  } catch (err) {
    S.midi.pending = false;
    return fail(errText(err));
  } finally {
    S.midi.pending = false;
    paintMidiState();
    await refresh();
  }
}

/** The MIDI state texts: [playback line, state]. */
function midiTexts() {
  const m = S.midi.status;
  const err = (m && m.error) || S.midi.error;
  if (err) return [err, err];
  if (S.midi.pending || (m && m.starting)) {
    const s = t('pop.st.starting');
    return [s, s];
  }
  if (m && m.playing) return [t('midi.playing'), t('midi.state.play')];
  return ['', t('midi.state.ready')];
}

/** Whether a playback runs or is starting (send buttons wait for it). */
function midiBusy() {
  const m = S.midi.status;
  return S.midi.pending || !!(m && (m.playing || m.starting));
}

/** Send buttons of every view, and the stop buttons. */
function paintMidiButtons() {
  const busy = midiBusy();
  for (const b of document.querySelectorAll('[data-midi-send]')) /** @type {HTMLButtonElement} */ (b).disabled = busy;
  for (const b of document.querySelectorAll('[data-midi-stop]')) /** @type {HTMLElement} */ (b).hidden = !busy;
  const send = /** @type {HTMLButtonElement} */ (mEl('m-send'));
  send.disabled = busy || !midiTarget();
}

/** Repaints the MIDI lines and controls of every view. */
function paintMidiState() {
  const [line, state] = midiTexts();
  const m = S.midi.status;
  const bad = !!((m && m.error) || S.midi.error);
  for (const el of document.querySelectorAll('[data-midi-line]')) {
    el.textContent = line;
    el.classList.toggle('bad', bad);
  }
  for (const el of document.querySelectorAll('[data-midi-state]')) {
    el.textContent = state;
    el.classList.toggle('bad', bad);
  }
  const target = midiTarget();
  const tl = mEl('m-target');
  tl.textContent = target ? target.name : t('midi.empty.short');
  tl.classList.toggle('muted', !target);
  mEl('m-to-studio').hidden = !!target;
  mEl('m-sends').textContent = String(S.progress.midi || 0);
  paintMidiButtons();
  paintRail();
}

registerView({
  name: 'midi',
  title: 'nav.midi',
  rail: { digit: 4, icon: 'midi', label: 'nav.s.midi', mark: 'dot' },
  init() {
    mEl('m-auto').addEventListener('click', () => { S.midi.mode = 'auto'; buildPads(); });
    mEl('m-amin').addEventListener('click', () => { S.midi.mode = 'am'; buildPads(); });
    mEl('m-oct-down').addEventListener('click', () => shiftOctave(-1));
    mEl('m-oct-up').addEventListener('click', () => shiftOctave(1));
    for (const b of document.querySelectorAll('#v-midi [data-vel]')) {
      b.addEventListener('click', () => { S.midi.vel = Number(/** @type {HTMLElement} */ (b).dataset.vel); buildPads(); });
    }
    mEl('m-send').addEventListener('click', () => { midiCall('send'); });
    for (const b of document.querySelectorAll('#v-midi [data-midi-stop], #v-catalog [data-midi-stop]')) {
      b.addEventListener('click', () => { midiCall('stop'); });
    }
    mEl('m-to-studio').addEventListener('click', () => show('studio'));
    // Capture phase: a pad sounds before any other key handler of the page runs.
    window.addEventListener('keydown', (e) => { if (midiKey(e)) e.preventDefault(); }, true);
    S.midi.captions = (PAD_CAPTIONS[S.lang] || PAD_CAPTIONS.other).split('');
    listen('results', () => { if (S.view === 'midi') { buildPads(); paintMidiState(); } });
    buildPads();
    paintMidiState();
    padCaptions().then(buildPads);
  },
  show() { buildPads(); paintMidiState(); },
  relang() { padCaptions().then(() => { buildPads(); paintMidiState(); }); },
});
