// Shared state of the page: `S`, the one object every script reads and writes,
// and `VIEWS`, the registry of each view's hooks. The frame's own members are
// declared here; each view declares and assigns its own member (S.studio,
// S.watch, S.midi, S.cat, S.chat, S.bg) in its own file.
'use strict';

/** @typedef {'studio'|'watch'|'catalog'|'midi'|'chat'} ViewName */

/**
 * @typedef {object} ViewHooks
 * @property {() => void} [init]    once, in start-up step 3
 * @property {() => void} [show]    each time the view is opened
 * @property {() => void} [relang]  after every language change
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
 * @property {Object<string, {min: number, conv: number, watch: number}>} daily
 */

/**
 * @typedef {object} FrameState
 * @property {string} lang                 current language code
 * @property {Object<string, string>|null} doc  loaded server document (null for French)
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
 * @property {any} [studio]
 * @property {any} [watch]
 * @property {any} [midi]
 * @property {any} [cat]
 * @property {any} [chat]
 * @property {any} [bg]
 */

/** @type {FrameState} */
const S = {
  lang: 'fr',
  doc: null,
  view: 'studio',
  prefs: { uiSound: true, notif: false },
  progress: { lastDay: '', streak: 0, best: 0, freezes: 1, conv: 0, midi: 0, watch: 0, daily: {} },
  flow: { started: 0, active: 0, last: 0, acted: 0, timer: 0 },
  bloomAt: -1e9,
  suggested: '',
  results: 0,
  watchRecent: 0,
  bootDone: false,
};

/** Views in rail order; the position + 1 is the keyboard digit. */
/** @type {ViewName[]} */
const VIEW_ORDER = ['studio', 'watch', 'catalog', 'midi', 'chat'];

/** @type {Object<string, ViewHooks>} */
const VIEWS = {};
