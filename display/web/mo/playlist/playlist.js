/*
 * The nested-playlist module. A "playlist" plan item holds the items of a nested playlist; each
 * visit of the item plays the next `items_count` of them (1 when unset) and the position is kept in
 * the service, so the next visit, also after a restart, goes on where the last one stopped.
 *
 * Images, videos and streams play on the playback stage through a media renderer of the module's
 * own; newspaper and attraction items go to their registered modules. Each nested item that starts
 * is reported like a top-level one (show event, audit event).
 */
(function () {
  "use strict";

  var CURSORS = "/state/nested-playlist-cursors";
  var STAGE_TYPES = { image: 1, video: 1, stream: 1 };
  var MODULE_TYPES = { newspaper: 1, attraction: 1 };
  // A visit that could show nothing waits this long before handing back, so it cannot spin.
  var FAIL_HOLD_MS = 2000;

  var visit = null;
  var serial = 0;
  var renderer = null;
  // Last position written per cursor key, for when the service cannot be read.
  var lastCursor = new Map();
  // While a nested item is being started, its finishing at once means it could not start.
  var starting = false;
  var doneWhileStarting = false;

  function text(v) {
    if (v == null) return "";
    return typeof v === "object" ? "" : String(v).trim();
  }

  function log(level, message) {
    var l = window.OrvekDisplayLog;
    if (!l) return;
    if (level === "ERROR") l.error("playlist", message);
    else if (level === "WARNING") l.warn("playlist", message);
    else l.info("playlist", message);
  }

  function errText(e) {
    return e && e.message ? e.message : String(e);
  }

  function send(method, url, body) {
    try {
      return fetch(url, {
        method: method,
        credentials: "omit",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }).catch(function () {});
    } catch (_) {
      return Promise.resolve();
    }
  }

  // The key the service keeps the position under: the nested playlist's own id, else the item's.
  function cursorKey(item) {
    var cfg = item.config && typeof item.config === "object" ? item.config : {};
    return text(cfg.sourcePlaylistId) || text(cfg.source_playlist_id) || text(item.mediaObjectId);
  }

  function itemsPerVisit(item) {
    var cfg = item.config && typeof item.config === "object" ? item.config : {};
    var n = Math.floor(Number(cfg.items_count));
    return isFinite(n) && n >= 1 ? n : 1;
  }

  function pad2(n) {
    return n < 10 ? "0" + n : String(n);
  }

  function today() {
    var d = new Date(Date.now());
    return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
  }

  function playable(n, day) {
    if (!n || !(STAGE_TYPES[n.type] || MODULE_TYPES[n.type])) return false;
    var ranges = n.showRanges;
    if (!Array.isArray(ranges) || ranges.length === 0) return true;
    return ranges.some(function (r) {
      return !!r && text(r.from) <= day && day <= text(r.to);
    });
  }

  function stage() {
    return document.getElementById("playback-stage");
  }

  function elementsOf(v) {
    if (v && v.ctx && typeof v.ctx.elements === "function") return v.ctx.elements();
    return { videoEl: document.getElementById("playback-video"), imageEl: document.getElementById("playback-image") };
  }

  function getRenderer(serviceUrl) {
    if (renderer) return renderer;
    var M = window.OrvekDisplayMedia;
    if (!M || typeof M.createRenderer !== "function") throw new Error("OrvekDisplayMedia not loaded");
    renderer = M.createRenderer({ serviceUrl: serviceUrl, onAdvance: onNestedDone });
    return renderer;
  }

  function reportShow(v, n, pos) {
    if (!text(n.mediaObjectId)) return;
    send("POST", v.service + "/playback/event", {
      mediaObjectId: n.mediaObjectId,
      type: n.type,
      index: typeof n.index === "number" ? n.index : pos,
    });
  }

  function loadCursor(v) {
    var fallback = lastCursor.has(v.key) ? lastCursor.get(v.key) : 0;
    var request;
    try {
      request = fetch(v.service + CURSORS, { credentials: "omit", cache: "no-store" });
    } catch (e) {
      request = Promise.reject(e);
    }
    return request
      .then(function (res) {
        if (!res.ok) throw new Error("cursors HTTP " + res.status);
        return res.json();
      })
      .then(
        function (doc) {
          var entry = doc && typeof doc === "object" ? doc[v.key] : null;
          var index = entry && typeof entry === "object" ? Number(entry.index) : NaN;
          return Number.isInteger(index) && index >= 0 ? index : fallback;
        },
        function (err) {
          log("WARNING", "cursor read failed for " + v.key + ": " + errText(err));
          return fallback;
        }
      );
  }

  function saveCursor(v, index) {
    lastCursor.set(v.key, index);
    if (!v.key) return;
    send("PUT", v.service + CURSORS, { mediaObjectId: v.key, index: index });
  }

  function start(item, ctx) {
    ctx = ctx || {};
    if (visit) end(visit);
    var nested = Array.isArray(item && item.nestedItems) ? item.nestedItems : [];
    var day = today();
    if (!nested.some(function (n) {
      return playable(n, day);
    })) {
      throw new Error("no playable nested items");
    }
    var v = (visit = {
      id: ++serial,
      item: item,
      ctx: ctx,
      service: window.OrvekService.base(ctx.serviceUrl),
      key: cursorKey(item),
      left: itemsPerVisit(item),
      nested: nested,
      cursor: 0,
      current: null,
      step: 0,
      shown: 0,
      failedInRow: 0,
      timer: null,
    });
    // The loop hid the stage for us; keep what is on it visible until the first nested item shows.
    var st = stage();
    if (st) st.classList.remove("hidden");
    loadCursor(v).then(function (index) {
      if (visit !== v) return;
      v.cursor = index % v.nested.length;
      next(v);
    });
  }

  function next(v) {
    if (visit !== v || v.timer !== null) return;
    v.current = null;
    if (v.left <= 0) return finishVisit(v);
    var n = v.nested.length;
    var day = today();
    var pos = -1;
    for (var k = 0; k < n; k++) {
      var i = (v.cursor + k) % n;
      if (playable(v.nested[i], day)) {
        pos = i;
        break;
      }
    }
    if (pos < 0) return finishVisit(v);
    v.cursor = (pos + 1) % n;
    saveCursor(v, v.cursor);

    var nestedItem = v.nested[pos];
    var token = ++v.step;
    v.current = { item: nestedItem, pos: pos, token: token, module: null };
    var label = window.OrvekDisplayLog ? window.OrvekDisplayLog.itemLabel(nestedItem) : nestedItem.type;
    log("INFO", "nested show " + (pos + 1) + "/" + n + " " + label);

    starting = true;
    doneWhileStarting = false;
    var started;
    try {
      started = handOver(v, nestedItem, token);
    } finally {
      starting = false;
    }
    if (started && !doneWhileStarting) {
      v.failedInRow = 0;
      v.left--;
      v.shown++;
      reportShow(v, nestedItem, pos);
      var audit = window.OrvekDisplayAudit;
      if (audit && typeof audit.notify === "function") audit.notify(v.service, nestedItem);
      return;
    }
    // Never recurse: the next nested item starts in a later task; a whole round of failures ends the visit.
    v.failedInRow++;
    if (v.failedInRow >= n) return finishVisit(v);
    v.timer = setTimeout(function () {
      v.timer = null;
      next(v);
    }, 0);
  }

  // Hands one nested item over; answers false when it could not start.
  function handOver(v, n, token) {
    if (STAGE_TYPES[n.type]) {
      var st = stage();
      if (st) st.classList.remove("hidden");
      try {
        var r = getRenderer(v.service);
        var els = elementsOf(v);
        if (n.type === "image") r.playImage(n, els);
        else if (n.type === "video") r.playVideo(n, els);
        else {
          var p = r.playStream(n, els);
          if (p && typeof p.catch === "function") p.catch(function () {});
        }
        return true;
      } catch (e) {
        log("ERROR", "render fail " + n.type + ": " + errText(e));
        return false;
      }
    }
    var registry = window.OrvekDisplayMo;
    var spec = registry && typeof registry.get === "function" ? registry.get(n.type) : null;
    if (!spec || typeof spec.start !== "function") {
      log("ERROR", "render fail " + n.type + ": module not loaded");
      return false;
    }
    if (renderer) renderer.clearMediaHandlers(elementsOf(v));
    var st2 = stage();
    if (st2) st2.classList.add("hidden");
    v.current.module = spec;
    var called = false;
    try {
      spec.start(n, {
        serviceUrl: v.service,
        onDone: function () {
          if (called || visit !== v || !v.current || v.current.token !== token) return;
          called = true;
          onNestedDone();
        },
      });
    } catch (e) {
      log("ERROR", "render fail " + n.type + ": " + errText(e));
      return false;
    }
    return true;
  }

  // The renderer's onAdvance and every nested module's onDone.
  function onNestedDone() {
    if (starting) {
      doneWhileStarting = true;
      return;
    }
    var v = visit;
    if (!v || !v.current) return;
    next(v);
  }

  function finishVisit(v) {
    if (visit !== v || v.timer !== null) return;
    v.current = null;
    if (renderer) renderer.clearMediaHandlers(elementsOf(v));
    var hold = v.shown === 0 ? FAIL_HOLD_MS : 0;
    if (hold) log("WARNING", "no nested item could be shown for " + (v.key || "playlist"));
    v.timer = setTimeout(function () {
      if (visit !== v) return;
      visit = null;
      if (typeof v.ctx.onDone === "function") v.ctx.onDone();
    }, hold);
  }

  function end(v) {
    if (v.timer !== null) clearTimeout(v.timer);
    v.timer = null;
    var mod = v.current && v.current.module;
    v.current = null;
    if (mod && typeof mod.stop === "function") {
      try {
        mod.stop();
      } catch (_) {}
    }
    if (renderer) renderer.stop(elementsOf(v));
  }

  function stop() {
    var v = visit;
    if (!v) return;
    visit = null;
    end(v);
  }

  function notifyCurrentOnAir() {
    var v = visit;
    if (!v || !v.current) return;
    reportShow(v, v.current.item, v.current.pos);
  }

  if (window.OrvekDisplayMo && typeof window.OrvekDisplayMo.register === "function") {
    window.OrvekDisplayMo.register({
      type: "playlist",
      id: "orvek.playlist",
      start: start,
      stop: stop,
      notifyCurrentOnAir: notifyCurrentOnAir,
    });
  }
})();
