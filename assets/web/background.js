// The animated background: a quiet light field drawn on one canvas behind the
// whole page. It picks the best renderer the browser offers (WebGL 2, then
// WebGL 1, then a plain 2D canvas), keeps itself inside a small time budget by
// changing its render scale, slows down when nothing moves, and brightens with
// the Studio's player, takes its hue from the track's key, leans towards a
// dragged file and rings where a file lands or a pad is hit. It also owns the
// popover's background switch (#sw-bg) and rendering line (#st-gpu).

/**
 * @typedef {object} BgRipple
 * @property {number} x  0..1 from the left
 * @property {number} y  0..1 from the bottom
 * @property {number} t  start time, ms
 * @property {number} s  strength
 */
/**
 * @typedef {object} BgState
 * @property {string} mode          renderer in use: "webgl2", "webgl", "2d" or "none"
 * @property {number} q             quality level, index into BG_SCALES
 * @property {boolean} demoted      the level was lowered at least once
 * @property {boolean} frozen
 * @property {boolean} hidden
 * @property {number} frames        frames drawn since start
 * @property {number} hz            estimated display rate
 * @property {number} cpu95         last checked 95th percentile of main-thread draw time, ms
 * @property {number} gpu95         same for GPU time (-1 without GPU timing)
 * @property {number} slip          share of slipped frames at the last check
 * @property {BgRipple[]} ripples   at most 4
 * @property {number[]} rippleTimes start times of recent ripples (rate limit)
 * @property {{x: number, y: number, on: boolean, v: number}} pull  drag pull target and eased strength
 * @property {number} lastMove      time of the last audio, drag or ripple activity, ms
 * @property {number} glow          eased player level
 * @property {boolean} started       the light has been started
 */

/** Render scale of each quality level, as a fraction of the CSS pixel size. */
const BG_SCALES = [0.62, 0.55, 0.45, 0.50, 0.62];
const BG_BUDGET_GPU = 0.30;
const BG_BUDGET_TOTAL = 1.00;
const BG_CALM_MS = 3000;
const BG_SLOW_MS = 27.5;

/** @type {BgState} */
S.bg = {
  mode: 'none', q: 1, demoted: false, frozen: false, hidden: document.hidden, frames: 0, hz: 60,
  cpu95: 0, gpu95: -1, slip: 0, ripples: [], rippleTimes: [], pull: { x: 0.5, y: 0.5, on: false, v: 0 },
  lastMove: 0, glow: 0, started: false,
};

/** Everything the renderers need between frames. */
const BG = {
  /** @type {HTMLCanvasElement|null} */ canvas: null,
  /** @type {any} */ r: null,          // the current renderer
  /** @type {any[]} */ lost: [],       // GL renderers whose context was lost, waiting for their restore
  raf: 0,
  lastFrame: 0,
  lastDraw: 0,
  cpu: /** @type {number[]} */ ([]),
  gpu: /** @type {number[]} */ ([]),
  slips: 0,
  window: 0,
  strikes: 0,
  calm: 0,
  coarse: false,
  intervals: /** @type {number[]} */ ([]),
  statusAt: 0,
  hue: 0,
  keyText: '',
  reduced: window.matchMedia('(prefers-reduced-motion: reduce)'),
};

// ---------------------------------------------------------------------------
// Textures: a periodic noise table and film grain, made once.

/** Smooth periodic noise, 256 × 256 values in 0..1 (box-blurred random lattice, wrapping at the edges). */
function bgNoise() {
  const n = 256;
  let seed = 20250611;
  const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  let a = new Float32Array(n * n).map(rand);
  for (let pass = 0; pass < 3; pass++) {
    const b = new Float32Array(n * n);
    for (let y = 0; y < n; y++) {
      for (let x = 0; x < n; x++) {
        let s = 0;
        for (let d = -3; d <= 3; d++) s += a[y * n + ((x + d + n) % n)];
        b[y * n + x] = s / 7;
      }
    }
    const c = new Float32Array(n * n);
    for (let y = 0; y < n; y++) {
      for (let x = 0; x < n; x++) {
        let s = 0;
        for (let d = -3; d <= 3; d++) s += b[((y + d + n) % n) * n + x];
        c[y * n + x] = s / 7;
      }
    }
    a = c;
  }
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of a) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  return a.map((v) => (v - lo) / (hi - lo));
}

/** IEEE half-float bits of a number in 0..1. @param {number} v */
function bgHalf(v) {
  if (v <= 0) return 0;
  const f = new Float32Array([v]);
  const i = new Uint32Array(f.buffer)[0];
  const exp = ((i >> 23) & 0xff) - 127 + 15;
  if (exp <= 0) return 0;
  return (exp << 10) | ((i >> 13) & 0x3ff);
}

function bgGrain() {
  const g = new Uint8Array(128 * 128);
  let seed = 7;
  for (let i = 0; i < g.length; i++) {
    seed = (seed * 16807) % 2147483647;
    g[i] = seed & 0xff;
  }
  return g;
}

// ---------------------------------------------------------------------------
// Colours and reactions.

/** Hue shift of a key: ±6.5° for major/minor plus its place on the circle of fifths. @param {string} keyText */
function bgKeyHue(keyText) {
  const k = parseKey(keyText);
  if (!k) return 0;
  const f = ((k.pc * 7 + 5) % 12) - 5;
  return Math.min(14, Math.max(-14, (k.minor ? -6.5 : 6.5) + (f / 6) * 7.5));
}

/** @param {number} h degrees @param {number} s @param {number} l @returns {number[]} */
function bgHsl(h, s, l) {
  const hh = (((h % 360) + 360) % 360) / 360;
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const f = (/** @type {number} */ t) => {
    const x = t < 0 ? t + 1 : t > 1 ? t - 1 : t;
    if (x < 1 / 6) return p + (q - p) * 6 * x;
    if (x < 1 / 2) return q;
    if (x < 2 / 3) return p + (q - p) * (2 / 3 - x) * 6;
    return p;
  };
  return [f(hh + 1 / 3), f(hh), f(hh - 1 / 3)];
}

/** What the light follows this frame: player level, telemetry, key and gestures. @param {number} now */
function bgInputs(now) {
  const { playing, level, telemetry: tel, key } = playerSignal();
  S.bg.glow += (level - S.bg.glow) * (level > S.bg.glow ? 0.25 : 0.06);
  if (key !== BG.keyText) {
    BG.keyText = key;
    BG.hue = bgKeyHue(key);
  }
  const pull = S.bg.pull;
  pull.v += ((pull.on ? 1 : 0) - pull.v) * 0.08;
  S.bg.ripples = S.bg.ripples.filter((r) => now - r.t < 2600);
  if (playing || pull.on || pull.v > 0.02 || S.bg.ripples.length) S.bg.lastMove = now;
  const tilt = tel && isFinite(tel.tilt) ? Math.max(-1, Math.min(1, tel.tilt)) : 0;
  return {
    glow: S.bg.glow + (tel && isFinite(tel.transient) ? Math.min(0.6, tel.transient) * 0.5 : 0),
    bass: tel && isFinite(tel.bass) ? Math.min(1, tel.bass) : S.bg.glow * 0.5,
    colA: bgHsl(212 + BG.hue + tilt * 8, 0.7, 0.58),
    colB: bgHsl(262 + BG.hue - tilt * 8, 0.5, 0.52),
  };
}

/**
 * Starts a ripple at a point of the window (a drop or a pad hit): 4 slots,
 * at most 3 new ripples a second.
 * @param {number} clientX @param {number} clientY @param {number} [strength]
 */
function bgRipple(clientX, clientY, strength) {
  const now = performance.now();
  S.bg.rippleTimes = S.bg.rippleTimes.filter((t) => now - t < 1000);
  if (S.bg.rippleTimes.length >= 3) return;
  S.bg.rippleTimes.push(now);
  const r = { x: clientX / Math.max(1, window.innerWidth), y: 1 - clientY / Math.max(1, window.innerHeight), t: now, s: strength || 1 };
  if (S.bg.ripples.length >= 4) S.bg.ripples.shift();
  S.bg.ripples.push(r);
  S.bg.lastMove = now;
  bgWake();
}

// ---------------------------------------------------------------------------
// WebGL renderer (one program, GLSL ES 1.00, serves WebGL 2 and 1).

const BG_VERT = 'attribute vec2 aPos;varying vec2 vUv;void main(){vUv=aPos*0.5+0.5;gl_Position=vec4(aPos,0.0,1.0);}';
const BG_FRAG = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vUv;
uniform vec2 uRes;
uniform float uTime;
uniform float uGlow;
uniform float uBass;
uniform vec3 uColA;
uniform vec3 uColB;
uniform vec3 uPull;
uniform vec4 uRip[4];
uniform vec2 uGrainOff;
uniform sampler2D uNoise;
uniform sampler2D uGrain;
float nz(vec2 p) { return texture2D(uNoise, p).r; }
void main() {
  float aspect = uRes.x / uRes.y;
  vec2 p = vec2(vUv.x * aspect, vUv.y);
  float t = uTime * 0.012;
  vec2 q = vec2(nz(p * 0.31 + vec2(t, -t * 0.7)), nz(p * 0.31 + vec2(-t * 0.8, t * 0.5) + 0.37));
  float f = nz(p * 0.55 + q * 0.9 + vec2(t * 0.6, t * 0.4)) * 0.65 + nz(p * 1.2 + q * 1.3 - t) * 0.35;
  float ridge = pow(1.0 - abs(f * 2.0 - 1.0), 7.0);
  vec2 ca = vec2(0.34 * aspect + 0.07 * sin(uTime * 0.043), 0.86 + 0.05 * cos(uTime * 0.037));
  vec2 cb = vec2(0.86 * aspect + 0.05 * cos(uTime * 0.031), 0.18 + 0.06 * sin(uTime * 0.029));
  ca = mix(ca, vec2(uPull.x * aspect, uPull.y), uPull.z * 0.55);
  float ga = exp(-dot(p - ca, p - ca) * (3.4 - uBass * 1.1));
  float gb = exp(-dot(p - cb, p - cb) * 4.2);
  vec3 col = vec3(0.051, 0.063, 0.082);
  col += uColA * ga * (0.10 + 0.11 * uGlow + 0.05 * uPull.z);
  col += uColB * gb * (0.06 + 0.06 * uGlow);
  col += mix(uColA, uColB, f) * ridge * (0.05 + 0.07 * uGlow) * (0.35 + ga + gb);
  for (int i = 0; i < 4; i++) {
    vec4 r = uRip[i];
    if (r.w <= 0.0) continue;
    float d = length(p - vec2(r.x * aspect, r.y));
    float ring = exp(-pow((d - r.z * 0.32) * 16.0, 2.0)) * r.w * exp(-r.z * 1.7);
    col += uColA * ring * 0.16;
  }
  col *= mix(0.72, 1.0, smoothstep(1.0, 0.2, length(vUv - 0.5) * 1.3));
  col += (texture2D(uGrain, gl_FragCoord.xy / 128.0 + uGrainOff).r - 0.5) * 0.022;
  gl_FragColor = vec4(col, 1.0);
}`;

/**
 * A WebGL renderer on a canvas, or null when the kind is unavailable.
 * @param {HTMLCanvasElement} canvas @param {'webgl2'|'webgl'} kind
 */
function bgMakeGl(canvas, kind) {
  const opts = { alpha: false, antialias: false, depth: false, stencil: false, powerPreference: 'low-power', premultipliedAlpha: false, preserveDrawingBuffer: false };
  /** @type {any} */
  let gl = null;
  try {
    gl = canvas.getContext(kind, opts);
  } catch (e) {
    gl = null;
  }
  if (!gl) return null;
  if (bgSoftwareGl(gl)) {
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return null;
  }
  const r = { kind, canvas, gl, prog: null, u: /** @type {Object<string, any>} */ ({}), timer: null, queries: /** @type {any[]} */ ([]) };
  if (!bgBuildGl(r)) return null;
  canvas.addEventListener('webglcontextlost', (e) => {
    e.preventDefault();
    bgContextLost(r);
  });
  canvas.addEventListener('webglcontextrestored', () => bgContextRestored(r));
  return r;
}

/**
 * Whether the context is drawn by the processor rather than a graphics chip
 * (a virtual machine, a browser without GPU access). The light field would
 * then cost far more than the plain 2D scene, so that scene is used instead.
 */
/** @param {WebGLRenderingContext|WebGL2RenderingContext} gl */
function bgSoftwareGl(gl) {
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = String(info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER));
  return /swiftshader|llvmpipe|softpipe|software/i.test(name);
}

/** Shaders, the triangle and both textures; false when the context refuses. @param {any} r */
function bgBuildGl(r) {
  const gl = r.gl;
  if (gl.isContextLost()) return false;
  const shader = (/** @type {number} */ type, /** @type {string} */ src) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    return gl.getShaderParameter(s, gl.COMPILE_STATUS) ? s : null;
  };
  const vs = shader(gl.VERTEX_SHADER, BG_VERT);
  const fs = shader(gl.FRAGMENT_SHADER, BG_FRAG);
  if (!vs || !fs) return false;
  const prog = gl.createProgram();
  gl.attachShader(prog, vs);
  gl.attachShader(prog, fs);
  gl.bindAttribLocation(prog, 0, 'aPos');
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return false;
  r.prog = prog;
  gl.useProgram(prog);
  for (const name of ['uRes', 'uTime', 'uGlow', 'uBass', 'uColA', 'uColB', 'uPull', 'uRip', 'uGrainOff', 'uNoise', 'uGrain']) {
    r.u[name] = gl.getUniformLocation(prog, name);
  }
  const buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);

  const noise = bgNoiseData || (bgNoiseData = bgNoise());
  gl.activeTexture(gl.TEXTURE0);
  gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  const halves = () => Uint16Array.from(noise, bgHalf);
  if (r.kind === 'webgl2') {
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.R16F, 256, 256, 0, gl.RED, gl.HALF_FLOAT, halves());
  } else if (gl.getExtension('OES_texture_half_float') && gl.getExtension('OES_texture_half_float_linear')) {
    const ext = gl.getExtension('OES_texture_half_float');
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, 256, 256, 0, gl.LUMINANCE, ext.HALF_FLOAT_OES, halves());
  } else {
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, 256, 256, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, Uint8Array.from(noise, (v) => Math.round(v * 255)));
  }
  bgTexParams(gl);
  gl.activeTexture(gl.TEXTURE1);
  gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, 128, 128, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, bgGrainData || (bgGrainData = bgGrain()));
  bgTexParams(gl);
  gl.uniform1i(r.u.uNoise, 0);
  gl.uniform1i(r.u.uGrain, 1);
  r.timer = r.kind === 'webgl2' ? gl.getExtension('EXT_disjoint_timer_query_webgl2') : null;
  r.queries = [];
  return true;
}

/** @type {Float32Array|null} */
let bgNoiseData = null;
/** @type {Uint8Array|null} */
let bgGrainData = null;

/** @param {WebGLRenderingContext|WebGL2RenderingContext} gl */
function bgTexParams(gl) {
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.REPEAT);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.REPEAT);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
}

/** Draws one frame with WebGL. @param {any} r @param {number} now @param {boolean} still */
function bgDrawGl(r, now, still) {
  const gl = r.gl;
  const inp = still ? { glow: 0, bass: 0, colA: bgHsl(212 + BG.hue, 0.7, 0.58), colB: bgHsl(262 + BG.hue, 0.5, 0.52) } : bgInputs(now);
  gl.viewport(0, 0, r.canvas.width, r.canvas.height);
  const u = r.u;
  const time = still ? 40 : (now / 1000) % 3600;
  gl.uniform2f(u.uRes, r.canvas.width, r.canvas.height);
  gl.uniform1f(u.uTime, time);
  gl.uniform1f(u.uGlow, inp.glow);
  gl.uniform1f(u.uBass, inp.bass);
  gl.uniform3fv(u.uColA, inp.colA);
  gl.uniform3fv(u.uColB, inp.colB);
  const pull = S.bg.pull;
  gl.uniform3f(u.uPull, pull.x, pull.y, still ? 0 : pull.v);
  const rip = new Float32Array(16);
  if (!still) {
    S.bg.ripples.forEach((rp, i) => {
      rip.set([rp.x, rp.y, Math.max(0, now - rp.t) / 1000, rp.s], i * 4);
    });
  }
  gl.uniform4fv(u.uRip, rip);
  const g = Math.floor(now / (1000 / 24));
  gl.uniform2f(u.uGrainOff, still ? 0 : ((g * 0.6180339) % 1), still ? 0 : ((g * 0.7548776) % 1));
  const timing = r.timer && !still && r.queries.length < 3;
  /** @type {any} */
  let query = null;
  if (timing) {
    query = gl.createQuery();
    gl.beginQuery(r.timer.TIME_ELAPSED_EXT, query);
  }
  gl.drawArrays(gl.TRIANGLES, 0, 3);
  if (query) {
    gl.endQuery(r.timer.TIME_ELAPSED_EXT);
    r.queries.push(query);
  }
  if (r.timer && r.queries.length) bgReadQueries(r);
}

/** Collects finished GPU timings. @param {any} r */
function bgReadQueries(r) {
  const gl = r.gl;
  const disjoint = gl.getParameter(r.timer.GPU_DISJOINT_EXT);
  while (r.queries.length) {
    const q = r.queries[0];
    if (!gl.getQueryParameter(q, gl.QUERY_RESULT_AVAILABLE)) break;
    const ns = gl.getQueryParameter(q, gl.QUERY_RESULT);
    r.queries.shift();
    gl.deleteQuery(q);
    if (!disjoint) BG.gpu.push(ns / 1e6);
  }
}

// ---------------------------------------------------------------------------
// The plain 2D renderer: two soft lights on a small canvas, scaled up by CSS.

/** @param {HTMLCanvasElement} canvas */
function bgMake2d(canvas) {
  const ctx = canvas.getContext('2d', { alpha: false });
  return ctx ? { kind: '2d', canvas, ctx } : null;
}

/** @param {any} r @param {number} now @param {boolean} still */
function bgDraw2d(r, now, still) {
  const inp = still ? { glow: 0, bass: 0, colA: bgHsl(212 + BG.hue, 0.7, 0.58), colB: bgHsl(262 + BG.hue, 0.5, 0.52) } : bgInputs(now);
  const c = r.ctx;
  const w = r.canvas.width;
  const h = r.canvas.height;
  const time = still ? 40 : now / 1000;
  c.fillStyle = '#0d1015';
  c.fillRect(0, 0, w, h);
  const rgba = (/** @type {number[]} */ col, /** @type {number} */ a) =>
    'rgba(' + Math.round(col[0] * 255) + ',' + Math.round(col[1] * 255) + ',' + Math.round(col[2] * 255) + ',' + a.toFixed(3) + ')';
  const pull = S.bg.pull;
  const light = (/** @type {number} */ x, /** @type {number} */ y, /** @type {number} */ rad, /** @type {number[]} */ col, /** @type {number} */ a) => {
    const g = c.createRadialGradient(x, y, 0, x, y, rad);
    g.addColorStop(0, rgba(col, a));
    g.addColorStop(1, rgba(col, 0));
    c.fillStyle = g;
    c.fillRect(0, 0, w, h);
  };
  const ax = (0.34 + 0.07 * Math.sin(time * 0.043)) * w;
  const ay = (0.14 - 0.05 * Math.cos(time * 0.037)) * h;
  const pv = still ? 0 : pull.v * 0.55;
  light(ax + (pull.x * w - ax) * pv, ay + ((1 - pull.y) * h - ay) * pv, Math.max(w, h) * (0.55 + inp.bass * 0.1), inp.colA, 0.1 + 0.11 * inp.glow);
  light((0.86 + 0.05 * Math.cos(time * 0.031)) * w, (0.82 - 0.06 * Math.sin(time * 0.029)) * h, Math.max(w, h) * 0.45, inp.colB, 0.07 + 0.06 * inp.glow);
  if (!still) {
    for (const rp of S.bg.ripples) {
      const age = Math.max(0, now - rp.t) / 1000;
      c.strokeStyle = rgba(inp.colA, 0.16 * rp.s * Math.exp(-age * 1.7));
      c.lineWidth = Math.max(1, w * 0.004);
      c.beginPath();
      c.arc(rp.x * w, (1 - rp.y) * h, Math.max(0, age) * 0.32 * h, 0, Math.PI * 2);
      c.stroke();
    }
  }
}

// ---------------------------------------------------------------------------
// Renderer choice, context loss and restore.

const BG_KINDS = /** @type {('webgl2'|'webgl'|'2d')[]} */ (['webgl2', 'webgl', '2d']);

function bgNewCanvas() {
  const c = document.createElement('canvas');
  c.id = 'bg';
  c.className = 'bg-scene';
  c.setAttribute('aria-hidden', 'true');
  c.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:0;pointer-events:none;display:block;background:#0d1015';
  return c;
}

/** The first renderer that works, starting at a kind. @param {number} from */
function bgStartRenderer(from) {
  for (let i = from; i < BG_KINDS.length; i++) {
    const kind = BG_KINDS[i];
    const canvas = bgNewCanvas();
    const r = kind === '2d' ? bgMake2d(canvas) : bgMakeGl(canvas, kind);
    if (r) return r;
  }
  return null;
}

/** Puts a renderer's canvas behind the page, replacing the current one. @param {any} r */
function bgUse(r) {
  if (BG.canvas && BG.canvas !== r.canvas) BG.canvas.remove();
  BG.r = r;
  BG.canvas = r.canvas;
  document.body.prepend(r.canvas);
  S.bg.mode = r.kind;
  BG.cpu = [];
  BG.gpu = [];
  BG.window = 0;
  BG.slips = 0;
  bgResize();
  bgRedraw();
  bgPaintStatus(true);
}

/** The GL context went away: carry on with the next renderer until it comes back. @param {any} r */
function bgContextLost(r) {
  if (!BG.lost.includes(r)) BG.lost.push(r);
  if (BG.r !== r) return;
  const next = bgStartRenderer(BG_KINDS.indexOf(r.kind) + 1);
  if (next) bgUse(next);
}

/** @param {any} r */
function bgContextRestored(r) {
  BG.lost = BG.lost.filter((x) => x !== r);
  if (!bgBuildGl(r)) return;
  if (BG_KINDS.indexOf(r.kind) < BG_KINDS.indexOf(/** @type {any} */ (S.bg.mode))) bgUse(r);
}

// ---------------------------------------------------------------------------
// Sizing, pacing and budget.

function bgResize() {
  const r = BG.r;
  if (!r) return;
  const scale = BG_SCALES[S.bg.q];
  const w = Math.max(16, Math.round(window.innerWidth * scale));
  const h = Math.max(16, Math.round(window.innerHeight * scale));
  if (r.canvas.width !== w || r.canvas.height !== h) {
    r.canvas.width = w;
    r.canvas.height = h;
  }
}

/** Draws one frame with the current renderer, timing the main thread's share. @param {number} now @param {boolean} still */
function bgDraw(now, still) {
  const r = BG.r;
  if (!r) return 0;
  const t0 = performance.now();
  if (r.kind === '2d') bgDraw2d(r, now, still);
  else if (!r.gl.isContextLost()) bgDrawGl(r, now, still);
  return performance.now() - t0;
}

/** One still image: for a frozen scene, and after a resize while frozen or hidden. */
function bgRedraw() {
  if (S.bg.frozen || S.bg.hidden || !BG.raf) bgDraw(performance.now(), S.bg.frozen);
}

/** @param {number} now */
function bgFrame(now) {
  BG.raf = 0;
  if (S.bg.frozen || S.bg.hidden || !BG.r) return;
  BG.raf = requestAnimationFrame(bgFrame);
  const calm = now - S.bg.lastMove > BG_CALM_MS && !isPlaying() && !S.bg.pull.on && !S.bg.ripples.length;
  if (BG.lastFrame) {
    const dt = now - BG.lastFrame;
    BG.intervals.push(dt);
    if (BG.intervals.length > 60) BG.intervals.shift();
  }
  BG.lastFrame = now;
  if (calm && now - BG.lastDraw < BG_SLOW_MS) return;
  const gap = BG.lastDraw ? now - BG.lastDraw : 0;
  const expected = calm ? 1000 / 30 : 1000 / S.bg.hz;
  if (gap > expected * 1.7 && gap < 1000) BG.slips += 1;
  BG.lastDraw = now;
  BG.cpu.push(bgDraw(now, false));
  S.bg.frames += 1;
  BG.window += 1;
  if (BG.window >= (BG.coarse ? 5 : 30)) bgCheckBudget();
  bgPaintStatus(false);
}

/** 95th percentile of a list. @param {number[]} list */
function bgP95(list) {
  if (!list.length) return 0;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
}

/** Every 30 frames: lower the render scale when over budget, raise it after calm checks. */
function bgCheckBudget() {
  const cpu = bgP95(BG.cpu);
  const gpu = BG.gpu.length ? bgP95(BG.gpu) : -1;
  const slip = BG.slips / Math.max(1, BG.window);
  S.bg.cpu95 = cpu;
  S.bg.gpu95 = gpu;
  S.bg.slip = slip;
  const draw = gpu >= 0 ? gpu : cpu;
  const sorted = [...BG.intervals].sort((a, b) => a - b);
  if (sorted.length > 10) {
    const median = sorted[sorted.length >> 1];
    if (median > 4) S.bg.hz = Math.round(1000 / median);
  }
  BG.cpu = [];
  BG.gpu = [];
  BG.slips = 0;
  BG.window = 0;
  if (S.bg.q === 0) {
    BG.strikes = cpu > 0.28 || slip > 0.12 ? BG.strikes + 1 : 0;
    if (BG.strikes >= 2) bgSetLevel(1, true);
  } else if (S.bg.q === 1) {
    const over = cpu > BG_BUDGET_GPU || draw > BG_BUDGET_GPU || slip > 0.15;
    BG.strikes = over ? BG.strikes + 1 : 0;
    if (BG.strikes >= 2) {
      bgSetLevel(2, true);
      return;
    }
    const calm = cpu <= 0.16 && draw <= 0.22 && slip === 0;
    BG.calm = calm ? BG.calm + 1 : 0;
    if (!S.bg.demoted && BG.calm >= 4 && S.bg.frames >= 120) bgSetLevel(0, false);
  }
}

/** @param {number} q @param {boolean} demote */
function bgSetLevel(q, demote) {
  S.bg.q = q;
  if (demote) S.bg.demoted = true;
  BG.strikes = 0;
  BG.calm = 0;
  bgResize();
}

/** Starts the animation loop when it may run. */
function bgWake() {
  if (!BG.raf && !S.bg.frozen && !S.bg.hidden && BG.r) {
    BG.lastDraw = 0;
    BG.lastFrame = 0;
    BG.raf = requestAnimationFrame(bgFrame);
  }
}

function bgSleep() {
  if (BG.raf) cancelAnimationFrame(BG.raf);
  BG.raf = 0;
}

/** Whether performance.now() is too coarse to time a frame finely. */
function bgCoarseClock() {
  let smallest = Infinity;
  let prev = performance.now();
  for (let i = 0; i < 2000 && smallest > 0.005; i++) {
    const now = performance.now();
    if (now > prev) smallest = Math.min(smallest, now - prev);
    prev = now;
  }
  return smallest >= 0.05;
}

// ---------------------------------------------------------------------------
// Freezing, and the popover's switch and rendering line.

/** Applies the frozen state: one still image, or the moving scene. @param {boolean} frozen */
function bgSetFrozen(frozen) {
  S.bg.frozen = frozen;
  const sw = document.getElementById('sw-bg');
  if (sw) sw.setAttribute('aria-checked', frozen ? 'false' : 'true');
  if (frozen) {
    bgSleep();
    bgDraw(performance.now(), true);
  } else {
    S.bg.lastMove = performance.now();
    bgWake();
  }
  bgPaintStatus(true);
}

/** The switch "Scène lumineuse animée": stores the choice and says what happened. */
function bgToggle() {
  const frozen = !S.bg.frozen;
  store.set('bgFreeze', frozen);
  bgSetFrozen(frozen);
  toast('scene', frozen ? t('toast.stage.still') : t('toast.stage.live'), '', 'ok');
}

/** The rendering line of the settings popover. */
function bgStatusText() {
  const num = (/** @type {number} */ v) => v.toLocaleString(S.lang, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  if (S.bg.frozen) return t('pop.gpu.frozen');
  if (S.bg.mode === '2d' || S.bg.mode === 'none') return t('pop.gpu.css');
  if (S.bg.gpu95 >= 0) return t('pop.gpu.tq', { v: num(S.bg.gpu95), b: num(BG_BUDGET_GPU) });
  return t('pop.gpu.raf', { hz: S.bg.hz, v: num(S.bg.cpu95), b: num(BG_BUDGET_TOTAL) });
}

/** Writes the rendering line, at most once a second unless something changed. @param {boolean} force */
function bgPaintStatus(force) {
  const now = performance.now();
  if (!force && now - BG.statusAt < 1000) return;
  BG.statusAt = now;
  const el = document.getElementById('st-gpu');
  if (el) el.textContent = bgStatusText();
}

/** Starts the light behind the page (once, after the first paint). */
function startBackground() {
  if (S.bg.started) return;
  S.bg.started = true;
  performance.mark('kluva:background');
  BG.coarse = bgCoarseClock();
  const stored = store.get('bgFreeze', null);
  S.bg.frozen = typeof stored === 'boolean' ? stored : BG.reduced.matches;
  const r = bgStartRenderer(0);
  if (r) bgUse(r);
  const sw = document.getElementById('sw-bg');
  if (sw) sw.addEventListener('click', bgToggle);
  BG.reduced.addEventListener('change', () => {
    if (typeof store.get('bgFreeze', null) !== 'boolean') bgSetFrozen(BG.reduced.matches);
  });
  document.addEventListener('visibilitychange', () => {
    S.bg.hidden = document.hidden;
    if (S.bg.hidden) bgSleep();
    else bgWake();
  });
  window.addEventListener('resize', () => {
    bgResize();
    bgRedraw();
  });
  document.addEventListener('dragover', (e) => {
    S.bg.pull.x = e.clientX / Math.max(1, window.innerWidth);
    S.bg.pull.y = 1 - e.clientY / Math.max(1, window.innerHeight);
    if (!S.bg.pull.on) {
      S.bg.pull.on = true;
      bgWake();
    }
  }, { capture: true, passive: true });
  const release = () => { S.bg.pull.on = false; };
  document.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) release();
  }, { capture: true, passive: true });
  document.addEventListener('dragend', release, { capture: true, passive: true });
  document.addEventListener('drop', (e) => {
    release();
    bgRipple(e.clientX, e.clientY, 1);
  }, { capture: true, passive: true });
  listen('pad', (at) => bgRipple(at.x, at.y, 0.7));
  listen('lang', () => bgPaintStatus(true));
  bgSetFrozen(S.bg.frozen);
}
