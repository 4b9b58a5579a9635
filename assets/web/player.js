// The Studio's player: the audio graph on the page's one audio context, play,
// pause and seek, the beat grid with snapping, and the two drawings that move
// with the music (the waveform and the stereo level meter). Everything here
// works on S.studio.sound, whichever sound the Studio has loaded.
'use strict';

/**
 * A sound the player can play: the demo groove or a file decoded by the browser.
 * @typedef {object} Sound
 * @property {number} duration      seconds
 * @property {Float32Array} peaks   240 values in 0..1
 * @property {() => AudioBuffer} make  builds (once) the buffer to play
 * @property {string} name
 * @property {Float32Array|null} telemetry  the result's frames (4 floats each), when fetched
 * @property {boolean} demo
 */

/** @typedef {{bass: number, transient: number, tilt: number, silence: number}} TelemetryFrame */

/**
 * @typedef {object} AudioGraph
 * @property {AudioContext} ctx
 * @property {GainNode} master
 * @property {GainNode} player
 * @property {AnalyserNode} analyser   spectrum for the waveform's swell
 * @property {AnalyserNode} left
 * @property {AnalyserNode} right
 */

/** Player internals; the Studio's public flags live in S.studio. */
const PLAYER = {
  /** @type {AudioGraph|null} */ graph: null,
  /** @type {AudioBufferSourceNode|null} */ src: null,
  startAt: 0, // context time at which `src` started
  base: 0, // offset in the sound at which `src` started
  paused: 0, // offset to resume from
  raf: 0,
  /** meter state per channel: displayed value, held peak and when it was set */
  meter: [{ v: 0, hold: 0, at: 0 }, { v: 0, hold: 0, at: 0 }],
  /** @type {Float32Array} */ td: new Float32Array(512),
  /** @type {Uint8Array} */ spec: new Uint8Array(128),
  /** hover position over the waveform in CSS pixels, or -1 */
  hoverX: -1,
  reduced: false,
};

const ST_BAR_PITCH = 6;
const ST_BAR_WIDTH = 3;
const ST_MAX_BARS = 512;
const ST_BASELINE = 0.72;
const ST_METER_SEGMENTS = 16;
const ST_METER_FLOOR = -48;

/**
 * The audio graph, built on the first use of the page's audio context:
 * master (stereo) ← player gain, with the spectrum analyser and the left/right
 * pair hanging off the player gain so interface sounds never reach the meter.
 * @returns {AudioGraph}
 */
function audioGraph() {
  if (PLAYER.graph) return PLAYER.graph;
  const ctx = audioContext();
  if (!ctx) throw new Error(t('studio.x.noaudio'));
  const master = ctx.createGain();
  master.channelCount = 2;
  master.channelCountMode = 'explicit';
  master.connect(ctx.destination);
  const player = ctx.createGain();
  player.connect(master);
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 256;
  analyser.smoothingTimeConstant = 0.72;
  player.connect(analyser);
  const split = ctx.createChannelSplitter(2);
  player.connect(split);
  const left = ctx.createAnalyser();
  const right = ctx.createAnalyser();
  left.fftSize = 512;
  right.fftSize = 512;
  split.connect(left, 0);
  split.connect(right, 1);
  PLAYER.graph = { ctx, master, player, analyser, left, right };
  return PLAYER.graph;
}

/**
 * The 240 peak values of a sound (two channels at most): the largest absolute
 * sample of each slice, looking at every (slice ÷ 64)-th sample, scaled so the
 * loudest slice is 1 and raised to the power 0.8.
 * @param {Float32Array[]} channels
 * @returns {Float32Array}
 */
function peaksOf(channels) {
  const out = new Float32Array(240);
  const length = channels.length ? channels[0].length : 0;
  if (!length) return out;
  const slice = length / 240;
  const step = Math.max(1, Math.floor(slice / 64));
  let top = 0;
  for (let s = 0; s < 240; s++) {
    const from = Math.floor(s * slice);
    const to = Math.min(length, Math.floor((s + 1) * slice));
    let m = 0;
    for (const data of channels) {
      for (let i = from; i < to; i += step) {
        const a = Math.abs(data[i]);
        if (a > m) m = a;
      }
    }
    out[s] = m;
    if (m > top) top = m;
  }
  if (top > 0) for (let s = 0; s < 240; s++) out[s] = Math.pow(out[s] / top, 0.8);
  return out;
}

/**
 * The beat grid of the Studio's analysis, or null when it is not trustworthy.
 * @returns {{beat: number, offset: number, confidence: number}|null}
 */
function stBeatGrid() {
  const a = S.studio.analysis;
  if (!a || typeof a.bpm !== 'number' || !(a.bpm >= 20 && a.bpm <= 320)) return null;
  if (!(typeof a.bpm_confidence === 'number' && a.bpm_confidence >= 0.65)) return null;
  const off = typeof a.beat_offset_seconds === 'number' && a.beat_offset_seconds > 0 ? a.beat_offset_seconds : 0;
  return { beat: 60 / a.bpm, offset: off, confidence: a.bpm_confidence };
}

/** Current position in the loaded sound, in seconds. */
function playPosition() {
  const sound = S.studio.sound;
  if (!sound) return 0;
  if (!PLAYER.src || !PLAYER.graph) return PLAYER.paused;
  const p = PLAYER.base + (PLAYER.graph.ctx.currentTime - PLAYER.startAt);
  return sound.demo ? p % sound.duration : Math.min(p, sound.duration);
}

/**
 * Starts playback of the loaded sound at the paused offset.
 * @param {boolean} user  started by the user (not the silent restart after a seek)
 */
function playStart(user) {
  const sound = S.studio.sound;
  if (!sound) return;
  let g;
  try {
    g = audioGraph();
  } catch (err) {
    message(errText(err), true);
    return;
  }
  if (g.ctx.state === 'suspended') g.ctx.resume().catch(() => {});
  stStopSource();
  const src = g.ctx.createBufferSource();
  src.buffer = sound.make();
  src.loop = sound.demo;
  src.connect(g.player);
  const offset = Math.min(Math.max(0, PLAYER.paused), Math.max(0, sound.duration - 0.01));
  src.onended = () => {
    if (PLAYER.src !== src) return;
    // A file plays once and returns to its start.
    PLAYER.src = null;
    PLAYER.paused = 0;
    stSetPlaying(false);
  };
  src.start(0, offset);
  PLAYER.src = src;
  PLAYER.startAt = g.ctx.currentTime;
  PLAYER.base = offset;
  stSetPlaying(true);
  if (user) {
    snd('bloom');
    startFlow();
    markDay();
  }
}

/** Stops the running source without touching the remembered position. */
function stStopSource() {
  const src = PLAYER.src;
  PLAYER.src = null;
  if (src) {
    src.onended = null;
    try {
      src.stop();
    } catch (_) {
      /* already stopped */
    }
    src.disconnect();
  }
}

/** Pauses and remembers the position. */
function playPause() {
  if (!PLAYER.src) return;
  PLAYER.paused = playPosition();
  stStopSource();
  stSetPlaying(false);
  snd('pause');
}

/** Stops playback and forgets the position (a new sound is coming). */
function playReset() {
  stStopSource();
  PLAYER.paused = 0;
  stSetPlaying(false);
}

/** Toggles playback of the loaded sound (the play button, Space, the assistant). */
function togglePlay() {
  if (S.studio.playing) playPause();
  else if (S.studio.sound) playStart(true);
}

/** Whether the player is playing (interface sounds and the session timer ask). */
function isPlaying() {
  return S.studio.playing;
}

/**
 * What the player gives the light behind the page: whether it plays, its
 * level (0 to 1), the telemetry frame at the play head and the key of the
 * sound loaded.
 * @returns {{playing: boolean, level: number, telemetry: TelemetryFrame|null, key: string}}
 */
function playerSignal() {
  const st = S.studio;
  const a = st.analysis;
  const sel = st.selected;
  return {
    playing: st.playing,
    level: st.playing ? Math.min(1, Math.max(0, st.level)) : 0,
    telemetry: st.playing ? st.telemetry : null,
    key: (a && a.key) || (sel && sel.rawKey) || '',
  };
}

/** @param {boolean} on */
function stSetPlaying(on) {
  S.studio.playing = on;
  if (!on) S.studio.telemetry = null;
  stPaintPlay();
  playerAnimate();
}

/**
 * Moves the play head; playback goes on if it was playing.
 * @param {number} time
 */
function stSeekTo(time) {
  const sound = S.studio.sound;
  if (!sound) return;
  PLAYER.paused = Math.max(0, Math.min(time, sound.duration * 0.999));
  if (S.studio.playing) playStart(false);
  stDrawWave();
  stPaintTime();
}

/**
 * Where a pointer at x (CSS pixels in the waveform) seeks to, and its bar.
 * @param {number} x
 * @param {boolean} free  Alt held: no snapping
 * @returns {{time: number, bar: number}|null}
 */
function stSeekTarget(x, free) {
  const sound = S.studio.sound;
  const geo = stWaveGeometry();
  if (!sound || !geo) return null;
  const frac = Math.max(0, Math.min(1, (x - geo.x0) / (geo.n * ST_BAR_PITCH)));
  let time = Math.min(frac * sound.duration, 0.999 * sound.duration);
  const grid = stBeatGrid();
  if (!grid) return { time, bar: 0 };
  if (!free) {
    let k = Math.max(0, Math.round((time - grid.offset) / grid.beat));
    // The nearest beat may lie past the end: keep to the last beat inside the sound.
    while (k > 0 && grid.offset + k * grid.beat >= sound.duration) k--;
    time = Math.min(grid.offset + k * grid.beat, 0.999 * sound.duration);
  }
  const beatIndex = Math.floor((time - grid.offset) / grid.beat + 1e-6);
  return { time, bar: Math.max(1, Math.floor(beatIndex / 4) + 1) };
}

/**
 * Minutes, colon, two-digit seconds (and tenths when asked).
 * @param {number} seconds
 * @param {boolean} [tenths]
 */
function clockText(seconds, tenths) {
  const s = Math.max(0, seconds);
  if (tenths) {
    const d = Math.floor(s * 10 + 1e-6);
    const m = Math.floor(d / 600);
    const rest = d - m * 600;
    return m + ':' + String(Math.floor(rest / 10)).padStart(2, '0') + '.' + (rest % 10);
  }
  const whole = Math.floor(s);
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

/**
 * Sizes a canvas for the device pixel ratio and returns its 2D context in CSS pixels.
 * @param {HTMLCanvasElement} canvas
 * @returns {{g: CanvasRenderingContext2D, w: number, h: number}|null}
 */
function hiDpiCanvas(canvas) {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  if (!w || !h) return null;
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.round(w * dpr), ph = Math.round(h * dpr);
  if (canvas.width !== pw || canvas.height !== ph) {
    canvas.width = pw;
    canvas.height = ph;
  }
  const g = canvas.getContext('2d');
  if (!g) return null;
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  return { g, w, h };
}

/** Colours of the drawings, read from the page's custom properties once per resize. */
const WAVE_INK = { lit: '#7ee0c3', dim: 'rgba(205,214,235,.28)', head: '#ffffff', grid: 'rgba(205,214,235,.22)', text: 'rgba(225,232,245,.62)', warm: '#f3c969', hot: '#ff7a6b', off: 'rgba(205,214,235,.10)', mark: 'rgba(225,232,245,.55)', font: '10px monospace' };

function stReadInk() {
  const cs = getComputedStyle(document.documentElement);
  WAVE_INK.font = '10px ' + (cs.getPropertyValue('--mono').trim() || 'monospace');
  /** @param {string} name @param {string} fallback */
  const v = (name, fallback) => cs.getPropertyValue(name).trim() || fallback;
  WAVE_INK.lit = v('--st-wave-lit', v('--accent', WAVE_INK.lit));
  WAVE_INK.warm = v('--st-warm', v('--warn', WAVE_INK.warm));
  WAVE_INK.hot = v('--st-hot', v('--danger', WAVE_INK.hot));
}

/** @returns {{n: number, x0: number, w: number, h: number}|null} */
function stWaveGeometry() {
  const canvas = /** @type {HTMLCanvasElement|null} */ (document.getElementById('wave'));
  if (!canvas) return null;
  const w = canvas.clientWidth, h = canvas.clientHeight;
  const n = Math.min(ST_MAX_BARS, Math.floor(w / ST_BAR_PITCH));
  if (n < 1) return null;
  return { n, x0: (w - n * ST_BAR_PITCH) / 2, w, h };
}

/** Draws the waveform with the play head, the played part lit and the grid. */
function stDrawWave() {
  const canvas = /** @type {HTMLCanvasElement|null} */ (document.getElementById('wave'));
  if (!canvas) return;
  const c = hiDpiCanvas(canvas);
  const geo = stWaveGeometry();
  if (!c || !geo) return;
  const { g, w, h } = c;
  const sound = S.studio.sound;
  const base = Math.round(h * ST_BASELINE);
  const { n, x0 } = geo;
  const peaks = sound ? sound.peaks : null;
  const pos = sound ? playPosition() / sound.duration : 0;
  const headBar = Math.floor(pos * n);
  const swell = S.studio.playing && !PLAYER.reduced && PLAYER.graph;
  if (swell && PLAYER.graph) PLAYER.graph.analyser.getByteFrequencyData(/** @type {Uint8Array<ArrayBuffer>} */ (PLAYER.spec));
  const above = base - 6;
  for (let i = 0; i < n; i++) {
    let v = 0.04;
    if (peaks) {
      const from = Math.floor((i * 240) / n), to = Math.max(from + 1, Math.floor(((i + 1) * 240) / n));
      v = 0;
      for (let j = from; j < to; j++) if (peaks[j] > v) v = peaks[j];
      v = Math.max(0.02, v);
    }
    const d = i - headBar;
    if (swell && d >= -8 && d < 8) {
      const bin = 2 + Math.abs(d) * 3;
      v = Math.min(1.08, v * (1 + 0.45 * (PLAYER.spec[bin] / 255)));
    }
    const amp = Math.max(1, v * above);
    const x = x0 + i * ST_BAR_PITCH + (ST_BAR_PITCH - ST_BAR_WIDTH) / 2;
    g.fillStyle = sound && i < pos * n ? WAVE_INK.lit : WAVE_INK.dim;
    g.globalAlpha = 1;
    g.fillRect(x, base - amp, ST_BAR_WIDTH, amp);
    g.globalAlpha = 0.25;
    g.fillRect(x, base + 1, ST_BAR_WIDTH, Math.min(amp, h - base - 1));
  }
  g.globalAlpha = 1;
  const grid = sound ? stBeatGrid() : null;
  if (sound && grid) {
    const pxs = (n * ST_BAR_PITCH) / sound.duration;
    const beatPx = grid.beat * pxs;
    g.font = WAVE_INK.font;
    g.textBaseline = 'top';
    if (beatPx * 4 >= 30) {
      for (let k = 0, t = grid.offset; t < sound.duration; k++, t = grid.offset + k * 4 * grid.beat) {
        const x = Math.round(x0 + t * pxs) + 0.5;
        g.fillStyle = WAVE_INK.grid;
        g.fillRect(x, 0, 1, base);
        g.fillStyle = WAVE_INK.text;
        g.fillText(String(k + 1), x + 3, 2);
      }
    }
    if (beatPx >= 12) {
      g.fillStyle = WAVE_INK.grid;
      for (let k = 0, t = grid.offset; t < sound.duration; k++, t = grid.offset + k * grid.beat) {
        if (k % 4) g.fillRect(Math.round(x0 + t * pxs), base - 4, 1, 8);
      }
    }
  }
  if (sound) {
    const hx = Math.round(x0 + pos * n * ST_BAR_PITCH) + 0.5;
    g.fillStyle = WAVE_INK.head;
    g.fillRect(hx - 0.5, 0, 1.5, h);
  }
  if (PLAYER.hoverX >= 0 && sound) {
    g.fillStyle = WAVE_INK.mark;
    g.fillRect(Math.round(PLAYER.hoverX), 0, 1, base);
  }
}

/**
 * Advances the level meter's two channels and draws them.
 * @param {number} now  performance.now()
 * @returns {boolean} whether the meter still moves
 */
function stDrawMeter(now) {
  const canvas = /** @type {HTMLCanvasElement|null} */ (document.getElementById('vu'));
  let moving = false;
  const graph = PLAYER.graph;
  const analysers = graph ? [graph.left, graph.right] : [];
  for (let ch = 0; ch < 2; ch++) {
    const m = PLAYER.meter[ch];
    let target = 0;
    if (S.studio.playing && analysers[ch]) {
      analysers[ch].getFloatTimeDomainData(/** @type {Float32Array<ArrayBuffer>} */ (PLAYER.td));
      let pk = 0;
      for (let i = 0; i < PLAYER.td.length; i++) {
        const a = Math.abs(PLAYER.td[i]);
        if (a > pk) pk = a;
      }
      const db = pk > 0 ? 20 * Math.log10(pk) : -Infinity;
      target = Math.max(0, Math.min(1, (db - ST_METER_FLOOR) / -ST_METER_FLOOR));
    }
    m.v += (target - m.v) * (target > m.v ? 0.65 : 0.12);
    if (m.v < 0.002) m.v = 0;
    if (m.v >= m.hold) {
      m.hold = m.v;
      m.at = now;
    } else if (now - m.at > 900) {
      m.hold = Math.max(m.v, m.hold - 0.03);
    }
    if (m.v > 0 || m.hold > 0) moving = true;
  }
  S.studio.level = Math.max(PLAYER.meter[0].v, PLAYER.meter[1].v);
  if (!canvas) return moving;
  const c = hiDpiCanvas(canvas);
  if (!c) return moving;
  const { g, w, h } = c;
  const labelW = 14;
  // Ticks (3 px) and, below them, the 10 px labels.
  const scaleH = 14;
  const rowH = (h - scaleH - 4) / 2;
  const gap = 2;
  const segW = (w - labelW - gap * (ST_METER_SEGMENTS - 1)) / ST_METER_SEGMENTS;
  g.font = WAVE_INK.font;
  g.textBaseline = 'middle';
  const tel = S.studio.telemetry;
  const flash = tel && !tel.silence && tel.transient > 0.3 ? Math.round(10 * tel.transient) : 0;
  for (let ch = 0; ch < 2; ch++) {
    const m = PLAYER.meter[ch];
    const y = ch * (rowH + 4);
    g.fillStyle = WAVE_INK.text;
    g.fillText(ch ? 'R' : 'L', 0, y + rowH / 2);
    const lit = Math.round(m.v * ST_METER_SEGMENTS);
    const held = Math.min(ST_METER_SEGMENTS - 1, Math.max(0, Math.ceil(m.hold * ST_METER_SEGMENTS) - 1));
    for (let s = 0; s < ST_METER_SEGMENTS; s++) {
      const colour = s >= 13 ? WAVE_INK.hot : s >= 10 ? WAVE_INK.warm : WAVE_INK.lit;
      const on = s < lit || (m.hold > 0 && s === held);
      g.fillStyle = on ? colour : WAVE_INK.off;
      // The prepared file's attacks (its telemetry) make the lit segments glow.
      g.shadowBlur = on && flash > 0 ? flash : 0;
      g.shadowColor = colour;
      g.fillRect(labelW + s * (segW + gap), y, segW, rowH);
    }
    g.shadowBlur = 0;
  }
  // Scale: −24, −12, −6 and 0 dB, and −1 dBFS when normalisation is on.
  const span = w - labelW;
  /** @param {number} db */
  const xOf = (db) => labelW + ((db - ST_METER_FLOOR) / -ST_METER_FLOOR) * span;
  const ys = h - scaleH;
  g.textBaseline = 'top';
  g.fillStyle = WAVE_INK.text;
  for (const db of [-24, -12, -6, 0]) {
    const x = Math.min(w - 1, Math.round(xOf(db)));
    g.fillRect(x, ys, 1, 3);
    const label = String(db).replace('-', '−');
    const tw = g.measureText(label).width;
    g.fillText(label, Math.min(w - tw, Math.max(labelW, x - tw / 2)), ys + 4);
  }
  const norm = /** @type {HTMLInputElement|null} */ (document.getElementById('norm'));
  if (norm && norm.checked && !S.studio.midiFile) {
    g.fillStyle = WAVE_INK.hot;
    g.fillRect(Math.round(xOf(-1)), 0, 1.5, h - scaleH);
  }
  return moving;
}

/** Interpolated telemetry frame at a position, or null. */
function stTelemetryAt(/** @type {number} */ pos) {
  const sound = S.studio.sound;
  const tele = sound && sound.telemetry;
  if (!tele) return null;
  const frames = tele.length / 4;
  const f = Math.max(0, Math.min(frames - 1, pos * 60));
  const i = Math.floor(f), j = Math.min(frames - 1, i + 1), k = f - i;
  /** @param {number} n */
  const at = (n) => tele[i * 4 + n] * (1 - k) + tele[j * 4 + n] * k;
  return { bass: at(0), transient: at(1), tilt: at(2), silence: tele[i * 4 + 3] };
}

/** Keeps the animation running while anything moves. */
function playerAnimate() {
  if (PLAYER.raf) return;
  PLAYER.raf = requestAnimationFrame(playerFrame);
}

/** @param {number} now */
function playerFrame(now) {
  PLAYER.raf = 0;
  const pos = playPosition();
  S.studio.telemetry = S.studio.playing ? stTelemetryAt(pos) : null;
  const moving = stDrawMeter(now);
  if (S.studio.playing) {
    stDrawWave();
    stPaintTime();
    playPulse(pos);
  }
  if (S.studio.playing || moving) playerAnimate();
  else playPulse(-1);
}

/**
 * The play button breathes with the beat while playing (not with reduced motion).
 * @param {number} pos  position, or −1 to rest
 */
function playPulse(pos) {
  const btn = document.getElementById('play');
  if (!btn) return;
  const grid = stBeatGrid();
  if (pos < 0 || PLAYER.reduced || !grid) {
    btn.style.removeProperty('--beat');
    return;
  }
  const phase = (((pos - grid.offset) / grid.beat) % 1 + 1) % 1;
  btn.style.setProperty('--beat', (1 - phase).toFixed(3));
}

/** Position and length under the meter. */
function stPaintTime() {
  const el = document.getElementById('time');
  const sound = S.studio.sound;
  const text = sound ? clockText(playPosition()) + ' / ' + clockText(sound.duration) : '0:00 / 0:00';
  if (!el || el.textContent === text) return;
  el.textContent = text;
  const wave = document.getElementById('wave');
  if (wave) {
    wave.setAttribute('aria-valuenow', String(Math.round(playPosition())));
    wave.setAttribute('aria-valuemax', String(sound ? Math.round(sound.duration) : 0));
    wave.setAttribute('aria-valuetext', text);
  }
}

/** Pointer and keyboard handling of the waveform and its tooltip. */
function stInitWave() {
  const wave = /** @type {HTMLCanvasElement} */ (document.getElementById('wave'));
  const tip = /** @type {HTMLElement} */ (document.getElementById('waveTip'));
  const media = matchMedia('(prefers-reduced-motion: reduce)');
  PLAYER.reduced = media.matches;
  media.addEventListener('change', () => {
    PLAYER.reduced = media.matches;
  });
  stReadInk();
  /** @param {PointerEvent|MouseEvent} ev */
  const local = (ev) => ev.clientX - wave.getBoundingClientRect().left;
  wave.addEventListener('pointermove', (ev) => {
    const target = stSeekTarget(local(ev), ev.altKey);
    if (!target) {
      tip.hidden = true;
      return;
    }
    PLAYER.hoverX = local(ev);
    const grid = stBeatGrid();
    tip.textContent = grid ? clockText(target.time, true) + ' · ' + t('studio.x.bar', { n: target.bar }) : clockText(target.time, true);
    tip.hidden = false;
    const half = tip.offsetWidth / 2;
    tip.style.left = Math.max(half, Math.min(wave.clientWidth - half, PLAYER.hoverX)) + 'px';
    if (!S.studio.playing) stDrawWave();
  });
  wave.addEventListener('pointerleave', () => {
    tip.hidden = true;
    PLAYER.hoverX = -1;
    if (!S.studio.playing) stDrawWave();
  });
  wave.addEventListener('click', (ev) => {
    const target = stSeekTarget(local(ev), ev.altKey);
    if (target) stSeekTo(target.time);
  });
  wave.addEventListener('keydown', (ev) => {
    const sound = S.studio.sound;
    if (!sound) return;
    const grid = stBeatGrid();
    const step = grid ? grid.beat * (ev.shiftKey ? 4 : 1) : ev.shiftKey ? 5 : 1;
    let time = -1;
    if (ev.key === 'ArrowRight') time = playPosition() + step;
    else if (ev.key === 'ArrowLeft') time = playPosition() - step;
    else if (ev.key === 'Home') time = 0;
    else if (ev.key === 'End') time = sound.duration;
    if (time < -0.5) return;
    ev.preventDefault();
    stSeekTo(Math.max(0, Math.min(time, sound.duration * 0.999)));
  });
  const redraw = () => {
    stDrawWave();
    stDrawMeter(performance.now());
  };
  if (typeof ResizeObserver === 'function') new ResizeObserver(redraw).observe(wave);
  if (typeof ResizeObserver === 'function') new ResizeObserver(redraw).observe(/** @type {HTMLElement} */ (document.getElementById('vu')));
  matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)').addEventListener('change', redraw);
}
