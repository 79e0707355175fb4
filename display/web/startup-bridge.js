/*
 * OrvekDisplayStartup: tells an Android web-view host, when there is one, that the page has shown
 * something, so it can drop its own loading view. Only the first call of a page life counts.
 */
(function () {
  "use strict";

  var sent = false;

  function ready() {
    if (sent) return;
    sent = true;
    try {
      var host = window.OrvekPlayerAndroid;
      if (host && typeof host.hideStartupLoading === "function") host.hideStartupLoading();
    } catch (_) {
      // the host's own failure is no concern of the page
    }
  }

  window.OrvekDisplayStartup = { ready: ready };
})();
