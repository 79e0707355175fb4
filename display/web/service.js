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

  // fetch with a time limit: the request is aborted unless `read` has turned the response into its
  // result within limitMs, so a service that accepts and never answers cannot hold a caller.
  function fetchWithin(url, init, limitMs, read) {
    var opts = Object.assign({}, init);
    var ctrl = typeof AbortController === "function" ? new AbortController() : null;
    var timer = null;
    if (ctrl) {
      opts.signal = ctrl.signal;
      timer = setTimeout(function () {
        ctrl.abort();
      }, limitMs);
    }
    var p;
    try {
      p = fetch(url, opts).then(read);
    } catch (err) {
      p = Promise.reject(err);
    }
    return p.then(
      function (v) {
        if (timer != null) clearTimeout(timer);
        return v;
      },
      function (err) {
        if (timer != null) clearTimeout(timer);
        throw err;
      }
    );
  }

  window.OrvekService = { BASE: BASE, base: base, postQuietly: postQuietly, fetchWithin: fetchWithin };
})();
