/*
 * OrvekService: where the pages find the local service, and the one way they send it a report that
 * needs no answer. Every page loads it before its other scripts; loading it defines the global and
 * nothing else.
 */
(function () {
  "use strict";

  // The service's fixed base address, without a trailing slash.
  var BASE = "http://127.0.0.1:4700";

  // The given base address without trailing slashes, or BASE when none is given.
  function base(given) {
    var s = given == null || typeof given === "object" ? "" : String(given).trim();
    return s.replace(/\/+$/, "") || BASE;
  }

  // Posts body as JSON and forgets it: the answer is never read, and neither a failed request nor a
  // missing or throwing fetch reaches the caller. For reports whose loss changes nothing on screen.
  function postQuietly(url, body) {
    try {
      fetch(url, {
        method: "POST",
        credentials: "omit",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }).catch(function () {});
    } catch (_) {
      // report only
    }
  }

  window.OrvekService = { BASE: BASE, base: base, postQuietly: postQuietly };
})();
