// Sound and progress: the page's one audio context (`audioContext()`), the
// eleven synthesised interface sounds (`snd`), the sound switch, the progress
// record with its streak (`markDay`), counters (`countConv`, `countMidi`,
// `countWatch`) and the session timer (`startFlow`).
'use strict';

/** @type {AudioContext|null} */
let audioCtx = null;
let audioTried = false;
/** @type {GainNode|null} */
let sfxGain = null;
/** @type {AudioBuffer|null} */
let noiseBuffer = null;

/**
 * The shared audio context, created on first use (null without Web Audio).
 * It is resumed by the first gesture on the page.
 * @returns {AudioContext|null}
 */
function audioContext() {
  if (audioCtx || audioTried) return audioCtx;
  audioTried = true;
  const Ctor = window.AudioContext || /** @type {any} */ (window).webkitAudioContext;
  if (!Ctor) return null;
  try {
    audioCtx = new Ctor();
  } catch (e) {
    audioCtx = null;
  }
  return audioCtx;
}

/** Resumes the context at the first gesture (browsers start it suspended). */
function resumeAudioOnGesture() {
  const resume = () => {
    const ctx = audioContext();
    if (ctx && ctx.state === 'suspended') ctx.resume().catch(() => { /* retried by the next sound */ });
    window.removeEventListener('pointerdown', resume, true);
    window.removeEventListener('keydown', resume, true);
  };
  window.addEventListener('pointerdown', resume, true);
  window.addEventListener('keydown', resume, true);
}

/**
 * The interface sounds' own gain, beside (not through) the player's chain.
 * @param {AudioContext} ctx
 */
function sfxBus(ctx) {
  if (!sfxGain) {
    sfxGain = ctx.createGain();
    sfxGain.connect(ctx.destination);
  }
  const playing = isPlaying();
  sfxGain.gain.value = playing ? 0.16 : 0.3;
  return sfxGain;
}

/**
 * An oscillator with a short linear attack and an exponential decay to
 * silence, optionally gliding to a second frequency.
 * @param {AudioContext} ctx @param {AudioNode} out @param {number} at
 * @param {number} freq @param {OscillatorType} type @param {number} dur @param {number} level
 * @param {{glide?: number, detune?: number}} [opt]
 */
function tone(ctx, out, at, freq, type, dur, level, opt) {
  const osc = ctx.createOscillator();
  const g = ctx.createGain();
  osc.type = type;
  osc.frequency.setValueAtTime(freq, at);
  if (opt && opt.glide) osc.frequency.exponentialRampToValueAtTime(opt.glide, at + dur);
  if (opt && opt.detune) osc.detune.setValueAtTime(opt.detune, at);
  const attack = Math.min(0.005, dur / 4);
  g.gain.setValueAtTime(0, at);
  g.gain.linearRampToValueAtTime(level, at + attack);
  g.gain.exponentialRampToValueAtTime(0.0001, at + dur);
  osc.connect(g).connect(out);
  osc.start(at);
  osc.stop(at + dur + 0.02);
}

/**
 * A burst of white noise fading linearly through a filter.
 * @param {AudioContext} ctx @param {AudioNode} out @param {number} at
 * @param {number} dur @param {number} level @param {BiquadFilterType} filter @param {number} freq
 * @param {number} [q]
 */
function noise(ctx, out, at, dur, level, filter, freq, q) {
  if (!noiseBuffer) {
    noiseBuffer = ctx.createBuffer(1, Math.ceil(ctx.sampleRate * 0.25), ctx.sampleRate);
    const data = noiseBuffer.getChannelData(0);
    for (let i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
  }
  const src = ctx.createBufferSource();
  src.buffer = noiseBuffer;
  const f = ctx.createBiquadFilter();
  f.type = filter;
  f.frequency.setValueAtTime(freq, at);
  if (q) f.Q.setValueAtTime(q, at);
  const g = ctx.createGain();
  g.gain.setValueAtTime(level, at);
  g.gain.linearRampToValueAtTime(0, at + dur);
  src.connect(f).connect(g).connect(out);
  src.start(at);
  src.stop(at + dur + 0.01);
}

/** @type {Object<string, (ctx: AudioContext, out: AudioNode, at: number) => void>} */
const SOUNDS = {
  click: (c, o, at) => noise(c, o, at, 0.006, 0.5, 'highpass', 2000),
  nav: (c, o, at) => {
    tone(c, o, at, 1760, 'sine', 0.035, 0.18);
    noise(c, o, at, 0.005, 0.25, 'highpass', 3000);
  },
  bloom: (c, o, at) => {
    for (const f of [220, 261.63, 329.63]) {
      tone(c, o, at, f, 'sine', 0.6, 0.07, { detune: 4 });
      tone(c, o, at, f, 'sine', 0.6, 0.07, { detune: -4 });
      tone(c, o, at, f * 2, 'sine', 0.45, 0.025);
    }
  },
  pause: (c, o, at) => tone(c, o, at, 220, 'triangle', 0.18, 0.3, { glide: 55 }),
  gb: (c, o, at) => {
    noise(c, o, at, 0.04, 0.9, 'bandpass', 1200, 2);
    for (const d of [0.05, 0.08, 0.12]) noise(c, o, at + d, 0.008, 0.35, 'highpass', 2500);
  },
  ai: (c, o, at) => {
    tone(c, o, at, 880, 'sine', 0.35, 0.12);
    tone(c, o, at + 0.06, 1318.5, 'sine', 0.3, 0.08);
  },
  mute: (c, o, at) => noise(c, o, at, 0.004, 0.45, 'highpass', 1500),
  drop: (c, o, at) => {
    tone(c, o, at, 90, 'sine', 0.12, 0.5, { glide: 45 });
    noise(c, o, at, 0.005, 0.3, 'highpass', 2000);
  },
  analysis: (c, o, at) => {
    tone(c, o, at, 440, 'sine', 0.06, 0.14);
    tone(c, o, at + 0.08, 659.25, 'sine', 0.06, 0.14);
  },
  convert: (c, o, at) => {
    [440, 523.25, 659.25].forEach((f, i) => tone(c, o, at + i * 0.07, f, 'sine', 0.16, 0.15));
  },
  error: (c, o, at) => {
    tone(c, o, at, 150, 'sine', 0.08, 0.12);
    tone(c, o, at + 0.12, 150, 'sine', 0.08, 0.12);
  },
};

/** A "bloom" owns the next 300 ms: other sounds would muddy it. */
const BLOOM_HOLD = 300;

/**
 * Plays an interface sound; returns whether it could.
 * @param {string} name
 * @returns {boolean}
 */
function snd(name) {
  if (!S.prefs.uiSound) return false;
  const recipe = SOUNDS[name];
  if (!recipe) return false;
  const ctx = audioContext();
  if (!ctx) return false;
  if (ctx.state === 'suspended') ctx.resume().catch(() => { /* not yet allowed */ });
  if (ctx.state !== 'running' && name !== 'bloom') return false;
  const now = performance.now();
  if (name !== 'bloom' && name !== 'pause' && now - S.bloomAt < BLOOM_HOLD) return false;
  try {
    recipe(ctx, sfxBus(ctx), ctx.currentTime + 0.005);
  } catch (e) {
    return false;
  }
  if (name === 'bloom') S.bloomAt = now;
  return true;
}

/** The sound switch: "mute" plays after turning on, or before turning off. */
function toggleSound() {
  const on = !S.prefs.uiSound;
  if (!on) snd('mute');
  S.prefs.uiSound = on;
  if (on) snd('mute');
  store.set('uiSound', on);
  paintSwitch('sw-sound', on);
  if (on) toast('speaker', t('toast.snd.on'), t('toast.snd.on.b'), 'ok');
  else toast('mute', t('toast.snd.off'), t('toast.snd.off.b'));
}

// ---------------------------------------------------------------------------
// Progress record.

/** @returns {Progress} */
function progressDefaults() {
  return { lastDay: '', streak: 0, best: 0, freezes: 1, conv: 0, midi: 0, watch: 0, daily: {} };
}

/**
 * "YYYY-MM-DD" of a date in local time.
 * @param {Date} d
 */
function dayKey(d) {
  const pad = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
}

/**
 * Whole days from one day key to another, counted between local noons so
 * that a daylight-saving change never shifts a day.
 * @param {string} from @param {string} to
 */
function dayDiff(from, to) {
  const noon = (/** @type {string} */ k) => {
    const [y, m, d] = k.split('-').map(Number);
    return new Date(y, m - 1, d, 12).getTime();
  };
  return Math.round((noon(to) - noon(from)) / 86400000);
}

/** Reads the stored record over the defaults (unknown members are kept). */
function loadProgress() {
  const stored = store.get('progress.v1', null);
  const merged = Object.assign(progressDefaults(), stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {});
  if (!merged.daily || typeof merged.daily !== 'object') merged.daily = {};
  S.progress = merged;
}

function saveProgress() {
  const days = Object.keys(S.progress.daily).sort();
  for (const old of days.slice(0, Math.max(0, days.length - 14))) delete S.progress.daily[old];
  store.set('progress.v1', S.progress);
}

/** Today's entry of the daily map, created on demand. */
function today() {
  const key = dayKey(new Date());
  const d = S.progress.daily[key] || (S.progress.daily[key] = { min: 0, conv: 0, watch: 0 });
  return d;
}

/**
 * Records activity today: extends, keeps (with a freeze) or restarts the
 * streak. Optionally at a given date (for tests of the day rules).
 * @param {Date} [now]
 */
function markDay(now) {
  const p = S.progress;
  const day = dayKey(now || new Date());
  if (p.lastDay === day) return;
  const gap = p.lastDay ? dayDiff(p.lastDay, day) : 0;
  if (gap === 1) p.streak += 1;
  else if (gap === 2 && p.freezes > 0) {
    p.freezes -= 1;
    p.streak += 1;
  } else p.streak = 1;
  p.lastDay = day;
  p.best = Math.max(p.best, p.streak);
  if (p.streak > 1 && p.streak % 7 === 0) {
    if (p.freezes < 2) p.freezes += 1;
    toast('pulse', t('toast.streakmile', { n: p.streak.toLocaleString(S.lang) }), '', 'ok');
  }
  saveProgress();
}

/** One more conversion made in the page. */
function countConv() {
  S.progress.conv += 1;
  today().conv += 1;
  saveProgress();
}

/** One more MIDI playback started from the page. */
function countMidi() {
  S.progress.midi += 1;
  saveProgress();
}

/** Items the watched folder processed since the last poll. @param {number} k */
function countWatch(k) {
  if (!(k > 0)) return;
  S.progress.watch += k;
  today().watch += k;
  saveProgress();
}

// ---------------------------------------------------------------------------
// Session timer: active time is counted in 15-second steps while the user
// acts (pointer or key within 5 minutes) or the player plays.

const FLOW_STEP = 15000;
const FLOW_IDLE = 5 * 60000;

/** Starts the session timer (once per page). */
function startFlow() {
  if (S.flow.started) return;
  const now = Date.now();
  S.flow.started = now;
  S.flow.last = now;
  S.flow.acted = now;
  S.flow.timer = window.setInterval(flowTick, FLOW_STEP);
  paintFlow();
}

function flowTick() {
  const now = Date.now();
  const step = now - S.flow.last;
  S.flow.last = now;
  if (now - S.flow.acted <= FLOW_IDLE || isPlaying()) {
    S.flow.active += step;
    const d = today();
    d.min = Math.round((d.min + step / 60000) * 100) / 100;
    saveProgress();
  }
  paintFlow();
}

/** The brand's tooltip: the session timer. */
function paintFlow() {
  const text = S.flow.started
    ? t('side.flow', { n: Math.floor(S.flow.active / 60000).toLocaleString(S.lang) })
    : t('side.flow.ready');
  const tip = document.getElementById('brand-tip');
  if (tip) tip.textContent = text;
}

function initProgress() {
  loadProgress();
  S.prefs.uiSound = store.get('uiSound', true) !== false;
  const acted = () => { S.flow.acted = Date.now(); };
  window.addEventListener('pointerdown', acted, { capture: true, passive: true });
  window.addEventListener('keydown', acted, { capture: true, passive: true });
  resumeAudioOnGesture();
  paintFlow();
}
