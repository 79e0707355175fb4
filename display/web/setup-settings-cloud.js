/*
 * The settings page's cloud tab: whether the player is bound to the cloud, the switch from local
 * mode, binding by QR code or by a six-digit code, and binding again. The pairing itself is the
 * service's; the tab starts it, follows its status and shows it. Fills OrvekSettings.cloud, the
 * hooks the rest of the page calls.
 */
(function () {
  "use strict";

  var S = window.OrvekSettings;
  var D = S.D;
  var page = S.page;
  var $ = S.$;
  var trimmed = S.trimmed;

  var SERVICE = D ? D.SERVICE : window.OrvekService.BASE;
  var QR_PASS_MS = 2500;
  var QR_SIZE = 240;
  // A service that accepts and never answers must not stop the passes for good.
  var READ_TIMEOUT_MS = 10000;

  var TEXT = {
    enableAsk: "Включить облачный режим?",
    // leaving local mode clears its playlist and the media files it uploaded
    enableAskLocal: "Включить облачный режим? Локальный плейлист и медиафайлы будут удалены.",
    enableOk: "Включить",
    enableFailed: "Не удалось переключить режим",
    rebindAsk: "Привязать плеер заново? Текущая привязка будет сброшена.",
    rebindOk: "Да",
    rebindFailed: "Не удалось начать повторную привязку",
    pairingFailed: "Не удалось подключиться. Повторите ещё раз.",
    fullscreen: "Полный экран",
  };

  var method = "qr";
  var qrTimer = null;
  var passBusy = false;
  // The QR code on screen, and a token that a hide bumps so a late drawing is dropped.
  var qrShown = "";
  var qrToken = 0;
  var qrWarned = false;
  var painter = window.OrvekQr ? window.OrvekQr.painter(QR_SIZE) : null;
  // While the old link is being dropped the service still says linked: passes must not read that
  // as a finished binding.
  var unlinking = false;

  function cfgNow() {
    return page.lastPublicConfig || {};
  }

  function hidden(id, hide) {
    var el = $(id);
    if (el) el.classList.toggle("hidden", hide);
  }

  function shown(id) {
    var el = $(id);
    return !!el && !el.classList.contains("hidden");
  }

  function withTimeout(promise) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        reject(new Error("timeout"));
      }, READ_TIMEOUT_MS);
      promise.then(
        function (v) {
          clearTimeout(timer);
          resolve(v);
        },
        function (err) {
          clearTimeout(timer);
          reject(err);
        }
      );
    });
  }

  // A fresh read of a route; a non-2xx answer is null.
  function readFresh(path) {
    return window.OrvekService.fetchWithin(SERVICE + path, { method: "GET", cache: "no-store", credentials: "omit" }, READ_TIMEOUT_MS, function (res) {
      return res.ok ? res.json() : null;
    });
  }

  // --- which view shows ---------------------------------------------------------------------------

  function sync() {
    var cfg = cfgNow();
    var linked = cfg.linked === true;
    var open = page.cloudBindUnlocked === true;
    var mode = S.activeMode ? S.activeMode() : "";
    var linkedView = linked && !open;
    var enable = !linked && (mode === "local" || mode === "") && !open;
    var bindView = open && !linkedView;
    hidden("cloud-linked-view", !linkedView);
    hidden("cloud-enable-wrap", !enable);
    hidden("cloud-bind-view", !bindView);
    var view = $("cloud-bind-view");
    if (view) view.classList.toggle("settings__panel--inactive", !bindView);
    if (!bindView) {
      stopQr();
      hideQr();
    }
  }

  // --- cloud state ----------------------------------------------------------------------------------

  function load() {
    if (!D) return Promise.resolve();
    return D.fetchPublicConfig().then(
      function (cfg) {
        page.lastPublicConfig = cfg || {};
        if (S.updateAttractionEntry) S.updateAttractionEntry();
        if (S.updateModeTabDots) S.updateModeTabDots(false);
        if (page.lastPublicConfig.linked !== true) {
          sync();
          if (page.cloudBindUnlocked) showBind("");
          return;
        }
        return D.fetchPlayerInfo().then(
          function (info) {
            showLinked(page.lastPublicConfig, info);
          },
          function () {
            // the service could not answer at all: the configuration alone, marked stale
            showLinked(page.lastPublicConfig, { stale: true });
          }
        );
      },
      function () {
        sync();
      }
    );
  }

  function showLinked(cfg, info) {
    cfg = cfg || {};
    info = info && typeof info === "object" ? info : { stale: true };
    page.cloudBindUnlocked = false;
    stopQr();
    if (S.updateModeTabDots) S.updateModeTabDots(false);
    sync();
    hidden("cloud-stale", info.stale !== true);
    if (S.currentTab && S.currentTab() === "cloud") {
      S.writeAddress(function (p) {
        p.delete("bind");
      });
    }
    var start = trimmed(info.startTime) || trimmed(cfg.startTime);
    var end = trimmed(info.endTime) || trimmed(cfg.endTime);
    var resolution = trimmed(info.screenResolution);
    D.showText($("info-name"), trimmed(info.name) || cfg.playerName);
    D.showText($("info-capsule"), info.capsuleName);
    D.showText($("info-location"), info.locationName);
    D.showText($("info-schedule"), start && end ? start + " — " + end : start || end);
    D.showText($("info-resolution"), resolution ? resolution.replace(":", " × ") : TEXT.fullscreen);
    D.showText($("info-domain"), D.formatProjectHost(cfg.projectDomain, cfg.environment));
    D.showText($("info-playlist"), info.playlistName);
    D.showText($("info-player-id"), trimmed(info.id) || cfg.playerId);
  }

  // --- the binding view -------------------------------------------------------------------------------

  function overrideAllowed(cfg) {
    return (cfg || {}).allowDomainOverride !== false;
  }

  function applyDomainPolicy(cfg) {
    cfg = cfg || {};
    var input = $("project-domain");
    var label = $("project-domain-label");
    if (!input) return;
    var stamp = trimmed(cfg.stampProjectDomain);
    if (!overrideAllowed(cfg)) {
      input.value = stamp || trimmed(cfg.projectDomain);
      input.readOnly = true;
      if (label) label.classList.add("hidden");
    } else {
      input.readOnly = false;
      if (label) label.classList.remove("hidden");
      if (!input.value.trim() && stamp) input.value = stamp;
    }
  }

  function codeBoxes() {
    var host = $("code-inputs");
    return host ? Array.prototype.slice.call(host.querySelectorAll("input")) : [];
  }

  function updateSubmit() {
    var input = $("project-domain");
    D.updateSubmit($("cloud-submit"), input ? input.value : "", D.readCode(codeBoxes()));
  }

  function validMethod(m) {
    return m === "qr" || m === "code" ? m : "";
  }

  function showBind(prefill, bindTab) {
    sync();
    if (!shown("cloud-bind-view")) return;
    setMethod(validMethod(bindTab) || validMethod(S.params ? S.params().bind : "") || "qr");
    applyDomainPolicy(cfgNow());
    var input = $("project-domain");
    if (input && prefill && overrideAllowed(cfgNow())) input.value = prefill;
    updateSubmit();
  }

  function setMethod(m) {
    method = m;
    var buttons = document.querySelectorAll("[data-cloud-tab]");
    for (var i = 0; i < buttons.length; i++) {
      var on = buttons[i].getAttribute("data-cloud-tab") === m;
      buttons[i].classList.toggle("settings__subtab--active", on);
      buttons[i].setAttribute("aria-selected", on ? "true" : "false");
    }
    hidden("cloud-panel-qr", m !== "qr");
    hidden("cloud-panel-code", m !== "code");
    if (S.params && S.params().tab === "cloud") {
      S.writeAddress(function (p) {
        p.set("bind", m);
      });
    }
    if (m === "qr") {
      startQr();
    } else {
      stopQr();
      hideQr();
    }
  }

  // --- QR polling -------------------------------------------------------------------------------------

  function qrActive() {
    return shown("cloud-bind-view") && method === "qr" && !!S.currentTab && S.currentTab() === "cloud";
  }

  function startQr() {
    if (qrTimer != null || !qrActive()) return;
    qrTimer = setInterval(pass, QR_PASS_MS);
    pass();
  }

  function stopQr() {
    if (qrTimer != null) {
      clearInterval(qrTimer);
      qrTimer = null;
    }
  }

  // One pass at a time: a slow service skips passes instead of piling requests up.
  function pass() {
    if (!qrActive() || passBusy || !D) return;
    passBusy = true;
    withTimeout(D.fetchPublicConfig())
      .then(function (cfg) {
        page.lastPublicConfig = cfg || {};
        return Promise.all([
          readFresh("/pairing/status").catch(function () {
            return null;
          }),
          readFresh("/state").catch(function () {
            return null;
          }),
        ]).then(function (answers) {
          if (unlinking || !qrActive()) return;
          var cfgRead = page.lastPublicConfig;
          var status = answers[0] && typeof answers[0] === "object" ? answers[0] : null;
          var state = answers[1];
          if (cfgRead.linked === true) {
            if (page.cloudBindUnlocked) {
              var ps = status ? status.state : "";
              if (ps === "failed" || ps === "connecting") {
                applyBindPhase(cfgRead, status, state);
                return;
              }
              page.cloudBindUnlocked = false;
              stopQr();
              window.location.href = "index.html";
              return;
            }
            stopQr();
            return load();
          }
          var phase = applyBindPhase(cfgRead, status, state);
          var text = status && typeof status.qr === "string" ? status.qr : "";
          var O = window.OrvekPairingOverlay;
          if (text && (phase == null || (O && phase === O.PHASE.QR))) renderQr(text);
        });
      })
      .catch(function () {
        // the next pass tries again
      })
      .then(function () {
        passBusy = false;
      });
  }

  function applyBindPhase(cfg, status, state) {
    var O = window.OrvekPairingOverlay;
    if (!O || !status) return null;
    var G = window.OrvekPlaybackGate;
    var gate = G && typeof G.computePlaybackGate === "function" ? G.computePlaybackGate(cfg, state) : { allowed: false };
    var phase = O.resolvePhase({ pairingStatus: status, cfg: cfg, gate: gate, playbackStarted: false });
    // the service's own error text never reaches the screen
    var why = typeof O.failureText === "function" ? O.failureText(status) : status.error ? TEXT.pairingFailed : "";
    O.applyPhase("cloud-bind", phase, { errorMessage: why });
    if (!(phase === O.PHASE.QR && typeof status.qr === "string" && status.qr)) hideQr();
    return phase;
  }

  function hideQr() {
    qrToken++;
    qrShown = "";
    var wrap = $("cloud-bind-qr-wrapper");
    var host = $("cloud-bind-qr-host");
    if (wrap) wrap.classList.add("hidden");
    if (host) host.textContent = "";
  }

  function renderQr(text) {
    var wrap = $("cloud-bind-qr-wrapper");
    var host = $("cloud-bind-qr-host");
    if (!wrap || !host || !text) {
      hideQr();
      return;
    }
    if (text === qrShown && !wrap.classList.contains("hidden")) return;
    if (!painter) return;
    var token = qrToken;
    window.OrvekQr.load().then(
      function () {
        if (token !== qrToken || !qrActive()) return;
        painter.paint(host, text);
        qrShown = text;
        wrap.classList.remove("hidden");
      },
      function (err) {
        if (qrWarned) return;
        qrWarned = true;
        try {
          console.warn("[settings] pairing QR lib", err);
        } catch (_) {
          // no console
        }
      }
    );
  }

  // --- actions ----------------------------------------------------------------------------------------

  function enableCloud() {
    S.confirmAction(page.localModeEnabled ? TEXT.enableAskLocal : TEXT.enableAsk, TEXT.enableOk)
      .then(function (yes) {
        if (!yes) return;
        S.clearMessages();
        var off = page.localModeEnabled
          ? D.disableLocalMode().then(function () {
              page.localModeEnabled = false;
              return S.reloadLocal();
            })
          : Promise.resolve();
        return off.then(function () {
          page.cloudBindUnlocked = true;
          sync();
          applyDomainPolicy(cfgNow());
          S.setTab("cloud");
          retryPairing();
        });
      })
      .catch(function (err) {
        S.showError(S.messageOf(err) || TEXT.enableFailed);
      });
  }

  // A link asked for: a pairing that waits out its pause after failures tries again at once (the
  // answer shows with the next pass).
  function retryPairing() {
    try {
      fetch(SERVICE + "/pairing/retry", { method: "POST", credentials: "omit" }).catch(function () {});
    } catch (_) {
      // no fetch: the pairing's own retry comes later
    }
  }

  function rebind() {
    var btn = $("cloud-rebind-btn");
    S.confirmAction(TEXT.rebindAsk, TEXT.rebindOk)
      .then(function (yes) {
        if (!yes) return;
        S.clearMessages();
        if (btn) btn.disabled = true;
        page.cloudBindUnlocked = true;
        unlinking = true;
        var cfg = cfgNow();
        showBind(D.formatProjectHost(cfg.projectDomain, cfg.environment));
        return D.unlinkCloud()
          .then(function () {
            return D.fetchPublicConfig();
          })
          .then(function (fresh) {
            unlinking = false;
            page.lastPublicConfig = fresh || {};
            showBind(D.formatProjectHost(page.lastPublicConfig.projectDomain, page.lastPublicConfig.environment));
            updateSubmit();
          })
          .catch(function (err) {
            unlinking = false;
            page.cloudBindUnlocked = false;
            return load().then(function () {
              S.showError(S.messageOf(err) || TEXT.rebindFailed);
            });
          });
      })
      .then(
        function () {
          if (btn) btn.disabled = false;
        },
        function () {
          if (btn) btn.disabled = false;
        }
      );
  }

  function wire() {
    S.on("cloud-enable-btn", "click", enableCloud);
    S.on("cloud-rebind-btn", "click", rebind);
    var buttons = document.querySelectorAll("[data-cloud-tab]");
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].addEventListener("click", function (ev) {
        setMethod(ev.currentTarget.getAttribute("data-cloud-tab"));
      });
    }
    var boxes = codeBoxes();
    D.wireCodeInputs(boxes);
    boxes.forEach(function (box) {
      box.addEventListener("input", updateSubmit);
    });
    S.on("project-domain", "input", updateSubmit);
    S.on("cloud-bind-form", "submit", function (ev) {
      ev.preventDefault();
      var input = $("project-domain");
      var code = D.readCode(codeBoxes());
      D.bindPlayer(input ? input.value : "", code, $("cloud-bind-error"), $("cloud-submit"), "setup.html?tab=cloud", codeBoxes());
    });
    if (window.OrvekPairingOverlay) window.OrvekPairingOverlay.bindRetry("cloud-bind", SERVICE);
  }

  S.cloud.wire = wire;
  S.cloud.load = load;
  S.cloud.sync = sync;
  S.cloud.enter = function () {
    return load();
  };
  S.cloud.leave = function () {
    stopQr();
  };
  S.cloud.forgetBind = function () {
    page.cloudBindUnlocked = false;
    sync();
  };
})();
