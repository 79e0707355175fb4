/*
 * OrvekPairingOverlay: which panel of a pairing overlay to show, and the retry button. Shared by
 * the display page (prefix "link") and the settings page's cloud tab (prefix "cloud-bind").
 */
(function () {
  "use strict";

  var PHASE = Object.freeze({
    QR: "qr",
    CONNECTING: "connecting",
    FAILED: "failed",
    LOADING: "loading",
    SERVICE_DOWN: "service_down",
    HIDDEN: "hidden",
  });

  var DEFAULT_FAILED_TEXT = "Не удалось подключиться. Повторите ещё раз.";
  // No pairing session could be made: there is no QR to scan until the cloud answers.
  var UNREACHABLE_TEXT =
    "Нет связи с облаком: QR-код для привязки пока не получен. Проверьте подключение к интернету — плеер повторяет попытку сам.";

  function panelIds(prefix) {
    return {
      qr: prefix + "-panel-qr",
      connecting: prefix + "-panel-connecting",
      failed: prefix + "-panel-failed",
      loading: prefix + "-panel-loading",
      serviceDown: prefix + "-panel-service-down",
      failedMsg: prefix + "-failed-msg",
      retryBtn: prefix + "-retry-btn",
    };
  }

  function resolvePhase(context) {
    var c = context || {};
    var status = c.pairingStatus || {};
    var cfg = c.cfg || {};
    var gate = c.gate || {};
    var state = status.state;
    if (cfg.localMode) return PHASE.HIDDEN;
    if (state === "failed") return PHASE.FAILED;
    if (state === "connecting") return PHASE.CONNECTING;
    if (cfg.linked) {
      if (gate.reason === "schedule-idle") return PHASE.HIDDEN;
      if (!c.playbackStarted && !gate.allowed) return PHASE.LOADING;
      return PHASE.HIDDEN;
    }
    // the service has linked, the configuration does not say so yet
    if (state === "linked") return PHASE.CONNECTING;
    return PHASE.QR;
  }

  function applyPhase(prefix, phase, opts) {
    var ids = panelIds(prefix);
    var panels = [
      [document.getElementById(ids.qr), PHASE.QR],
      [document.getElementById(ids.connecting), PHASE.CONNECTING],
      [document.getElementById(ids.failed), PHASE.FAILED],
      [document.getElementById(ids.loading), PHASE.LOADING],
      [document.getElementById(ids.serviceDown), PHASE.SERVICE_DOWN],
    ];
    var any = panels.some(function (p) {
      return !!p[0];
    });
    if (!any) return phase;
    panels.forEach(function (p) {
      if (!p[0]) return;
      // "hidden" un-hides every panel; the caller hides the container instead
      p[0].classList.toggle("hidden", phase !== PHASE.HIDDEN && p[1] !== phase);
    });
    if (phase === PHASE.FAILED) {
      var msg = document.getElementById(ids.failedMsg);
      if (msg) msg.textContent = (opts && opts.errorMessage) || DEFAULT_FAILED_TEXT;
    }
    return phase;
  }

  // The failed panel's text for a pairing status: why, in the page's words (the service's own
  // error text never reaches the screen); "" without an error.
  function failureText(status) {
    var s = status || {};
    if (s.reason === "cloud-unreachable") return UNREACHABLE_TEXT;
    return s.error ? DEFAULT_FAILED_TEXT : "";
  }

  function bindRetry(prefix, serviceBase) {
    var btn = document.getElementById(panelIds(prefix).retryBtn);
    if (!btn || btn.dataset.pairingRetryBound === "1") return;
    btn.dataset.pairingRetryBound = "1";
    btn.addEventListener("click", function () {
      if (btn.disabled) return;
      btn.disabled = true;
      var done = function () {
        btn.disabled = false;
      };
      try {
        fetch(serviceBase + "/pairing/retry", { method: "POST", credentials: "omit" }).then(done, done);
      } catch (_) {
        done();
      }
    });
  }

  window.OrvekPairingOverlay = {
    PHASE: PHASE,
    resolvePhase: resolvePhase,
    applyPhase: applyPhase,
    bindRetry: bindRetry,
    failureText: failureText,
    panelIds: panelIds,
  };
})();
