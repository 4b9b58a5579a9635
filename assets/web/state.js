// Shared state of the page: `S`, the one object every script reads and writes,
// the registry of views (`registerView`) and the page's small events (`emit`,
// `listen`). The frame's own members are declared here; each view declares
// its member's type here and assigns it in its own file (S.studio, S.watch,
// S.midi, S.cat, S.chat); the background keeps S.bg.
'use strict';

/** A view's name, as in the address fragment ("#midi") and the ids "v-…" and "nav-…". @typedef {string} ViewName */

/**
 * One view of the page, registered by its own script.
 * @typedef {object} View
 * @property {ViewName} name
 * @property {string} title    text key of its name (document title, rail tooltip)
 * @property {{digit: number, icon: string, label: string, mark?: 'dot'|'badge'}} rail
 *   its place in the rail and keyboard digit, its icon, the text key of its
 *   short label, and the mark the rail shows for it ("dot-NAME", "badge-NAME")
 * @property {() => void} init     once, the first time the view is shown
 * @property {() => void} show     each time the view is shown
 * @property {() => void} relang   after a language change, once the view has started
 */

/**
 * @typedef {object} Prefs
 * @property {boolean} uiSound  interface sounds on
 * @property {boolean} notif    system notifications on (and permitted)
 */

/**
 * @typedef {object} Progress
 * @property {string} lastDay   "YYYY-MM-DD" in local time, "" before any activity
 * @property {number} streak
 * @property {number} best
 * @property {number} freezes
 * @property {number} conv
 * @property {number} midi
 * @property {number} watch
 * @property {Record<string, {min: number, conv: number, watch: number}>} daily
 */

/**
 * @typedef {object} FrameState
 * @property {string} lang                 current language code
 * @property {ViewName} view               the view shown
 * @property {Prefs} prefs
 * @property {Progress} progress
 * @property {{started: number, active: number, last: number, acted: number, timer: number}} flow
 *   session timer: start time (0 before the first sound), active ms, last tick, last user action
 * @property {number} bloomAt              performance.now() of the last "bloom"
 * @property {string} suggested            browser language offered as a suggestion, or ""
 * @property {number} results              results of this page (catalog badge)
 * @property {number} watchRecent          watched folder's recent items (catalog badge)
 * @property {boolean} bootDone            start-up has finished
 * @property {StudioState} studio
 * @property {WatchState} watch
 * @property {MidiState} midi
 * @property {CatState} cat
 * @property {LibraryState} library
 * @property {ChatState} chat
 * @property {BgState} bg
 */

/** @type {FrameState} */
const S = /** @type {FrameState} */ ({
  lang: 'fr',
  view: 'studio',
  prefs: { uiSound: true, notif: false },
  progress: { lastDay: '', streak: 0, best: 0, freezes: 1, conv: 0, midi: 0, watch: 0, daily: {} },
  flow: { started: 0, active: 0, last: 0, acted: 0, timer: 0 },
  bloomAt: -1e9,
  suggested: '',
  results: 0,
  watchRecent: 0,
  bootDone: false,
});

/** The views, in rail order. @type {View[]} */
const VIEWS = [];
/** Views whose `init` has run. @type {Set<ViewName>} */
const STARTED = new Set();

/** @param {View} view */
function registerView(view) {
  VIEWS.push(view);
  VIEWS.sort((a, b) => a.rail.digit - b.rail.digit);
}

/** @param {string} name @returns {View|undefined} */
function viewNamed(name) {
  return VIEWS.find((v) => v.name === name);
}

/**
 * Starts a view if it has not started yet; returns whether it is started.
 * @param {View} view
 */
function startView(view) {
  if (STARTED.has(view.name)) return true;
  STARTED.add(view.name);
  const begun = performance.now();
  try {
    view.init();
  } catch (e) {
    console.error(e);
  }
  // Each view's share of its first showing, for the page benchmark.
  performance.measure('kluva:init ' + view.name, { start: begun });
  return true;
}

/** Repaints the texts of every started view after a language change. */
function relangViews() {
  relangFrame();
  for (const view of VIEWS) {
    if (!STARTED.has(view.name)) continue;
    try {
      view.relang();
    } catch (e) {
      console.error(e);
    }
  }
  emit('lang', S.lang);
}

/**
 * The page's events, by name, with what they carry:
 * - results:  the Studio's list of results changed
 * - status:   the status loop applied a new watch and MIDI status
 * - pad:      a MIDI pad was hit at this point of the window
 * - lang:     the page's language changed (every started view has repainted)
 * - library:  a new listing of the output folder arrived (S.library)
 * @typedef {{results: null, status: null, pad: {x: number, y: number}, lang: string, library: null}} PageEvents
 */

/**
 * @template {keyof PageEvents} K
 * @param {K} name
 * @param {PageEvents[K]} detail
 */
function emit(name, detail) {
  document.dispatchEvent(new CustomEvent('kluva:' + name, { detail }));
}

/**
 * @template {keyof PageEvents} K
 * @param {K} name
 * @param {(detail: PageEvents[K]) => void} fn
 */
function listen(name, fn) {
  document.addEventListener('kluva:' + name, (e) => fn(/** @type {CustomEvent<PageEvents[K]>} */ (e).detail));
}
