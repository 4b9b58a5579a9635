// The frame: requests (`api`, `post`, offline detection), browser storage
// (`store`), toasts and system notifications, the Studio's status line
// (`message`), navigation (`show`), the keyboard, the settings popover, the
// rail, and `icon`, the page's one set of line icons.
//
// Hooks for the views:
//   paintRail()  after S.watch.status, S.midi.status or S.studio.results change
//                (rail dots, catalog badge, popover status lines);
//   #st-gpu      the popover's rendering line, written by the background;
//   #sw-bg       the popover's background switch, wired by the background.
'use strict';

// ---------------------------------------------------------------------------
// Icons: 24-unit line drawings, one stroke style, coloured by currentColor.

/** Outline of a gear with eight teeth, computed once. */
const GEAR_PATH = (() => {
  const pts = [];
  for (let i = 0; i < 8; i++) {
    const a = (i / 8) * Math.PI * 2;
    for (const [da, r] of [[-0.2, 6.6], [-0.12, 9], [0.12, 9], [0.2, 6.6]]) {
      pts.push([12 + Math.cos(a + da) * r, 12 + Math.sin(a + da) * r]);
    }
  }
  return 'M' + pts.map(([x, y]) => x.toFixed(2) + ' ' + y.toFixed(2)).join('L') + 'Z';
})();

const FOLDER = 'M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z';
const KEYS = '<rect x="3" y="5" width="18" height="14" rx="1.5"/><path d="M7.5 13v6M12 13v6M16.5 13v6M6 5v8h3V5M10.5 5v8h3V5M15 5v8h3V5"/>';
const SPEAKER = 'M4 9.5h3.5L12 5.5v13l-4.5-4H4z';

/** @type {Object<string, string>} */
const ICONS = {
  studio: '<path d="M4 10v4M8 6.5v11M12 3.5v17M16 7.5v9M20 10v4"/>',
  watch: '<path d="' + FOLDER + '"/><path d="M12 10.5v5.5M9.5 13.5 12 16l2.5-2.5"/>',
  catalog: '<rect x="4" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.5"/>',
  midi: KEYS,
  keys: KEYS,
  chat: '<path d="M5 4.5h14a2 2 0 0 1 2 2v8.5a2 2 0 0 1-2 2h-7.5L7 20.5V17H5a2 2 0 0 1-2-2V6.5a2 2 0 0 1 2-2z"/><path d="M8 9.5h8M8 12.5h5"/>',
  gear: '<path d="' + GEAR_PATH + '"/><circle cx="12" cy="12" r="2.75"/>',
  brand: '<circle cx="12" cy="12" r="9"/><path d="M7 12h1.5l1.5-3.5 2.5 7 2-5 1 1.5H17"/>',
  pulse: '<path d="M3 12h4l2-5 4 10 2-5h6"/>',
  play: '<path d="M8 5.5v13l10.5-6.5z"/>',
  pause: '<path d="M9 5.5v13M15 5.5v13"/>',
  stop: '<rect x="6" y="6" width="12" height="12" rx="1.5"/>',
  warn: '<path d="M12 3.5 21.5 20h-19z"/><path d="M12 10v4.5M12 17.5v.01"/>',
  error: '<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5M12 16.5v.01"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5M12 7.5v.01"/>',
  cross: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  close: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  shield: '<path d="M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6z"/>',
  gb: '<path d="M13.5 10.5 20 4M18 2.5l3.5 3.5"/><path d="M11 9.5a4 4 0 0 0-5.6 1.2c-.7 1-1.7 1.4-2.4 2.1a3.5 3.5 0 0 0 0 5l1.2 1.2a3.5 3.5 0 0 0 5 0c.7-.7 1.1-1.7 2.1-2.4A4 4 0 0 0 12.5 11z"/><path d="M8 14.5l1.5 1.5"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.4 2.6 3.7 5.6 3.7 9s-1.3 6.4-3.7 9c-2.4-2.6-3.7-5.6-3.7-9S9.6 5.6 12 3z"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  headphones: '<path d="M4 15.5V12a8 8 0 0 1 16 0v3.5"/><rect x="3.5" y="14" width="4" height="6" rx="1.5"/><rect x="16.5" y="14" width="4" height="6" rx="1.5"/>',
  note: '<path d="M9 18V5.5l11-2.5v13"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="17.5" cy="16" r="2.5"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21"/>',
  folder: '<path d="' + FOLDER + '"/>',
  speaker: '<path d="' + SPEAKER + '"/><path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"/>',
  mute: '<path d="' + SPEAKER + '"/><path d="M16 9.5l5 5M21 9.5l-5 5"/>',
  idea: '<path d="M9.5 18h5M10.5 21h3"/><path d="M12 3a6 6 0 0 0-3.6 10.8c.7.5 1.1 1.3 1.1 2.2h5c0-.9.4-1.7 1.1-2.2A6 6 0 0 0 12 3z"/>',
  spark: '<path d="M12 3c.6 4.2 2.8 6.4 7 7-4.2.6-6.4 2.8-7 7-.6-4.2-2.8-6.4-7-7 4.2-.6 6.4-2.8 7-7z"/><path d="M19 16v4M17 18h4"/>',
  star: '<path d="M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z"/>',
  sliders: '<path d="M4 7h10M18 7h2M4 17h4M12 17h8"/><circle cx="16" cy="7" r="2"/><circle cx="10" cy="17" r="2"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>',
  bell: '<path d="M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>',
  target: '<circle cx="12" cy="12" r="8"/><circle cx="12" cy="12" r="3.5"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3"/>',
  scene: '<path d="M3 14.5c2.5 0 2.5-4 5-4s2.5 4 5 4 2.5-4 5-4c1.3 0 2 1 3 2"/><path d="M3 19c2.5 0 2.5-2 5-2s2.5 2 5 2 2.5-2 5-2c1.3 0 2 .5 3 1"/>',
  upload: '<path d="M12 15.5V4M7.5 8.5 12 4l4.5 4.5M5 19.5h14"/>',
  download: '<path d="M12 4v11.5M7.5 11 12 15.5l4.5-4.5M5 19.5h14"/>',
  send: '<path d="M4 11.5 20 4l-6.5 16-2.5-6.5z"/><path d="M11 13.5 20 4"/>',
  open: '<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10"/>',
  eye: '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>',
  refresh: '<path d="M20 12a8 8 0 1 1-2.3-5.6M20 4v4.5h-4.5"/>',
  trash: '<path d="M4.5 7h15M10 4h4M6.5 7l1 13h9l1-13M10 11v5.5M14 11v5.5"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  minus: '<path d="M5 12h14"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  down: '<path d="M6 9l6 6 6-6"/>',
  arrow: '<path d="M4.5 12h15M13.5 6l6 6-6 6"/>',
  copy: '<rect x="8.5" y="8.5" width="11" height="11" rx="2"/><path d="M15.5 8.5V6a1.5 1.5 0 0 0-1.5-1.5H6A1.5 1.5 0 0 0 4.5 6v8A1.5 1.5 0 0 0 6 15.5h2.5"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  drum: '<ellipse cx="12" cy="8" rx="8" ry="3"/><path d="M4 8v8c0 1.7 3.6 3 8 3s8-1.3 8-3V8M9 4.5 5.5 2M15 4.5l3.5-2.5"/>',
  wave: '<path d="M3 12c1.5 0 1.5-6 3-6s1.5 12 3 12 1.5-9 3-9 1.5 6 3 6 1.5-3 3-3h3"/>',
  bolt: '<path d="M13 3 5 13.5h6L10 21l8-10.5h-6z"/>',
  moon: '<path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z"/>',
  lock: '<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 8 0v3"/>',
  key: '<circle cx="8" cy="14" r="4"/><path d="M11 11l9-9M16.5 5.5l2.5 2.5M14 8l2 2"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>',
  robot: '<rect x="4.5" y="8" width="15" height="11" rx="3"/><path d="M12 4.5V8M9 13v.01M15 13v.01M9.5 16h5"/>',
};

/**
 * Inline SVG markup of one of the page's icons (decorative: hidden from
 * assistive technology; the control around it carries the label).
 * @param {string} name
 * @returns {string}
 */
function icon(name) {
  const body = ICONS[name];
  if (body === undefined) {
    console.error('icon: unknown name ' + name);
    return '';
  }
  return '<svg class="i" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">' + body + '</svg>';
}

// ---------------------------------------------------------------------------
// Requests.

/**
 * Sends a request and returns its JSON answer; a non-JSON or non-2xx answer
 * is an error carrying the server's text.
 * @param {string} url
 * @param {RequestInit} [options]
 * @returns {Promise<any>}
 */
async function api(url, options) {
  const res = await fetch(url, options);
  const text = await res.text();
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new Error(text || res.statusText || 'HTTP ' + res.status);
  }
  if (!res.ok) {
    const said = value && typeof value === 'object' && typeof value.error === 'string' ? value.error : '';
    const err = new Error(said || res.statusText || 'HTTP ' + res.status);
    // The failures the page tells in its own language come with their name.
    const code = res.headers.get('X-Kluva-Error') || (res.status === 503 ? 'busy' : '');
    if (code) Object.assign(err, { code });
    throw err;
  }
  return value;
}

/**
 * POSTs to the server with the header every state-changing request needs.
 * @param {string} url
 * @param {BodyInit|null} [body]
 * @param {Object<string,string>} [headers]
 * @returns {Promise<any>}
 */
function post(url, body, headers) {
  return api(url, { method: 'POST', headers: Object.assign({ 'X-Kluva': '1' }, headers || {}), body: body == null ? '' : body });
}

const OFFLINE = /^(failed to fetch|load failed|networkerror\b|fetch failed)/i;

/**
 * Whether an error means the server could not be reached at all.
 * @param {any} err
 */
function isOffline(err) {
  const text = err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err);
  return OFFLINE.test(text);
}

/**
 * The text to show for an error; network failures read "Connexion impossible.".
 * @param {any} err
 * @returns {string}
 */
function errText(err) {
  if (isOffline(err)) return t('msg.offline');
  const code = err && typeof err === 'object' && 'code' in err ? String(err.code) : '';
  const own = ERROR_TEXTS[code];
  if (own) return own();
  if (err && typeof err === 'object' && 'message' in err) return String(err.message);
  return String(err);
}

/** The server's failures that the page says in its own words, by their name (header X-Kluva-Error). */
const ERROR_TEXTS = /** @type {Record<string, () => string>} */ ({
  unreadable: () => t('err.unreadable'),
  channels: () => t('err.channels'),
  'too-large': () => t('msg.toobig.watch'),
  'too-long': () => t('err.too-long'),
  expired: () => t('cat.expired'),
  busy: () => t('err.busy'),
  'bad-name': () => t('err.bad-name'),
});

// ---------------------------------------------------------------------------
// Browser storage: "kluva." + name, JSON values. A storage that refuses
// access reads as empty and drops writes.

const store = {
  /**
   * @param {string} name
   * @param {any} [fallback]
   * @returns {any}
   */
  get(name, fallback) {
    try {
      const raw = localStorage.getItem('kluva.' + name);
      if (raw === null) return fallback;
      return JSON.parse(raw);
    } catch (e) {
      return fallback;
    }
  },
  /**
   * @param {string} name
   * @param {any} value
   */
  set(name, value) {
    try {
      localStorage.setItem('kluva.' + name, JSON.stringify(value));
    } catch (e) { /* refused or full: the page goes on without it */ }
  },
};

// ---------------------------------------------------------------------------
// Toasts, notifications and the status line.

const TOAST_MAX = 3;
const TOAST_LIFE = 2800;
const TOAST_FADE = 260;

/**
 * Shows a toast in the bottom stack (at most three; the oldest goes first),
 * and, when the page is hidden and notifications are on, a silent system
 * notification.
 * @param {string} iconName
 * @param {string} title
 * @param {string} [body]
 * @param {'info'|'ok'|'error'|'warn'} [kind]
 */
function toast(iconName, title, body, kind) {
  const stack = document.getElementById('toasts');
  if (!stack) return;
  const el = document.createElement('div');
  el.className = 'toast toast-' + (kind || 'info');
  const glyph = document.createElement('span');
  glyph.className = 'toast-ico';
  glyph.innerHTML = icon(iconName) || icon('info');
  const text = document.createElement('div');
  text.className = 'toast-text';
  const strong = document.createElement('strong');
  strong.textContent = title;
  text.appendChild(strong);
  if (body) {
    const p = document.createElement('span');
    p.className = 'toast-body';
    p.textContent = body;
    text.appendChild(p);
  }
  el.append(glyph, text);
  stack.appendChild(el);
  const live = stack.querySelectorAll('.toast:not(.gone)');
  for (let i = 0; i < live.length - TOAST_MAX; i++) {
    live[i].classList.add('gone');
    live[i].remove();
  }
  setTimeout(() => {
    el.classList.add('out');
    setTimeout(() => { el.classList.add('gone'); el.remove(); }, TOAST_FADE);
  }, TOAST_LIFE);
  if (S.prefs.notif && document.hidden && 'Notification' in window) {
    try {
      new Notification('Kluva · ' + title, { body: body || '', silent: true });
    } catch (e) { /* some browsers only notify from a service worker */ }
  }
}

/**
 * Writes the Studio's status line.
 * @param {string} text
 * @param {boolean} [error]
 */
function message(text, error) {
  const el = document.getElementById('status');
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('err', !!error);
}

// ---------------------------------------------------------------------------
// Navigation.

/**
 * Opens a view (an unknown name opens the Studio), starting it the first
 * time it is shown.
 * @param {string} name
 */
function show(name) {
  const view = viewNamed(name) || viewNamed('studio');
  if (!view) return;
  closePop(false);
  for (const v of VIEWS) {
    const section = document.getElementById('v-' + v.name);
    if (section) section.hidden = v !== view;
    const button = document.getElementById('nav-' + v.name);
    if (button) {
      if (v === view) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    }
  }
  // Another view starts at its top, not where the previous one was scrolled to.
  if (S.view !== view.name) window.scrollTo(0, 0);
  S.view = view.name;
  document.title = 'Kluva · ' + t(view.title);
  try {
    history.replaceState(null, '', '#' + view.name);
  } catch (e) { /* a sandboxed page keeps its address */ }
  // A view that fails to paint must not take the frame down with it.
  const first = !STARTED.has(view.name);
  startView(view);
  if (first) return;
  try {
    view.show();
  } catch (e) {
    console.error(e);
  }
}

/** The view opened by a digit key (1 for the first in the rail). @param {number} digit */
function showDigit(digit) {
  const view = VIEWS.find((v) => v.rail.digit === digit);
  if (!view) return;
  snd('nav');
  show(view.name);
}

// ---------------------------------------------------------------------------
// Keyboard.

const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'password', 'number', 'tel', 'date', 'time', '']);

/**
 * Whether keys pressed now are typed into a field. A list box takes plain
 * letters and digits (to pick an entry) but is no field for typing, so a
 * view shortcut with a modifier still works there.
 * @param {EventTarget|null} target
 * @param {boolean} [modified]  Alt, Ctrl or Cmd is held
 */
function isTyping(target, modified) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLSelectElement) return !modified;
  return target instanceof HTMLInputElement && TEXT_INPUTS.has(target.type);
}

/**
 * The view digit (1 to 5) of a key event, by physical key or by character.
 * @param {KeyboardEvent} e
 * @param {boolean} byCode also accept the physical top-row key
 * @returns {number}
 */
function viewDigit(e, byCode) {
  const m = byCode ? /^Digit([1-5])$/.exec(e.code) : null;
  if (m) return Number(m[1]);
  return /^[1-5]$/.test(e.key) ? Number(e.key) : 0;
}

/** @param {KeyboardEvent} e */
function onKey(e) {
  if (popIsOpen()) {
    popKey(e);
    return;
  }
  if ((e.altKey || e.ctrlKey || e.metaKey) && !e.shiftKey) {
    const digit = viewDigit(e, true);
    if (!digit || isTyping(e.target, true)) return;
    e.preventDefault();
    if (e.repeat) return;
    showDigit(digit);
    return;
  }
  if (e.altKey || e.ctrlKey || e.metaKey || isTyping(e.target)) return;
  // The MIDI view's pad and octave keys take the keyboard there.
  if (S.view === 'midi') return;
  const digit = viewDigit(e, !e.shiftKey);
  if (digit) {
    e.preventDefault();
    if (e.repeat) return;
    showDigit(digit);
    return;
  }
  if ((e.key === ' ' || e.code === 'Space') && !e.shiftKey && S.view === 'studio') {
    const play = /** @type {HTMLButtonElement|null} */ (document.getElementById('play'));
    const focus = document.activeElement;
    if (!play || play.disabled) return;
    if (focus && focus.closest('button,a,summary,[role=button],[role=switch]')) return;
    e.preventDefault();
    if (e.repeat) return;
    // The Studio's own button: the Studio decides what playing means.
    play.click();
  }
}

// ---------------------------------------------------------------------------
// Settings popover.

function popIsOpen() {
  const pop = document.getElementById('pop');
  return !!pop && !pop.hidden;
}

function openPop() {
  const pop = document.getElementById('pop');
  const gear = document.getElementById('settings');
  if (!pop || !gear) return;
  paintPop();
  pop.hidden = false;
  gear.setAttribute('aria-expanded', 'true');
  const first = popFocusables()[0];
  if (first) first.focus();
}

/** @param {boolean} [returnFocus] */
function closePop(returnFocus) {
  const pop = document.getElementById('pop');
  const gear = document.getElementById('settings');
  if (!pop || pop.hidden) return;
  pop.hidden = true;
  if (gear) {
    gear.setAttribute('aria-expanded', 'false');
    if (returnFocus) gear.focus();
  }
}

/** @returns {HTMLElement[]} */
function popFocusables() {
  const pop = document.getElementById('pop');
  if (!pop) return [];
  return /** @type {HTMLElement[]} */ (Array.from(pop.querySelectorAll('button:not([disabled]),a[href],input:not([disabled]),[tabindex]:not([tabindex="-1"])')))
    .filter((el) => el.offsetParent !== null);
}

/** Escape closes, Tab cycles inside; other shortcuts are off while open. @param {KeyboardEvent} e */
function popKey(e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    closePop(true);
    return;
  }
  if (e.key !== 'Tab') return;
  const items = popFocusables();
  if (!items.length) return;
  e.preventDefault();
  const at = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  const next = at < 0 ? 0 : (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
  items[next].focus();
}

/** Reflects a switch's state. @param {string} id @param {boolean} on */
function paintSwitch(id, on) {
  const el = document.getElementById(id);
  if (el) el.setAttribute('aria-checked', on ? 'true' : 'false');
}

/** Paints everything the popover shows. */
function paintPop() {
  paintSwitch('sw-sound', S.prefs.uiSound);
  paintSwitch('sw-notif', S.prefs.notif);
  paintSwitch('sw-analysis', store.get('analysis', 'precise') === 'precise');
  document.querySelectorAll('#pop-langs [data-lang]').forEach((b) => {
    const code = b.getAttribute('data-lang') || '';
    b.setAttribute('aria-pressed', code === S.lang ? 'true' : 'false');
    b.classList.toggle('suggested', code === S.suggested && code !== S.lang);
  });
  const hint = document.getElementById('pop-suggest');
  if (hint) hint.hidden = !S.suggested || S.suggested === S.lang;
  paintStatus();
}

/** The popover's status lines and the count of this session. */
function paintStatus() {
  const watch = S.watch && S.watch.status;
  const midi = S.midi && S.midi.status;
  const w = document.getElementById('st-watch');
  if (w) {
    w.textContent = watch && watch.running ? t('watch.on') : t('watch.off');
    w.classList.toggle('on', !!(watch && watch.running));
  }
  const m = document.getElementById('st-midi');
  if (m) {
    let text = t('midi.state.ready');
    if (midi && midi.error) text = midi.error;
    else if (midi && midi.starting) text = t('pop.st.starting');
    else if (midi && midi.playing) text = t('midi.state.play');
    m.textContent = text;
    m.classList.toggle('on', !!(midi && midi.playing));
    m.classList.toggle('err', !!(midi && midi.error));
  }
  const session = document.getElementById('pop-session');
  if (session) {
    const n = S.results;
    session.hidden = n === 0;
    session.textContent = n === 0 ? '' : n.toLocaleString(S.lang) + ' ' +
      (n === 1 ? t('unit.prepared.one') : t('unit.prepared.many')) + ' · ' + t('side.session');
  }
}

/** Rail: dots, catalog badge, tooltips, language code; then the popover. */
function paintRail() {
  const watch = S.watch && S.watch.status;
  const midi = S.midi && S.midi.status;
  const results = S.studio && Array.isArray(S.studio.results) ? S.studio.results.length : 0;
  const recent = watch && Array.isArray(watch.recent) ? watch.recent.length : 0;
  S.results = results;
  S.watchRecent = recent;
  const dotWatch = document.getElementById('dot-watch');
  if (dotWatch) dotWatch.hidden = !(watch && watch.running);
  const dotMidi = document.getElementById('dot-midi');
  if (dotMidi) dotMidi.hidden = !(midi && midi.playing);
  const badge = document.getElementById('badge-catalog');
  if (badge) {
    const n = results + recent;
    badge.hidden = n === 0;
    badge.textContent = n > 99 ? '99+' : String(n);
  }
  for (const v of VIEWS) {
    const b = document.getElementById('nav-' + v.name);
    if (!b) continue;
    const name = t(v.title);
    const extra = v.name === 'watch' && watch && watch.running ? ' · ' + t('watch.on')
      : v.name === 'midi' && midi && midi.playing ? ' · ' + t('midi.state.play')
      : v.name === 'catalog' && results + recent > 0 ? ' · ' + (results + recent).toLocaleString(S.lang) : '';
    b.setAttribute('aria-label', name + extra);
    b.setAttribute('data-tip', name + ' · ' + v.rail.digit);
  }
  const gear = document.getElementById('settings');
  if (gear) {
    const label = t('pop.settings');
    // The visible language code is part of the name (label in name).
    gear.setAttribute('aria-label', label + ' · ' + S.lang.toUpperCase());
    gear.setAttribute('data-tip', label);
  }
  const code = document.getElementById('lang-code');
  if (code) code.textContent = S.lang.toUpperCase();
  paintPop();
}

/** Repaints every text of the frame after a language change. */
function relangFrame() {
  paintRail();
  paintFlow();
  const view = viewNamed(S.view);
  if (view) document.title = 'Kluva · ' + t(view.title);
}

/**
 * The rail's view buttons, one per registered view, in digit order; a view
 * may ask for a dot or a badge ("dot-NAME", "badge-NAME") that the frame
 * paints from the status.
 */
function buildRail() {
  const list = document.getElementById('rail-views');
  if (!list) return;
  for (const v of VIEWS) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'rail-btn';
    b.id = 'nav-' + v.name;
    b.setAttribute('aria-keyshortcuts', 'Alt+' + v.rail.digit);
    const ico = document.createElement('span');
    ico.className = 'rail-ico';
    ico.innerHTML = icon(v.rail.icon);
    const label = document.createElement('span');
    label.className = 'rail-lbl';
    label.setAttribute('data-i18n', v.rail.label);
    label.textContent = t(v.rail.label);
    b.append(ico, label);
    if (v.rail.mark) {
      const mark = document.createElement('span');
      mark.className = v.rail.mark;
      mark.id = v.rail.mark + '-' + v.name;
      mark.hidden = true;
      if (v.rail.mark === 'badge') mark.setAttribute('aria-hidden', 'true');
      b.appendChild(mark);
    }
    b.addEventListener('click', () => show(v.name));
    li.appendChild(b);
    list.appendChild(li);
  }
}

/** Runs a task once the page has been painted. @param {() => void} task */
function afterFirstPaint(task) {
  requestAnimationFrame(() => { setTimeout(task, 0); });
}

/** Runs a task when the browser has a free moment (at most a second later). @param {() => void} task */
function whenIdle(task) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => task(), { timeout: 1000 });
  else setTimeout(task, 50);
}

/**
 * Files dropped anywhere on the page go to the Studio (shown first if
 * another view is open); the browser never opens them itself.
 */
function initDrop() {
  let depth = 0;
  const deck = () => document.getElementById('deck');
  /** @param {DragEvent} ev */
  const carriesFiles = (ev) => !!ev.dataTransfer && Array.from(ev.dataTransfer.types || []).includes('Files');
  window.addEventListener('dragenter', (ev) => {
    ev.preventDefault();
    if (!carriesFiles(ev)) return;
    depth++;
    if (S.view === 'studio') deck()?.classList.add('drag');
  });
  window.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) deck()?.classList.remove('drag');
  });
  window.addEventListener('drop', (ev) => {
    ev.preventDefault();
    depth = 0;
    deck()?.classList.remove('drag');
    // Only the first handler of a drop acts on it.
    const marked = /** @type {DragEvent & {kluvaTaken?: boolean}} */ (ev);
    if (marked.kluvaTaken) return;
    marked.kluvaTaken = true;
    const files = ev.dataTransfer && ev.dataTransfer.files;
    if (!files || !files.length) return;
    if (S.view !== 'studio') show('studio');
    void select(files);
  });
}

// ---------------------------------------------------------------------------
// Switches.

/** System notifications: off always works; on asks the browser first. */
async function toggleNotif() {
  if (S.prefs.notif) {
    S.prefs.notif = false;
    store.set('notif', false);
    paintPop();
    toast('bell', t('toast.notif.off'), t('toast.notif.inapp'));
    return;
  }
  if (!('Notification' in window)) {
    toast('bell', t('toast.notif.na'), t('toast.notif.inapp'), 'warn');
    return;
  }
  let permission = Notification.permission;
  if (permission !== 'granted') {
    try {
      permission = await Notification.requestPermission();
    } catch (e) {
      permission = 'denied';
    }
  }
  if (permission === 'granted') {
    S.prefs.notif = true;
    store.set('notif', true);
    paintPop();
    toast('bell', t('toast.notif.on'), t('toast.notif.on.b'), 'ok');
  } else {
    toast('bell', t('toast.notif.denied'), t('toast.notif.inapp'), 'warn');
  }
}

/** Precise analysis is the server's default; turning it off sends "X-Analysis: standard" with the Studio's requests. */
function toggleAnalysis() {
  const precise = store.get('analysis', 'precise') !== 'precise';
  store.set('analysis', precise ? 'precise' : 'standard');
  paintPop();
  toast('target', precise ? t('pop.analysis.on') : t('pop.analysis.off'),
    precise ? t('pop.analysis.d') : '');
}

// ---------------------------------------------------------------------------
// Wiring, done once at start-up.

function initFrame() {
  document.querySelectorAll('[data-icon]').forEach((el) => {
    el.innerHTML = icon(el.getAttribute('data-icon') || '');
  });
  const gear = document.getElementById('settings');
  if (gear) gear.addEventListener('click', () => (popIsOpen() ? closePop(true) : openPop()));
  document.addEventListener('pointerdown', (e) => {
    if (!popIsOpen()) return;
    const target = /** @type {Element|null} */ (e.target instanceof Element ? e.target : null);
    if (target && target.closest('#pop,#settings,#toasts')) return;
    closePop(false);
  });
  document.addEventListener('keydown', onKey);
  initDrop();
  const on = (/** @type {string} */ id, /** @type {() => void} */ fn) => {
    const el = document.getElementById(id);
    if (el) el.addEventListener('click', fn);
  };
  on('sw-sound', toggleSound);
  on('sw-notif', () => { toggleNotif(); });
  on('sw-analysis', toggleAnalysis);
  document.querySelectorAll('#pop-langs [data-lang]').forEach((b) => {
    const code = b.getAttribute('data-lang') || 'fr';
    b.addEventListener('click', () => { setLang(code).then(paintPop); });
    b.addEventListener('pointerenter', () => prefetchLang(code));
  });
  // Every click on a button, or a link drawn as one, answers with a small
  // sound (the rail's own).
  document.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    const control = target && target.closest('button,a.btn,a.st-btn,[role=button]');
    if (!control || control.hasAttribute('disabled') || control.getAttribute('aria-disabled') === 'true') return;
    if (control.id === 'play' || control.id === 'sw-sound' || control.closest('.pad,[data-pad]')) return;
    snd(control.closest('#rail') ? 'nav' : 'click');
  });
  S.prefs.notif = store.get('notif', false) === true && 'Notification' in window && Notification.permission === 'granted';
}
