// Start-up, in a fixed order: the rail and the texts, stored choices and
// switches, the view named by the address (started now, the others when
// first shown), the status loop, then the stored language. The background
// waits for the first frame and an idle moment. The last script of the page:
// every other script has registered its view.
'use strict';

(function boot() {
  performance.mark('kluva:boot');
  // 1. The rail from the registry, and the French texts of the markup.
  buildRail();
  applyTexts();
  // 2–3. Stored choices, switches, the rail, progress and the session timer.
  initProgress();
  initFrame();
  paintRail();
  // 5. The view named by the address (the Studio when none), and the status loop.
  const showing = performance.now();
  show(location.hash.slice(1));
  performance.measure('kluva:show', { start: showing });
  startPolling();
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
  // 4. The demo groove is made once the page has been painted, whichever
  // view is shown: the assistant can play it too. The light behind the page
  // is decoration: it starts after that, when the browser has a free moment.
  afterFirstPaint(() => {
    loadDemo();
    whenIdle(startBackground);
  });
})();
