// The status loop shared by the watched-folder, MIDI and catalog views: both
// server statuses are fetched together, every element that depends on them is
// repainted, and the next round starts 1.2 s after this one finished. The
// loop never ends; a failed round only shows its error.
'use strict';

/**
 * @typedef {object} WatchStatus  the answer of GET /watch/status
 * @property {boolean} running
 * @property {string} inbox
 * @property {number} processed
 * @property {string} last_item
 * @property {string} last_error
 * @property {string[]} recent        paths, newest first
 * @property {(number|null)[]} recent_bpms
 */

/**
 * @typedef {object} MidiStatus  the answer of GET /midi/status
 * @property {boolean} playing
 * @property {boolean} starting
 * @property {boolean} started
 * @property {string} error
 */

const POLL_GAP_MS = 1200;

/** Round-trip bookkeeping: answers are applied in the order they were asked. */
const POLL = {
  seq: 0,        // last round asked
  applied: 0,    // last round applied
  floor: 0,      // rounds asked at or before this one are stale (a watch run started since)
  error: '',     // text of the last failed round, while it is shown
  running: false,
};

/** Last path component of a path text, for display. @param {unknown} path */
function baseName(path) {
  const s = String(path || '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i >= 0 ? s.slice(i + 1) : s;
}

/**
 * One round: both statuses in parallel, then every dependent element.
 * Never throws; an error goes to the status line.
 * @returns {Promise<void>}
 */
async function refresh() {
  const seq = ++POLL.seq;
  try {
    const [w, m] = await Promise.all([api('/watch/status'), api('/midi/status')]);
    if (seq <= POLL.applied || seq <= POLL.floor) return;
    POLL.applied = seq;
    if (POLL.error) {
      // Recovered: take the failure text down if nothing replaced it meanwhile.
      const line = document.getElementById('status');
      if (line && line.textContent === POLL.error) message('', false);
      POLL.error = '';
    }
    applyStatuses(/** @type {WatchStatus} */ (w), /** @type {MidiStatus} */ (m));
  } catch (err) {
    if (seq <= POLL.applied) return;
    const line = document.getElementById('status');
    const down = isOffline(err);
    // Kluva is not running: said once, and not over the Studio's own word
    // about the file it keeps meanwhile.
    if (down && line && (line.textContent || '').startsWith(t('msg.notrunning'))) return;
    POLL.error = down ? t('msg.notrunning') : errText(err);
    message(POLL.error, true);
  }
}

/** Starts the endless loop (once). */
function startPolling() {
  if (POLL.running) return;
  POLL.running = true;
  (async () => {
    for (;;) {
      await refresh();
      await new Promise((done) => setTimeout(done, POLL_GAP_MS));
    }
  })();
}

/**
 * A watch run was just started: the server made a fresh status whose count
 * starts at 0, so answers asked before now describe the previous run.
 */
function pollNewRun() {
  POLL.floor = POLL.seq;
  S.watch.lastProcessed = 0;
}

/**
 * Applies both statuses to every view that shows them.
 * @param {WatchStatus} w
 * @param {MidiStatus} m
 */
function applyStatuses(w, m) {
  const before = S.watch.lastProcessed;
  S.watch.status = w;
  S.midi.status = m;
  S.watch.lastProcessed = w.processed;
  S.watchRecent = w.recent.length;

  // New items since the previous round (none before the first round).
  const fresh = before === null ? 0 : w.processed - before;
  if (fresh > 0 && w.last_item) {
    const name = baseName(w.last_item);
    message(t('msg.newwatch', { n: name }), false);
    toast('folder', t('toast.newwatch'), name, 'ok');
    snd('analysis');
    countWatch(fresh);
    markDay();
  }

  // The MIDI lines stand in several views; the views that started repaint
  // what else they show of the statuses.
  paintMidiState();
  emit('status', null);
  paintRail();
}
