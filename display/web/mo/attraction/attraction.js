/*
 * The attraction module: an "attraction" item runs an installed attraction package for its slot.
 *
 * The package's scripts come from the cloud or from a file an operator picked, so they never run
 * in the display page: they run in a frame sandboxed to scripts only (an opaque origin: no access
 * to this page, its storage or the native commands, and no readable answers from the local
 * service). The frame's page, host.html, loads them and talks to this module by messages; this
 * module forwards only the two things a game may report, log lines and attempt results, to the
 * service. When the slot is over the frame is removed with everything the game started.
 *
 * Slot length: the item's durationSec, else the manifest's timing.slotDurationSec, else 60 s.
 */
(function () {
  "use strict";

  var HOST_PAGE = "mo/attraction/host.html";
  var PREFIX = "orvek-attraction:";
  var SLOT_DEFAULT_SEC = 60;
  var FAIL_HOLD_MS = 2000;
  // Time the game gets to react to the end of its slot before the frame goes.
  var STOP_GRACE_MS = 250;
  var MAX_LOG_LINES = 200;
  var MAX_ATTEMPTS = 50;
  var MAX_TEXT = 2000;
  var MAX_ATTEMPT_BYTES = 65536;
  var LEVELS = { debug: "INFO", info: "INFO", warn: "WARNING", warning: "WARNING", error: "ERROR" };

  var run = null;
  var serial = 0;

  function text(v) {
    if (v == null || typeof v === "object") return "";
    return String(v).trim();
  }

  function log(level, message) {
    var l = window.OrvekDisplayLog;
    if (!l) return;
    if (level === "ERROR") l.error("attraction", message);
    else if (level === "WARNING") l.warn("attraction", message);
    else l.info("attraction", message);
  }

  function errText(e) {
    return e && e.message ? e.message : String(e);
  }

  function basename(path) {
    var s = text(path);
    var cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    return cut < 0 ? s : s.slice(cut + 1);
  }

  function attractionIdOf(item) {
    var cfg = item && item.config && typeof item.config === "object" ? item.config : {};
    return text(cfg.attractionId) || text(cfg.attraction_id) || basename(item && item.localPath);
  }

  function segments(path) {
    return text(path)
      .replace(/\\/g, "/")
      .split("/")
      .filter(function (s) {
        return s !== "";
      })
      .map(encodeURIComponent)
      .join("/");
  }

  function base(r) {
    return r.service + "/attraction/" + encodeURIComponent(r.attractionId);
  }

  // A package script as the service serves it: by its path below script/.
  function scriptUrl(r, path) {
    var p = text(path).replace(/\\/g, "/").replace(/^script\//, "");
    return p ? base(r) + "/script/" + segments(p) : "";
  }

  function post(r, route, body) {
    window.OrvekService.postQuietly(r.service + route, body);
  }

  function after(r, ms, fn) {
    var id = setTimeout(function () {
      r.timers.delete(id);
      if (run === r) fn();
    }, Math.max(0, ms));
    r.timers.add(id);
    return id;
  }

  function slotOf(item, manifest) {
    var own = Number(item && item.durationSec);
    if (isFinite(own) && own > 0) return own;
    var timing = manifest && manifest.timing;
    var fromManifest = Number(timing && timing.slotDurationSec);
    return isFinite(fromManifest) && fromManifest > 0 ? fromManifest : SLOT_DEFAULT_SEC;
  }

  function start(item, ctx) {
    ctx = ctx || {};
    var attractionId = attractionIdOf(item);
    if (!attractionId) throw new Error("attractionId missing");
    if (run) end(run);
    var media = window.OrvekDisplayMedia;
    if (media && typeof media.blankStage === "function") media.blankStage();

    var stage = document.createElement("div");
    stage.className = "attraction-stage";
    document.body.appendChild(stage);
    var r = (run = {
      id: ++serial,
      item: item,
      ctx: ctx,
      service: window.OrvekService.base(ctx.serviceUrl),
      attractionId: attractionId,
      stage: stage,
      frame: null,
      manifest: null,
      startedAt: Date.now(),
      slotTimer: null,
      timers: new Set(),
      logLines: 0,
      attempts: 0,
      ending: false,
    });
    r.slotTimer = after(r, slotOf(item, null) * 1000, function () {
      finish(r, "slot");
    });

    var request;
    try {
      request = fetch(base(r) + "/manifest", { credentials: "omit", cache: "no-store" });
    } catch (e) {
      request = Promise.reject(e);
    }
    request
      .then(function (res) {
        if (!res.ok) throw new Error("manifest HTTP " + res.status);
        return res.json();
      })
      .then(
        function (manifest) {
          if (run !== r) return;
          if (!manifest || typeof manifest !== "object") throw new Error("manifest is not an object");
          r.manifest = manifest;
          if (!(Number(item.durationSec) > 0)) {
            clearTimeout(r.slotTimer);
            r.timers.delete(r.slotTimer);
            r.slotTimer = after(r, slotOf(item, manifest) * 1000 - (Date.now() - r.startedAt), function () {
              finish(r, "slot");
            });
          }
          openFrame(r);
        }
      )
      .catch(function (err) {
        if (run !== r) return;
        log("ERROR", "attraction " + attractionId + " cannot start: " + errText(err));
        clearTimeout(r.slotTimer);
        r.timers.delete(r.slotTimer);
        after(r, FAIL_HOLD_MS, function () {
          finish(r, "error");
        });
      });
  }

  function openFrame(r) {
    var frame = document.createElement("iframe");
    frame.className = "attraction-stage__frame";
    // scripts only: no same origin, no top navigation, no forms, no pop-ups
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("allow", "autoplay");
    frame.setAttribute("referrerpolicy", "no-referrer");
    frame.src = new URL(HOST_PAGE, document.baseURI).href;
    r.frame = frame;
    r.stage.appendChild(frame);
  }

  function initMessage(r) {
    var m = r.manifest || {};
    var script = m.script && typeof m.script === "object" ? m.script : {};
    var scripts = [scriptUrl(r, script.meta), scriptUrl(r, script.entry)].filter(Boolean);
    return {
      type: PREFIX + "init",
      apiVersion: 1,
      attractionId: r.attractionId,
      manifest: m,
      assetBase: base(r) + "/assets/",
      scripts: scripts,
      slotDurationSec: slotOf(r.item, m),
    };
  }

  function onMessage(ev) {
    var r = run;
    if (!r || !r.frame || ev.source !== r.frame.contentWindow) return;
    var data = ev.data;
    if (!data || typeof data !== "object" || typeof data.type !== "string" || data.type.indexOf(PREFIX) !== 0) return;
    var kind = data.type.slice(PREFIX.length);
    if (kind === "ready") {
      r.frame.contentWindow.postMessage(initMessage(r), "*");
    } else if (kind === "log") {
      relayLog(r, data);
    } else if (kind === "attempt") {
      relayAttempt(r, data.body);
    } else if (kind === "done") {
      finish(r, "game");
    }
  }

  function relayLog(r, data) {
    if (r.logLines >= MAX_LOG_LINES) return;
    var message = text(data.message).slice(0, MAX_TEXT);
    var ev = text(data.event).slice(0, 200);
    if (!message && !ev) return;
    r.logLines++;
    if (r.logLines === MAX_LOG_LINES) log("WARNING", "attraction " + r.attractionId + ": further log lines of this slot dropped");
    post(r, "/attraction/log", {
      level: LEVELS[text(data.level).toLowerCase()] || "INFO",
      message: message,
      event: ev,
      attractionId: r.attractionId,
    });
  }

  function relayAttempt(r, body) {
    if (!body || typeof body !== "object" || Array.isArray(body)) return;
    if (r.attempts >= MAX_ATTEMPTS) return;
    var json;
    try {
      json = JSON.stringify(body);
    } catch (_) {
      return;
    }
    if (json.length > MAX_ATTEMPT_BYTES) {
      log("WARNING", "attraction " + r.attractionId + ": attempt report too large, dropped");
      return;
    }
    r.attempts++;
    try {
      fetch(r.service + "/attraction/attempt", {
        method: "POST",
        credentials: "omit",
        headers: { "Content-Type": "application/json" },
        body: json,
      }).catch(function () {});
    } catch (_) {
      // report only
    }
  }

  // The slot is over: the game hears it, then the frame goes and the loop moves on.
  function finish(r, reason) {
    if (run !== r || r.ending) return;
    r.ending = true;
    if (reason !== "slot") log("INFO", "attraction " + r.attractionId + " ended: " + reason);
    var grace = 0;
    if (r.frame && r.frame.contentWindow) {
      try {
        r.frame.contentWindow.postMessage({ type: PREFIX + "stop" }, "*");
        grace = STOP_GRACE_MS;
      } catch (_) {}
    }
    after(r, grace, function () {
      end(r);
      if (typeof r.ctx.onDone === "function") r.ctx.onDone();
    });
  }

  function end(r) {
    r.timers.forEach(function (id) {
      clearTimeout(id);
    });
    r.timers.clear();
    if (run === r) run = null;
    if (r.frame) {
      r.frame.src = "about:blank";
      r.frame = null;
    }
    if (r.stage && r.stage.parentNode) r.stage.parentNode.removeChild(r.stage);
  }

  function stop() {
    if (run) end(run);
  }

  window.addEventListener("message", onMessage);

  if (window.OrvekDisplayMo && typeof window.OrvekDisplayMo.register === "function") {
    window.OrvekDisplayMo.register({ type: "attraction", id: "orvek.attraction", start: start, stop: stop });
  }
})();
