// The demo groove the Studio plays before any file is chosen: four seconds at
// 120 BPM in A minor, synthesised straight into two Float32Arrays, with no
// audio context. (A worker was tried: on a busy machine its start-up cost far
// more than the synthesis it moved off the main thread.) Every voice writes
// through a wrap-around index, so tails that run past the end land at the
// start and the loop has no seam.
'use strict';

const DEMO_RATE = 44100;
const DEMO_SECONDS = 4;
const DEMO_BPM = 120;

/** What the Studio shows and snaps to for the demo, in the server's analysis shape. */
const DEMO_ANALYSIS = Object.freeze({
  bpm: 120, bpm_confidence: 1, key: 'A minor', key_confidence: 1, beat_offset_seconds: 0,
});

/** One period of a sine, for the oscillators (8192 steps keep the error near −60 dB). */
function demoSineTable() {
  const table = new Float32Array(8192);
  for (let i = 0; i < table.length; i++) table[i] = Math.sin((2 * Math.PI * i) / table.length);
  return table;
}
const DEMO_SINE = demoSineTable();

/**
 * Park–Miller "minimal standard" generator; the demo always starts from seed 11
 * so that it sounds the same on every load.
 * @param {number} seed
 * @returns {() => number} uniform values in (0, 1)
 */
function parkMiller(seed) {
  let state = seed % 2147483647;
  if (state <= 0) state += 2147483646;
  // Schrage's method: the same sequence as state × 16807 mod (2^31 − 1), in 32-bit integers.
  return () => {
    state = 16807 * (state % 127773) - 2836 * ((state / 127773) | 0);
    if (state <= 0) state += 2147483647;
    return state / 2147483647;
  };
}

/**
 * Soft saturation: a rational tanh that reaches ±1 at ±3 and stays there.
 * @param {number} x
 */
function softClip(x) {
  if (x <= -3) return -1;
  if (x >= 3) return 1;
  const x2 = x * x;
  return (x * (27 + x2)) / (27 + 9 * x2);
}

/** @typedef {{rate: number, left: Float32Array<ArrayBuffer>, right: Float32Array<ArrayBuffer>}} DemoSamples */

/**
 * Synthesises the demo groove.
 * @returns {DemoSamples}
 */
function makeDemo() {
  const SR = DEMO_RATE;
  const N = SR * DEMO_SECONDS;
  const beat = (SR * 60) / DEMO_BPM;
  const rnd = parkMiller(11);
  const sine = DEMO_SINE;
  const MASK = sine.length - 1;
  const TAB = sine.length;
  // Two buses: drums stay as they are, the music ducks under the kick. The
  // music (bass and electric piano, nothing above a few kHz) is made at half
  // the rate and interpolated in the final mix: half the work, no audible loss.
  const HALF = SR / 2;
  const NM = N / 2;
  const drumL = new Float32Array(N), drumR = new Float32Array(N);
  const musL = new Float32Array(NM), musR = new Float32Array(NM);

  // Kick on every beat: a sine falling from 150 to 50 Hz with a short click.
  for (let b = 0; b < 8; b++) {
    const start = Math.round(b * beat);
    const len = Math.round(0.38 * SR);
    let phase = 0;
    let sweep = 1, decay = 1;
    const kSweep = Math.exp(-1 / (SR * 0.03)), kDecay = Math.exp(-1 / (SR * 0.13));
    let k = start % N;
    for (let i = 0; i < len; i++) {
      const f = 50 + 100 * sweep;
      sweep *= kSweep;
      phase += f / SR;
      const env = decay * (i < 40 ? i / 40 : 1);
      decay *= kDecay;
      const click = i < 90 ? (1 - i / 90) * 0.25 * (rnd() * 2 - 1) : 0;
      const v = 0.95 * env * sine[(phase * TAB) & MASK] + click;
      drumL[k] += v;
      drumR[k] += v;
      if (++k === N) k = 0;
    }
  }

  // Clap on beats 2, 4, 6 and 8: three quick noise bursts and a tail, band-passed near 1.2 kHz.
  {
    const w = (2 * Math.PI * 1200) / SR, q = 1.4, alpha = Math.sin(w) / (2 * q), a0 = 1 + alpha;
    const b0 = alpha / a0, b2 = -alpha / a0, a1 = (-2 * Math.cos(w)) / a0, a2 = (1 - alpha) / a0;
    for (const b of [1, 3, 5, 7]) {
      const start = Math.round(b * beat);
      const len = Math.round(0.24 * SR);
      let xl1 = 0, xl2 = 0, yl1 = 0, yl2 = 0, xr1 = 0, xr2 = 0, yr1 = 0, yr2 = 0;
      let tail = 0.8;
      const kTail = Math.exp(-1 / (SR * 0.055));
      let k = start % N;
      for (let i = 0; i < len; i++) {
        const t = i / SR;
        let env = tail;
        tail *= kTail;
        // Three hand claps 9 ms apart, each a 8 ms linear burst.
        if (t < 0.026) {
          const inBurst = t % 0.009;
          if (inBurst < 0.008) env += 1 - inBurst / 0.008;
        }
        const nl = (rnd() * 2 - 1) * env, nr = (rnd() * 2 - 1) * env;
        const yl = b0 * nl + b2 * xl2 - a1 * yl1 - a2 * yl2;
        xl2 = xl1; xl1 = nl; yl2 = yl1; yl1 = yl;
        const yr = b0 * nr + b2 * xr2 - a1 * yr1 - a2 * yr2;
        xr2 = xr1; xr1 = nr; yr2 = yr1; yr1 = yr;
        drumL[k] += 0.9 * yl;
        drumR[k] += 0.9 * yr;
        if (++k === N) k = 0;
      }
    }
  }

  // Sixteenth-note hats: high-passed noise, accented on the off-beat eighths, a little to the right.
  for (let s = 0; s < 32; s++) {
    const start = Math.round((s * beat) / 4);
    const accent = s % 4 === 2 ? 1 : s % 2 === 0 ? 0.5 : 0.36;
    const level = 0.2 * accent * (0.9 + 0.2 * rnd());
    const decay = s % 4 === 2 ? 0.045 : 0.018;
    const len = Math.round(decay * 5 * SR);
    let prev = 0;
    let env = level;
    const kEnv = Math.exp(-1 / (SR * decay));
    let at = start % N;
    for (let i = 0; i < len; i++) {
      const n = rnd() * 2 - 1;
      const hp = n - prev;
      prev = n;
      const v = env * hp;
      env *= kEnv;
      drumL[at] += 0.8 * v;
      drumR[at] += v;
      if (++at === N) at = 0;
    }
  }

  // One chord per bar of two beats: Am7, Fmaj7, C, G.
  const chords = [
    { root: 55.0, notes: [220.0, 261.63, 329.63, 392.0] },
    { root: 43.65, notes: [174.61, 220.0, 261.63, 329.63] },
    { root: 65.41, notes: [196.0, 261.63, 329.63, 392.0] },
    { root: 49.0, notes: [196.0, 246.94, 293.66, 392.0] },
  ];
  const barLen = 2 * beat;

  // Bass on the chord roots in eighth notes, the third one an octave up.
  chords.forEach((chord, c) => {
    for (let e = 0; e < 4; e++) {
      const start = Math.round((c * barLen + (e * beat) / 2) / 2);
      const f = chord.root * (e === 2 ? 2 : 1);
      const len = Math.round(0.24 * HALF);
      let phase = 0;
      let decay = 1;
      const kDecay = Math.exp(-1 / (HALF * 0.35));
      let k = start % NM;
      for (let i = 0; i < len; i++) {
        phase += f / HALF;
        const env = Math.min(1, i / 60) * Math.min(1, (len - i) / 300) * decay;
        decay *= kDecay;
        const p = (phase * TAB) & MASK;
        const v = 0.42 * env * (sine[p] + 0.3 * sine[(p * 2) & MASK]);
        musL[k] += v;
        musR[k] += v;
        if (++k === NM) k = 0;
      }
    }
  });

  // Electric piano: a tine-like FM voice, struck on the bar and again softer on the "and" of its second beat.
  chords.forEach((chord, c) => {
    for (const [offset, vel, dur] of [[0, 1, 1.1], [1.5 * beat, 0.55, 0.6]]) {
      const start = Math.round((c * barLen + offset) / 2);
      const len = Math.round(dur * HALF);
      chord.notes.forEach((f, n) => {
        const pan = n % 2 === 0 ? 0.35 : -0.35;
        const gl = 0.11 * vel * (1 - pan), gr = 0.11 * vel * (1 + pan);
        let car = rnd(), mod = 0;
        let index = 1.1 / (2 * Math.PI), decay = 1;
        const kIndex = Math.exp(-1 / (HALF * 0.18)), kDecay = Math.exp(-1 / (HALF * 0.75));
        let k = start % NM;
        for (let i = 0; i < len; i++) {
          mod += f / HALF;
          car += f / HALF;
          const m = index * sine[(mod * TAB) & MASK];
          index *= kIndex;
          const env = Math.min(1, i / 100) * decay * Math.min(1, (len - i) / 450);
          decay *= kDecay;
          const v = env * sine[((car + m) * TAB) & MASK];
          musL[k] += gl * v;
          musR[k] += gr * v;
          if (++k === NM) k = 0;
        }
      });
    }
  });

  // Side-chain dip after each beat, soft saturation, then normalisation to a peak of 0.92.
  const left = new Float32Array(N), right = new Float32Array(N);
  const duckCurve = new Float32Array(Math.round(beat));
  for (let i = 0, g = 1, k = Math.exp(-1 / (SR * 0.09)); i < duckCurve.length; i++, g *= k) duckCurve[i] = 1 - 0.55 * g;
  let peak = 0;
  for (let i = 0, d = 0; i < N; i++) {
    const duck = duckCurve[d];
    if (++d === duckCurve.length) d = 0;
    // Music at half rate: even samples as they are, odd ones halfway to the next (wrapping).
    const j = i >> 1;
    const next = j + 1 === NM ? 0 : j + 1;
    const ml = i & 1 ? 0.5 * (musL[j] + musL[next]) : musL[j];
    const mr = i & 1 ? 0.5 * (musR[j] + musR[next]) : musR[j];
    const l = softClip(1.25 * (drumL[i] + duck * ml));
    const r = softClip(1.25 * (drumR[i] + duck * mr));
    left[i] = l;
    right[i] = r;
    const a = Math.max(Math.abs(l), Math.abs(r));
    if (a > peak) peak = a;
  }
  const gain = peak > 0 ? 0.92 / peak : 1;
  for (let i = 0; i < N; i++) {
    left[i] *= gain;
    right[i] *= gain;
  }
  return { rate: SR, left, right };
}
