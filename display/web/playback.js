/*
 * OrvekPlayback: the playback loop of the display page. It polls the plan, walks its playable
 * items in a circle, hands each to the media renderer or to a registered media-object module and
 * reports what it showed. The page's gate starts, restarts and stops it.
 */
(function () {
  "use strict";

  var PLAN_POLL_MS = 20000;
  var STALE_MS = 720000;
  var PLAYABLE = { video: 1, image: 1, newspaper: 1, stream: 1, attraction: 1, playlist: 1 };
  var MODULE_TYPES = ["newspaper", "attraction", "playlist"];
  var TEXT_WAITING = "Ожидание плейлиста...";
  var TEXT_NO_CONTENT = "Нет контента для воспроизведения";

  var items = [];
  var index = 0;
  var planKey = "";
  var running = false;
  var planTimer = null;
  var lastActivityAt = 0;
  var media = null;

  // A plan answer that arrives after a stop belongs to an older run and is dropped.
  var generation = 0;
  // Each item handed over gets a token, so a late onDone of an earlier item cannot advance.
  var playToken = 0;
  var starting = false;
  var doneWhileStarting = false;
  var advanceTimer = null;
  // Items in a row that did not stay on screen (they could not start, or finished while starting);
  // a full round of them stalls the loop until the next poll, so it never spins.
  var endedAtOnceInRow = 0;
  var stalled = false;
  var failuresLogged = new Set();

  function service() {
    return window.OrvekService.BASE;
  }

  function log(level, message) {
    var l = window.OrvekDisplayLog;
    if (!l) return;
    if (level === "ERROR") l.error("playback", message);
    else if (level === "WARNING") l.warn("playback", message);
    else l.info("playback", message);
  }

  function startupReady() {
    var s = window.OrvekDisplayStartup;
    if (s && typeof s.ready === "function") s.ready();
  }

  function el(id) {
    return document.getElementById(id);
  }

  function elements() {
    return { videoEl: el("playback-video"), imageEl: el("playback-image") };
  }

  function registry() {
    return window.OrvekDisplayMo || null;
  }

  function moduleFor(type) {
    var r = registry();
    var spec = r && typeof r.get === "function" ? r.get(type) : null;
    return spec && typeof spec.start === "function" ? spec : null;
  }

  function errText(e) {
    return e && e.message ? e.message : String(e);
  }

  // --- plan --------------------------------------------------------------------------------------

  function text(v) {
    return v == null ? "" : String(v);
  }

  function jsonText(v) {
    if (v === undefined) return "";
    var s = JSON.stringify(v);
    return s === undefined ? "" : s;
  }

  function rangesText(ranges) {
    return Array.isArray(ranges) && ranges.length ? JSON.stringify(ranges) : "";
  }

  function nestedPart(item) {
    var nested = Array.isArray(item.nestedItems) ? item.nestedItems : [];
    return nested
      .map(function (n) {
        n = n || {};
        return [
          text(n.mediaObjectId),
          text(n.type),
          jsonText(n.config),
          rangesText(n.showRanges),
          text(n.mediaObjectUpdatedAt),
          text(n.mediaUpdatedAt),
        ].join("|");
      })
      .join(",");
  }

  function fingerprint(plan) {
    if (!plan || typeof plan !== "object" || !Array.isArray(plan.items)) return "";
    var parts = plan.items.map(function (item) {
      item = item || {};
      return [
        text(item.mediaObjectId),
        text(item.mediaObjectUpdatedAt),
        text(item.mediaUpdatedAt),
        text(item.durationSec),
        jsonText(item.config),
        rangesText(item.showRanges),
        nestedPart(item),
      ].join("|");
    });
    return text(plan.playlistId) + "|" + plan.items.length + "|" + parts.join(";");
  }

  function pad2(n) {
    return n < 10 ? "0" + n : String(n);
  }

  function todayLocal() {
    var d = new Date(Date.now());
    return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
  }

  function inDateRange(item, today) {
    var ranges = item.showRanges;
    if (!Array.isArray(ranges) || ranges.length === 0) return true;
    return ranges.some(function (r) {
      return !!r && text(r.from) <= today && today <= text(r.to);
    });
  }

  function playableItems(plan) {
    if (!plan || typeof plan !== "object" || !Array.isArray(plan.items)) return [];
    var today = todayLocal();
    return plan.items.filter(function (item) {
      return !!item && PLAYABLE[item.type] === 1 && inDateRange(item, today);
    });
  }

  // --- labels and reports ------------------------------------------------------------------------

  function basename(path) {
    var s = text(path);
    var cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    return cut < 0 ? s : s.slice(cut + 1);
  }

  function streamShortName(address) {
    try {
      var u = new URL(address);
      var segs = u.pathname.split("/").filter(function (s) {
        return s !== "";
      });
      if (segs.length) return segs[segs.length - 1];
      return u.host || address;
    } catch (_) {
      return basename(address) || address.slice(0, 48);
    }
  }

  function mediaLabel(item) {
    if (!item) return "";
    var type = text(item.type);
    if (type === "playlist" || type === "newspaper") return type;
    if (type === "attraction") {
      var cfg = item.config || {};
      return "attraction · " + (cfg.attractionId || item.name || "attraction");
    }
    if (item.localPath) {
      var base = basename(item.localPath);
      return base ? type + " · " + base : type;
    }
    if (type === "stream") {
      var address = text(item.streamUrl || (item.config && item.config.stream));
      var short = address ? streamShortName(address) : "";
      return short ? "stream · " + short : "stream";
    }
    return type;
  }

  function announce(label) {
    document.dispatchEvent(new CustomEvent("orvek:playback-media", { detail: { label: label } }));
  }

  function reportShow(item, position) {
    if (!item || !item.mediaObjectId) return;
    var body = {
      mediaObjectId: item.mediaObjectId,
      type: item.type,
      index: typeof item.index === "number" ? item.index : position,
    };
    window.OrvekService.postQuietly(service() + "/playback/event", body);
  }

  function auditShow(item) {
    var a = window.OrvekDisplayAudit;
    if (a && typeof a.notify === "function") a.notify(service(), item);
  }

  // --- screen ------------------------------------------------------------------------------------

  function hide(node) {
    if (node) node.classList.add("hidden");
  }

  function show(node) {
    if (node) node.classList.remove("hidden");
  }

  function removeAltVideo() {
    var alt = el("playback-video-alt");
    if (!alt) return;
    try {
      alt.pause();
    } catch (_) {}
    alt.removeAttribute("src");
    if (alt.parentNode) alt.parentNode.removeChild(alt);
  }

  function clearStage() {
    var els = elements();
    if (media && typeof media.stop === "function") {
      try {
        media.stop(els);
      } catch (e) {
        log("ERROR", "render stop fail: " + errText(e));
      }
    }
    var r = registry();
    MODULE_TYPES.forEach(function (type) {
      var spec = r && typeof r.get === "function" ? r.get(type) : null;
      if (spec && typeof spec.stop === "function") {
        try {
          spec.stop();
        } catch (e) {
          log("ERROR", "render stop fail " + type + ": " + errText(e));
        }
      }
    });
    removeAltVideo();
    if (els.videoEl) {
      try {
        els.videoEl.pause();
      } catch (_) {}
      els.videoEl.removeAttribute("src");
      hide(els.videoEl);
    }
    if (els.imageEl) {
      els.imageEl.removeAttribute("src");
      hide(els.imageEl);
    }
    var stage = el("playback-stage");
    if (stage) {
      stage.classList.remove("playback-stage--twin");
      hide(stage);
    }
    if (document.body) document.body.classList.remove("playback-active");
  }

  function showEmpty(message) {
    clearStage();
    announce("");
    log("WARNING", message);
    startupReady();
    var empty = el("playback-empty");
    if (empty) {
      empty.textContent = message;
      show(empty);
    }
  }

  // --- playing -----------------------------------------------------------------------------------

  function cancelScheduledAdvance() {
    if (advanceTimer !== null) {
      clearTimeout(advanceTimer);
      advanceTimer = null;
    }
  }

  function noteFailure(type, message) {
    if (failuresLogged.has(index)) return;
    failuresLogged.add(index);
    log("ERROR", "render fail " + type + ": " + message);
  }

  function getRenderer() {
    if (media) return media;
    var M = window.OrvekDisplayMedia;
    if (!M || typeof M.createRenderer !== "function") throw new Error("OrvekDisplayMedia not loaded");
    media = M.createRenderer({ serviceUrl: service(), onAdvance: onRendererAdvance });
    return media;
  }

  function onRendererAdvance() {
    if (starting) {
      doneWhileStarting = true;
      return;
    }
    advance();
  }

  function doneCallback(token) {
    var called = false;
    return function () {
      if (called || token !== playToken) return;
      called = true;
      if (starting) {
        doneWhileStarting = true;
        return;
      }
      advance();
    };
  }

  // What plays the item: its registered module, or the media renderer (made on first need). Null,
  // with the failure logged, when there is none to hand it to.
  function playerFor(item) {
    var type = item.type;
    if (type === "playlist" || type === "newspaper" || type === "attraction") {
      var spec = moduleFor(type);
      if (!spec) noteFailure(type, "module not loaded");
      return spec ? { module: spec } : null;
    }
    try {
      return { renderer: getRenderer() };
    } catch (e) {
      noteFailure(type, errText(e));
      return null;
    }
  }

  // Hands the item over; answers false when it could not start.
  function handOver(item, token, player) {
    var type = item.type;
    var els = elements();
    var stage = el("playback-stage");
    if (player.module) {
      if (media && typeof media.clearMediaHandlers === "function") {
        try {
          media.clearMediaHandlers(els);
        } catch (_) {}
      }
      hide(stage);
      var ctx = { serviceUrl: service(), onDone: doneCallback(token) };
      if (type === "playlist") ctx.elements = elements;
      try {
        player.module.start(item, ctx);
      } catch (e) {
        noteFailure(type, errText(e));
        return false;
      }
      return true;
    }

    show(stage);
    if (stage) stage.classList.remove("playback-stage--twin");
    removeAltVideo();
    try {
      var renderer = player.renderer;
      if (type === "video") renderer.playVideo(item, els);
      else if (type === "image") renderer.playImage(item, els);
      else {
        var pending = renderer.playStream(item, els);
        // not awaited: a rejection reaches the page's unhandled-rejection hook
        void pending;
      }
    } catch (e) {
      noteFailure(type, errText(e));
      return false;
    }
    return true;
  }

  function playCurrent() {
    if (!running || items.length === 0) return;
    cancelScheduledAdvance();
    var item = items[index];
    var token = ++playToken;

    hide(el("playback-empty"));
    startupReady();
    show(el("playback-stage"));
    if (document.body) document.body.classList.add("playback-active");
    lastActivityAt = Date.now();
    var label = window.OrvekDisplayLog ? window.OrvekDisplayLog.itemLabel(item) : item.type;
    log("INFO", "show " + (index + 1) + "/" + items.length + " " + (label || item.type));

    // The show is reported before the hand-over, so what the item itself reports comes after it;
    // an item with nothing to play it is not reported.
    var player = playerFor(item);
    if (player) {
      if (item.type !== "playlist") reportShow(item, index);
      auditShow(item);
    }
    announce(mediaLabel(item));

    starting = true;
    doneWhileStarting = false;
    var started = false;
    try {
      started = player !== null && handOver(item, token, player);
    } finally {
      starting = false;
    }

    if (started && !doneWhileStarting) {
      endedAtOnceInRow = 0;
      return;
    }
    // An item that failed, or finished while starting (shown, and not a failure), moves on in a
    // later task, never by recursion; a whole round of them waits for the next plan poll.
    endedAtOnceInRow++;
    if (endedAtOnceInRow >= items.length) {
      stall();
      return;
    }
    advanceTimer = setTimeout(function () {
      advanceTimer = null;
      advance();
    }, 0);
  }

  function stall() {
    stalled = true;
    endedAtOnceInRow = 0;
    playToken++;
    clearStage();
    announce("");
    log("WARNING", "no plan item could start; retrying at the next plan poll");
    startupReady();
    var empty = el("playback-empty");
    if (empty) {
      empty.textContent = TEXT_NO_CONTENT;
      show(empty);
    }
  }

  function advance() {
    if (!running || items.length === 0 || stalled) return;
    cancelScheduledAdvance();
    lastActivityAt = Date.now();
    log("INFO", "advance from " + (index + 1) + "/" + items.length);
    if (media && typeof media.clearMediaHandlers === "function") {
      try {
        media.clearMediaHandlers(elements());
      } catch (_) {}
    }
    index = (index + 1) % items.length;
    playCurrent();
  }

  function retryStalled() {
    if (!stalled) return;
    stalled = false;
    endedAtOnceInRow = 0;
    playCurrent();
  }

  function applyPlan(plan) {
    var key = fingerprint(plan);
    var list = playableItems(plan);
    if (list.length === 0) {
      items = [];
      planKey = "";
      index = 0;
      stalled = false;
      endedAtOnceInRow = 0;
      playToken++;
      cancelScheduledAdvance();
      showEmpty(TEXT_NO_CONTENT);
      return;
    }
    if (key !== planKey) {
      planKey = key;
      items = list;
      index = 0;
      stalled = false;
      endedAtOnceInRow = 0;
      log("INFO", "plan loaded items=" + list.length);
      playCurrent();
      return;
    }
    retryStalled();
  }

  function refreshPlan() {
    if (!running) return Promise.resolve();
    var gen = generation;
    var request;
    try {
      request = fetch(service() + "/plan", { credentials: "omit" });
    } catch (e) {
      request = Promise.reject(e);
    }
    return request
      .then(function (res) {
        if (!res.ok) throw new Error("plan HTTP " + res.status);
        return res.json();
      })
      .then(
        function (plan) {
          if (!running || gen !== generation) return;
          failuresLogged.clear();
          applyPlan(plan);
        },
        function () {
          if (!running || gen !== generation) return;
          failuresLogged.clear();
          if (items.length === 0) showEmpty(TEXT_WAITING);
          else retryStalled();
        }
      );
  }

  // --- control -----------------------------------------------------------------------------------

  function start() {
    if (running) return;
    running = true;
    generation++;
    lastActivityAt = Date.now();
    log("INFO", "start");
    if (planTimer !== null) clearInterval(planTimer);
    refreshPlan();
    planTimer = setInterval(refreshPlan, PLAN_POLL_MS);
  }

  function stop() {
    var was = running;
    running = false;
    generation++;
    if (planTimer !== null) {
      clearInterval(planTimer);
      planTimer = null;
    }
    cancelScheduledAdvance();
    if (was) log("INFO", "stop");
    items = [];
    planKey = "";
    index = 0;
    lastActivityAt = 0;
    stalled = false;
    endedAtOnceInRow = 0;
    playToken++;
    clearStage();
    announce("");
    hide(el("playback-empty"));
  }

  function isRunning() {
    return running;
  }

  function isStale(maxIdleMs) {
    var limit = maxIdleMs > 0 ? maxIdleMs : STALE_MS;
    if (!running) return false;
    return lastActivityAt === 0 || Date.now() - lastActivityAt > limit;
  }

  function ensurePlaying(opts) {
    var limit = opts && opts.maxIdleMs > 0 ? opts.maxIdleMs : STALE_MS;
    if (!running) {
      start();
      return "started";
    }
    if (isStale(limit)) {
      var age = lastActivityAt ? Math.floor((Date.now() - lastActivityAt) / 1000) : Infinity;
      log("WARNING", "ensurePlaying: stale " + age + "s (limit " + Math.floor(limit / 1000) + "s) → restart");
      stop();
      start();
      return "restarted";
    }
    return "ok";
  }

  function notifyCurrentOnAir() {
    if (!running || items.length === 0 || stalled) return;
    var item = items[index];
    if (item.type === "playlist") {
      var spec = moduleFor("playlist");
      if (spec && typeof spec.notifyCurrentOnAir === "function") spec.notifyCurrentOnAir();
      return;
    }
    reportShow(item, index);
  }

  window.OrvekPlayback = {
    PLAN_POLL_MS: PLAN_POLL_MS,
    STALE_MS: STALE_MS,
    start: start,
    stop: stop,
    ensurePlaying: ensurePlaying,
    isRunning: isRunning,
    isStale: isStale,
    refreshPlan: refreshPlan,
    notifyCurrentOnAir: notifyCurrentOnAir,
    fingerprint: fingerprint,
    playableItems: playableItems,
    mediaLabel: mediaLabel,
  };
})();
