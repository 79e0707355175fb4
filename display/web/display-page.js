/*
 * The display page's start-up (index.html, loaded after all its other scripts): the link-state
 * passes that decide between the pairing overlay and playback, the playback gate, the pairing QR
 * code, the dim layer and the heartbeat's status line. It defines no global.
 */
(function () {
  "use strict";

  var SERVICE = window.OrvekService.BASE;
  var LINK_STATE_MS = 15000;
  var OVERLAY_PASS_MS = 2500;
  var STALE_MS = 720000;
  var QR_SIZE = 320;
  var FAILED_TEXT = "Не удалось подключиться. Повторите ещё раз.";
  var NO_CONTENT_TEXT = "Нет контента для воспроизведения";

  var lastPlaybackAllowed = null;
  var lastGateSnapshot = "";
  var playbackStarted = false;
  var lastPairingStatus = null;
  var lastLinkState = null;
  var nothingToPlay = false;

  // Passes may overlap; one that finishes after a newer pass has applied is dropped.
  var passSeq = 0;
  var appliedSeq = 0;

  var qr = window.OrvekQr.painter(QR_SIZE);

  function $(id) {
    return document.getElementById(id);
  }

  function logLine(level, tag, message) {
    var log = window.OrvekDisplayLog;
    if (!log) return;
    if (level === "WARNING") log.warn(tag, message);
    else if (level === "ERROR") log.error(tag, message);
    else log.info(tag, message);
  }

  function startupReady() {
    var s = window.OrvekDisplayStartup;
    if (s && typeof s.ready === "function") s.ready();
  }

  function overlayVisible() {
    var o = $("link-overlay");
    return !!o && !o.classList.contains("hidden");
  }

  // A local player has no loading panel: with no plan it can play (an empty playlist), the
  // playback loop's empty message says why the screen is blank.
  function showNothingToPlay(show) {
    var empty = $("playback-empty");
    var was = nothingToPlay;
    nothingToPlay = show && !!empty;
    if (!nothingToPlay) return;
    startupReady();
    empty.textContent = NO_CONTENT_TEXT;
    empty.classList.remove("hidden");
    if (!was) logLine("WARNING", "playback", NO_CONTENT_TEXT);
  }

  function hideScheduleIdle() {
    var idle = $("schedule-idle");
    if (idle) idle.classList.add("hidden");
  }

  // --- pairing QR ------------------------------------------------------------------------

  function hideQr() {
    var wrapper = $("link-qr-wrapper");
    var host = $("link-qr-host");
    if (wrapper) wrapper.classList.add("hidden");
    if (host) host.textContent = "";
  }

  function renderQr(text) {
    var wrapper = $("link-qr-wrapper");
    var host = $("link-qr-host");
    if (!wrapper || !host || !text) {
      hideQr();
      return Promise.resolve();
    }
    return window.OrvekQr.load().then(
      function () {
        qr.paint(host, text);
        wrapper.classList.remove("hidden");
      },
      function (err) {
        console.warn("[display] pairing QR lib", err);
      }
    );
  }

  // --- brightness, heartbeat ---------------------------------------------------------------

  function applyBrightness(state, overlayShown) {
    var layer = $("dim-overlay");
    if (!layer) return;
    var filter = state && state.brightnessFilter;
    var dim = filter && filter.dimPercent != null ? Number(filter.dimPercent) : 0;
    if (overlayShown || !isFinite(dim) || dim <= 0.05) {
      layer.classList.add("hidden");
      layer.style.opacity = "0";
      return;
    }
    layer.classList.remove("hidden");
    layer.style.opacity = String(Math.min(1, Math.max(0, dim / 100)));
  }

  function timeOfDay() {
    var d = new Date();
    function p(n) {
      return n < 10 ? "0" + n : String(n);
    }
    return p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
  }

  function setStatus(text) {
    var status = $("status");
    if (status) status.textContent = text;
  }

  // The heartbeat itself is heartbeat.js's; this page shows how its last post went.
  function showHeartbeat(result) {
    if (result.error != null) setStatus("Service unreachable: " + result.error);
    else setStatus(result.ok ? "Service OK - " + timeOfDay() : "Heartbeat HTTP " + result.status);
  }

  // --- gate --------------------------------------------------------------------------------

  function computeGate(cfg, state) {
    var g = window.OrvekPlaybackGate;
    if (!g) return { allowed: false, reason: "gate-unavailable" };
    return g.computePlaybackGate(cfg, state);
  }

  function snapshotOf(gate) {
    var g = window.OrvekPlaybackGate;
    if (g) return g.gateSnapshot(gate);
    return "allowed=" + !!gate.allowed + " reason=" + gate.reason;
  }

  function applyGate(gate) {
    var playback = window.OrvekPlayback;
    var running = playback ? playback.isRunning() : false;
    var stale = playback ? playback.isStale(STALE_MS) : false;
    var snapshot = snapshotOf(gate);
    if (snapshot !== lastGateSnapshot) {
      lastGateSnapshot = snapshot;
      logLine("INFO", "state", snapshot + " running=" + running + " stale=" + stale);
    }
    var g = window.OrvekPlaybackGate;
    var action = g ? g.decideGateAction(gate, { running: running, stale: stale }) : "?";

    if (!gate.allowed) {
      if (lastPlaybackAllowed !== false || running) logLine("INFO", "playback", "gate → stop");
      lastPlaybackAllowed = false;
      playbackStarted = false;
      // always, so a loop that kept running through a frozen page is stopped now
      if (playback) playback.stop();
      return;
    }
    playbackStarted = true;
    var result = playback ? playback.ensurePlaying() : "unavailable";
    if (result !== "ok" || lastPlaybackAllowed !== true) {
      logLine("INFO", "playback", "gate → ensurePlaying " + result + " (decide=" + (action || "?") + ")");
    }
    lastPlaybackAllowed = true;
  }

  // --- link state --------------------------------------------------------------------------

  function fetchState() {
    return fetch(SERVICE + "/state", { credentials: "omit" }).then(function (res) {
      if (!res.ok) throw new Error("state HTTP " + res.status);
      return res.json();
    });
  }

  function failedText(status) {
    var overlayApi = window.OrvekPairingOverlay;
    if (overlayApi && typeof overlayApi.failureText === "function") return overlayApi.failureText(status);
    return status && status.error ? FAILED_TEXT : "";
  }

  function fetchPairingStatus(cfg) {
    if (cfg.localMode) return Promise.resolve(null);
    if (cfg.linked && playbackStarted) return Promise.resolve(null);
    return fetch(SERVICE + "/pairing/status", { cache: "no-store", credentials: "omit" })
      .then(function (res) {
        return res.ok ? res.json() : null;
      })
      .catch(function () {
        return null;
      });
  }

  function refreshChrome() {
    var chrome = window.OrvekChrome;
    if (!chrome) return;
    [chrome.refreshBuildInfo, chrome.refreshPluginsMenu].forEach(function (fn) {
      if (typeof fn !== "function") return;
      var r = fn.call(chrome);
      if (r && typeof r.catch === "function") r.catch(function () {});
    });
  }

  function applyPass(seq, cfg, state, gate, pairingStatus) {
    lastLinkState = state;
    var ready = !!(cfg.linked || cfg.localMode);
    if (!ready) {
      playbackStarted = false;
      lastPlaybackAllowed = null;
    }
    hideScheduleIdle();
    if (!ready || state.playbackActive === false) startupReady();
    if (pairingStatus) lastPairingStatus = pairingStatus;

    var overlayApi = window.OrvekPairingOverlay;
    var phase = overlayApi
      ? overlayApi.resolvePhase({
          pairingStatus: lastPairingStatus,
          cfg: cfg,
          gate: gate,
          playbackStarted: playbackStarted,
        })
      : ready
        ? "hidden"
        : "qr";
    var qrText = lastPairingStatus && lastPairingStatus.qr ? String(lastPairingStatus.qr) : "";
    var qrStep;
    if (phase === "qr" && qrText) {
      qrStep = renderQr(qrText);
    } else {
      hideQr();
      qrStep = Promise.resolve();
    }
    return qrStep.then(function () {
      if (seq !== appliedSeq) return;
      if (overlayApi) {
        overlayApi.applyPhase("link", phase, { errorMessage: failedText(lastPairingStatus) });
      }
      var overlay = $("link-overlay");
      if (overlay) overlay.classList.toggle("hidden", phase === "hidden");
      applyBrightness(lastLinkState, phase !== "hidden");
      applyGate(gate);
      showNothingToPlay(!!cfg.localMode && gate.reason === "plan-not-ready");
      refreshChrome();
    });
  }

  function serviceDown() {
    var overlayApi = window.OrvekPairingOverlay;
    if (overlayApi) overlayApi.applyPhase("link", "service_down");
    var overlay = $("link-overlay");
    if (overlay) overlay.classList.remove("hidden");
    var layer = $("dim-overlay");
    if (layer) {
      layer.classList.add("hidden");
      layer.style.opacity = "0";
    }
    hideScheduleIdle();
    startupReady();
    nothingToPlay = false;
    lastPairingStatus = null;
    hideQr();
    applyGate({
      allowed: false,
      reason: "service-unreachable",
      planOk: false,
      inventoryOk: false,
      playbackActive: false,
    });
  }

  function linkStatePass() {
    var seq = ++passSeq;
    var d = window.OrvekDisplay;
    var configRequest =
      d && typeof d.fetchPublicConfig === "function"
        ? d.fetchPublicConfig()
        : Promise.reject(new Error("OrvekDisplay not loaded"));
    return Promise.all([configRequest, fetchState()])
      .then(function (answers) {
        var cfg = answers[0] || {};
        var state = answers[1] || {};
        var gate = computeGate(cfg, state);
        return fetchPairingStatus(cfg).then(function (pairingStatus) {
          if (seq < appliedSeq) return;
          appliedSeq = seq;
          return applyPass(seq, cfg, state, gate, pairingStatus);
        });
      })
      .catch(function () {
        if (seq < appliedSeq) return;
        appliedSeq = seq;
        serviceDown();
      });
  }

  // --- start -------------------------------------------------------------------------------

  document.addEventListener("contextmenu", function (ev) {
    ev.preventDefault();
  });
  // Every panel of the start screen keeps the way to the settings: a player without the cloud is
  // set up for local mode there.
  ["open-setup", "open-setup-connecting", "open-setup-failed", "open-setup-service-down"].forEach(function (id) {
    var btn = $(id);
    if (btn)
      btn.addEventListener("click", function () {
        window.location.href = "setup.html";
      });
  });
  if (window.OrvekPairingOverlay) window.OrvekPairingOverlay.bindRetry("link", SERVICE);

  linkStatePass();
  if (window.OrvekHeartbeat) window.OrvekHeartbeat.onResult(showHeartbeat);
  setInterval(linkStatePass, LINK_STATE_MS);
  setInterval(function () {
    if (overlayVisible()) linkStatePass();
  }, OVERLAY_PASS_MS);
})();
