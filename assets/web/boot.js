// Start-up, in a fixed order: texts, stored choices and switches, every
// view's `init`, the view named by the address, then the stored language.
// The last script of the page: every other script has defined its hooks.
'use strict';

(function boot() {
  performance.mark('kluva:boot');
  // 1. The French texts of the markup, and pictographs kept out of the page.
  applyTexts();
  watchPictographs();
  // 2–3. Stored choices, switches, the rail, progress and the session timer;
  // each view restores its own choices and paints itself in its init.
  initProgress();
  initFrame();
  for (const name of Object.keys(VIEWS)) {
    const hooks = VIEWS[name];
    if (!hooks.init) continue;
    const started = performance.now();
    try {
      hooks.init();
    } catch (e) {
      console.error(e);
    }
    // Each view's share of the start-up, for the page benchmark.
    performance.measure('kluva:init ' + name, { start: started });
  }
  paintRail();
  const showing = performance.now();
  // 5. The view named by the address (the Studio when none).
  show(location.hash.slice(1));
  performance.measure('kluva:show', { start: showing });
  S.bootDone = true;
  performance.mark('kluva:usable');
  // 6. A stored language is applied silently; a browser language other than
  // French is only suggested.
  const stored = store.get('lang', null);
  if (typeof stored === 'string' && stored !== 'fr' && LANGS.includes(stored)) {
    setLang(stored, true).then(paintPop);
  } else if (!stored) {
    const browser = (navigator.language || '').slice(0, 2).toLowerCase();
    if (browser !== 'fr' && LANGS.includes(browser)) {
      S.suggested = browser;
      paintPop();
    }
  }
})();
