/*
 * OrvekChrome: the operator's controls around the content of the display page: a top bar that
 * shows on mouse movement, its menu, the stop-player dialog, the version watermark of
 * non-production builds and hiding of the resting cursor. It finds its elements by id in the
 * page's markup and does nothing on a page without the top bar.
 */
(function () {
  "use strict";

  var BAR_IDLE_MS = 2500;
  var CURSOR_IDLE_MS = 3000;
  var DRAG_REGION_ATTR = "data-orvek-drag-region";
  var STOP_QUESTION = "Остановить плеер? Служба и экран будут остановлены.";
  var STOP_FAILED = "Не удалось остановить плеер: ";

  // The entries the chrome adds to the menu when they apply.
  var ENTRIES = {
    plugins: { id: "player-top-bar-plugins", text: "Плагины" },
    monitoring: { id: "player-top-bar-monitoring", text: "Мониторинг" },
    "dev-console": { id: "player-top-bar-dev-console", text: "Консоль" },
  };

  var bar = null;
  var menu = null;
  var menuBtn = null;
  var watermark = null;
  var menuOpen = false;
  var barTimer = null;
  var cursorTimer = null;
  var buildInfo = null;
  var mediaLabel = "";
  var layoutKey = null;
  var inflight = {};
  var initialised = false;

  function $(id) {
    return document.getElementById(id);
  }

  function service() {
    return window.OrvekService.BASE;
  }

  function go(page) {
    window.location.href = page;
  }

  function isNonProd(info) {
    if (!info) return false;
    if (info.debug === true) return true;
    var env = String(info.environment || info.buildEnvironment || "").toLowerCase();
    return env !== "" && env !== "prod" && env !== "production";
  }

  // --- bar, cursor, drag strip ------------------------------------------------------------------

  function barVisible() {
    return !!bar && bar.classList.contains("player-top-bar--visible");
  }

  function isWindowed() {
    var wl = window.OrvekWindowLayout;
    return !!(wl && typeof wl.isWindowed === "function" && wl.isWindowed());
  }

  function updateDragRegions() {
    if (!bar) return;
    var drag = isWindowed() && barVisible();
    var strips = bar.querySelectorAll(".player-top-bar__drag");
    for (var i = 0; i < strips.length; i++) {
      var el = strips[i];
      if (drag) {
        el.setAttribute(DRAG_REGION_ATTR, "true");
        el.style.setProperty("-webkit-app-region", "drag");
        el.style.setProperty("app-region", "drag");
      } else {
        el.removeAttribute(DRAG_REGION_ATTR);
        el.style.removeProperty("-webkit-app-region");
        el.style.removeProperty("app-region");
      }
    }
  }

  function hideBar() {
    if (!bar) return;
    if (barVisible()) {
      bar.classList.remove("player-top-bar--visible");
      updateDragRegions();
    }
  }

  function onBarIdle() {
    barTimer = null;
    // an open menu keeps the bar; closing it starts the wait again
    if (menuOpen) return;
    hideBar();
  }

  function showBar() {
    if (!bar) return;
    if (!barVisible()) {
      bar.classList.add("player-top-bar--visible");
      updateDragRegions();
    }
    clearTimeout(barTimer);
    barTimer = setTimeout(onBarIdle, BAR_IDLE_MS);
  }

  function armCursorTimer() {
    clearTimeout(cursorTimer);
    cursorTimer = setTimeout(function () {
      cursorTimer = null;
      document.documentElement.classList.add("cursor-idle");
    }, CURSOR_IDLE_MS);
  }

  function onPointerActivity() {
    document.documentElement.classList.remove("cursor-idle");
    armCursorTimer();
    showBar();
  }

  // The window-layout script announces every poll, changed or not; only a real change of the
  // layout hides the bar, so it does not vanish under the operator's pointer every 15 s.
  function onWindowLayout(ev) {
    var layout = (ev && ev.detail) || {};
    var key = [layout.mode, layout.width, layout.height].join("|");
    var changed = key !== layoutKey;
    layoutKey = key;
    if (changed && !menuOpen) hideBar();
    updateDragRegions();
  }

  // --- menu -------------------------------------------------------------------------------------

  function setMenuOpen(open) {
    menuOpen = open;
    if (menu) menu.classList.toggle("hidden", !open);
    if (menuBtn) menuBtn.setAttribute("aria-expanded", open ? "true" : "false");
    showBar();
  }

  function closeMenu() {
    if (menuOpen) setMenuOpen(false);
  }

  function toggleMenu() {
    var open = !menuOpen;
    setMenuOpen(open);
    if (open) {
      quiet(checkPlugins());
      quiet(checkConsole());
    }
  }

  function quiet(p) {
    if (p && typeof p.catch === "function") p.catch(function () {});
  }

  function onDocumentClick(ev) {
    if (!menuOpen) return;
    var t = ev.target;
    if (menu && menu.contains(t)) return;
    if (menuBtn && menuBtn.contains(t)) return;
    closeMenu();
  }

  function menuAction(fn) {
    return function (ev) {
      if (ev) ev.stopPropagation();
      closeMenu();
      fn();
    };
  }

  function openConsole() {
    var dc = window.OrvekDevConsole;
    if (dc && typeof dc.toggle === "function" && bar) dc.toggle();
    else go("dev-console.html");
  }

  var ACTIONS = {
    plugins: function () {
      go("plugins.html");
    },
    monitoring: function () {
      go("monitoring.html");
    },
    "dev-console": openConsole,
  };

  // Makes the menu hold exactly one entry of the kind when wanted, none otherwise.
  function placeEntry(kind, wanted) {
    if (!menu) return;
    var found = menu.querySelectorAll('[data-menu-item="' + kind + '"]');
    if (!wanted) {
      for (var i = 0; i < found.length; i++) found[i].remove();
      return;
    }
    if (found.length) {
      for (var j = 1; j < found.length; j++) found[j].remove();
      return;
    }
    var spec = ENTRIES[kind];
    var btn = document.createElement("button");
    btn.type = "button";
    btn.id = spec.id;
    btn.className = "player-top-bar__menu-item";
    btn.setAttribute("role", "menuitem");
    btn.setAttribute("data-menu-item", kind);
    btn.textContent = spec.text;
    btn.addEventListener("click", menuAction(ACTIONS[kind]));
    var about = $("player-top-bar-about");
    if (about && about.parentNode === menu) menu.insertBefore(btn, about);
    else menu.appendChild(btn);
  }

  // One check of a kind at a time: a second request while one runs shares it.
  function singleFlight(kind, run) {
    if (inflight[kind]) return inflight[kind];
    var p = Promise.resolve()
      .then(run)
      .then(
        function (wanted) {
          if (wanted !== undefined) placeEntry(kind, wanted);
        },
        function () {}
      )
      .then(function () {
        inflight[kind] = null;
      });
    inflight[kind] = p;
    return p;
  }

  function checkPlugins() {
    return singleFlight("plugins", function () {
      var api = window.OrvekPlugins;
      if (!buildInfo || !buildInfo.linked || !api || typeof api.fetchActivePlugins !== "function") return false;
      return api.fetchActivePlugins().then(
        function (list) {
          return Array.isArray(list) && list.length > 0;
        },
        function () {
          return false;
        }
      );
    });
  }

  function checkMonitoring() {
    return singleFlight("monitoring", function () {
      var d = window.OrvekDisplay;
      if (!d || typeof d.fetchPublicConfig !== "function") return undefined;
      // a failed read leaves the entry as it is
      return d.fetchPublicConfig().then(
        function (cfg) {
          return !!(cfg && cfg.monitoringAvailable === true);
        },
        function () {
          return undefined;
        }
      );
    });
  }

  function checkConsole() {
    return singleFlight("dev-console", function () {
      return isNonProd(buildInfo);
    });
  }

  function refreshPluginsMenu() {
    return checkPlugins();
  }

  // --- build information and watermark ------------------------------------------------------------

  function updateWatermark() {
    if (!watermark) return;
    if (!buildInfo || !isNonProd(buildInfo)) {
      watermark.classList.add("hidden");
      return;
    }
    var parts = ["v" + (buildInfo.productVersion || buildInfo.displayVersion || "?")];
    var env = String(buildInfo.environment || buildInfo.buildEnvironment || "");
    if (env) parts.push(env);
    if (mediaLabel) parts.push(mediaLabel);
    watermark.textContent = parts.join(" · ");
    watermark.classList.remove("hidden");
  }

  function onPlaybackMedia(ev) {
    var label = ev && ev.detail && ev.detail.label != null ? String(ev.detail.label) : "";
    mediaLabel = label.trim();
    updateWatermark();
  }

  // Never rejects: a service that is offline leaves everything as it was.
  function refreshBuildInfo() {
    var d = window.OrvekDisplay;
    if (!d || typeof d.fetchPublicConfig !== "function") return Promise.resolve(null);
    return d.fetchPublicConfig().then(
      function (info) {
        buildInfo = info || null;
        updateWatermark();
        return Promise.all([checkPlugins(), checkMonitoring(), checkConsole()]).then(function () {
          return info;
        });
      },
      function () {
        return null;
      }
    );
  }

  // --- dialog and stop ----------------------------------------------------------------------------

  // Answers true for the confirm button; false for cancel or the backdrop; Escape answers false
  // with cancel shown and true without.
  function playerDialog(message, options) {
    options = options || {};
    var showCancel = options.showCancel !== false;
    var dlg = $("player-confirm");
    var msg = $("player-confirm-message");
    var ok = $("player-confirm-ok");
    var cancel = $("player-confirm-cancel");
    if (!dlg || !msg || !ok || !cancel) {
      if (!showCancel) {
        window.alert(message);
        return Promise.resolve(true);
      }
      return Promise.resolve(!!window.confirm(message));
    }
    msg.textContent = message;
    ok.textContent = options.okLabel || (showCancel ? "Остановить" : "OK");
    cancel.textContent = options.cancelLabel || "Отмена";
    cancel.classList.toggle("hidden", !showCancel);
    var actions = dlg.querySelector(".player-confirm__actions");
    if (actions) actions.classList.toggle("player-confirm__actions--single", !showCancel);
    dlg.classList.remove("hidden");
    (showCancel ? cancel : ok).focus();

    return new Promise(function (resolve) {
      function finish(answer) {
        ok.removeEventListener("click", onOk);
        cancel.removeEventListener("click", onCancel);
        dlg.removeEventListener("click", onBackdrop);
        document.removeEventListener("keydown", onKey, true);
        dlg.classList.add("hidden");
        resolve(answer);
      }
      function onOk(ev) {
        ev.stopPropagation();
        finish(true);
      }
      function onCancel(ev) {
        ev.stopPropagation();
        finish(false);
      }
      function onBackdrop(ev) {
        if (ev.target === dlg) finish(false);
      }
      function onKey(ev) {
        if (ev.key !== "Escape") return;
        ev.preventDefault();
        finish(!showCancel);
      }
      ok.addEventListener("click", onOk);
      cancel.addEventListener("click", onCancel);
      dlg.addEventListener("click", onBackdrop);
      document.addEventListener("keydown", onKey, true);
    });
  }

  function twoFrames() {
    return new Promise(function (resolve) {
      var raf = window.requestAnimationFrame;
      if (typeof raf !== "function") return setTimeout(resolve, 0);
      raf(function () {
        raf(resolve);
      });
    });
  }

  function postStop() {
    var request;
    try {
      request = fetch(service() + "/runtime/stop", { method: "POST", credentials: "omit" });
    } catch (e) {
      request = Promise.reject(e);
    }
    return request.then(function (res) {
      if (!res.ok) throw new Error("HTTP " + res.status);
    });
  }

  function stopPlayer() {
    return twoFrames()
      .then(function () {
        return playerDialog(STOP_QUESTION, { okLabel: "Остановить", cancelLabel: "Отмена" });
      })
      .then(function (confirmed) {
        if (!confirmed) return;
        // on success the service stops this program; the page has nothing more to do
        return postStop().catch(function (err) {
          var text = err && err.message ? err.message : String(err);
          return playerDialog(STOP_FAILED + text, { showCancel: false });
        });
      });
  }

  // --- set-up -------------------------------------------------------------------------------------

  function init() {
    if (initialised) return;
    bar = $("player-top-bar");
    if (!bar) return;
    initialised = true;
    menu = $("player-top-bar-menu");
    menuBtn = $("player-top-bar-menu-btn");
    watermark = $("player-watermark");

    if (menuBtn) {
      menuBtn.setAttribute("aria-haspopup", "menu");
      menuBtn.setAttribute("aria-expanded", "false");
      menuBtn.addEventListener("click", function (ev) {
        ev.stopPropagation();
        toggleMenu();
      });
    }
    var fixed = [
      ["player-top-bar-settings", function () {
        go("setup.html");
      }],
      ["player-top-bar-stop", function () {
        quiet(stopPlayer());
      }],
      ["player-top-bar-about", function () {
        go("about.html");
      }],
    ];
    fixed.forEach(function (f) {
      var el = $(f[0]);
      if (el) el.addEventListener("click", menuAction(f[1]));
    });
    document.addEventListener("click", onDocumentClick);
    document.addEventListener("mousemove", onPointerActivity);
    document.addEventListener("mousedown", onPointerActivity);
    document.addEventListener("orvek:window-layout", onWindowLayout);
    document.addEventListener("orvek:playback-media", onPlaybackMedia);

    armCursorTimer();
    updateDragRegions();
    quiet(refreshBuildInfo());
  }

  window.OrvekChrome = {
    BAR_IDLE_MS: BAR_IDLE_MS,
    CURSOR_IDLE_MS: CURSOR_IDLE_MS,
    init: init,
    refreshBuildInfo: refreshBuildInfo,
    isNonProd: isNonProd,
    refreshPluginsMenu: refreshPluginsMenu,
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
