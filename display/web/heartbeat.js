/*
 * OrvekHeartbeat: the display window's sign of life to the service. Every page that can stand in
 * the display window loads it after service.js; loading it posts POST /display/heartbeat with
 * {"processId":0} at once and every 30 s, so the service's watchdog never restarts the display
 * program while someone works in the settings or another page of the operator's menu. A page
 * that hangs or dies stops posting, and is restarted as before.
 */
(function () {
  "use strict";

  var EVERY_MS = 30000;
  var URL = window.OrvekService.BASE + "/display/heartbeat";
  var listeners = [];

  function tell(result) {
    for (var i = 0; i < listeners.length; i++) {
      try {
        listeners[i](result);
      } catch (_) {
        // one listener's fault does not stop the others or the heartbeat
      }
    }
  }

  function beat() {
    var request;
    try {
      request = fetch(URL, {
        method: "POST",
        credentials: "omit",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ processId: 0 }),
      });
    } catch (e) {
      request = Promise.reject(e);
    }
    request.then(
      function (res) {
        tell({ ok: res.ok, status: res.status });
      },
      function (err) {
        tell({ ok: false, error: err && err.message ? err.message : String(err) });
      }
    );
  }

  // fn({ok, status}) after each answer, fn({ok: false, error}) after each failed request.
  function onResult(fn) {
    if (typeof fn === "function") listeners.push(fn);
  }

  window.OrvekHeartbeat = { onResult: onResult, EVERY_MS: EVERY_MS };
  beat();
  setInterval(beat, EVERY_MS);
})();
