/*
 * OrvekWindowLayout: keeps the page's own chrome in step with the window layout the service
 * dictates and lets the operator drag a fixed-size window by its drag strips. Placing and sizing
 * the window itself is the display program's business.
 */
(function () {
  "use strict";

  var SERVICE = window.OrvekService.BASE;
  var DRAG_SELECTORS = ".player-top-bar__drag, .bootstrap-drag";
  var REFRESH_MS = 15000;
  var DRAG_REGION_ATTR = "data-orvek-drag-region";
  var NO_DRAG_SELECTORS = 'button, a, input, select, textarea, [role="menu"]';

  var mode = "fullscreen";
  var wired = new WeakSet();

  function publicWindowApi() {
    var g = window.OrvekNative;
    if (!g || !g.window || typeof g.window.getCurrent !== "function") return null;
    return g.window;
  }

  function internalInvoke() {
    var g = window.OrvekNativeInternal;
    return g && typeof g.invoke === "function" ? g : null;
  }

  function invokeDragCommand() {
    var internal = internalInvoke();
    if (!internal) return;
    try {
      Promise.resolve(internal.invoke("start_window_drag", {})).catch(function () {});
    } catch (_) {
      // a failed drag leaves the window where it is
    }
  }

  function startWindowDrag(ev) {
    if (ev.button !== 0) return;
    ev.preventDefault();
    ev.stopPropagation();
    var api = publicWindowApi();
    if (!api) {
      invokeDragCommand();
      return;
    }
    var started;
    try {
      var current = api.getCurrent();
      started = Promise.resolve(current.startDragging());
    } catch (e) {
      started = Promise.reject(e);
    }
    started.catch(invokeDragCommand);
  }

  function clearAppRegion(el) {
    el.removeAttribute(DRAG_REGION_ATTR);
    el.style.removeProperty("-webkit-app-region");
    el.style.removeProperty("app-region");
  }

  function applyWindowedChrome(layout) {
    var windowed = !!layout && layout.mode === "fixed";
    mode = windowed ? "fixed" : "fullscreen";
    document.documentElement.classList.toggle("player--windowed", windowed);
    if (document.body) document.body.classList.toggle("player--windowed", windowed);

    var strips = document.querySelectorAll(DRAG_SELECTORS);
    for (var i = 0; i < strips.length; i++) {
      var el = strips[i];
      if (windowed && !wired.has(el)) {
        el.addEventListener("mousedown", startWindowDrag);
        wired.add(el);
      }
      clearAppRegion(el);
    }

    var bar = document.getElementById("player-top-bar");
    if (bar) {
      var controls = bar.querySelectorAll(NO_DRAG_SELECTORS);
      for (var j = 0; j < controls.length; j++) {
        controls[j].setAttribute(DRAG_REGION_ATTR, "false");
        controls[j].style.setProperty("-webkit-app-region", "no-drag");
        controls[j].style.setProperty("app-region", "no-drag");
      }
    }

    document.dispatchEvent(new CustomEvent("orvek:window-layout", { detail: layout }));
  }

  // Never rejects: any failure answers null and leaves the page as it was.
  function refreshWindowLayout() {
    var request;
    try {
      request = fetch(SERVICE + "/config/window-layout", { cache: "no-store", credentials: "omit" });
    } catch (e) {
      return Promise.resolve(null);
    }
    return request
      .then(function (res) {
        if (!res.ok) throw new Error("window-layout HTTP " + res.status);
        return res.json();
      })
      .then(function (layout) {
        if (!layout || typeof layout !== "object") return null;
        applyWindowedChrome(layout);
        return layout;
      })
      .catch(function () {
        return null;
      });
  }

  function begin() {
    refreshWindowLayout();
    setInterval(refreshWindowLayout, REFRESH_MS);
  }

  window.OrvekWindowLayout = {
    refresh: refreshWindowLayout,
    isWindowed: function () {
      return mode === "fixed";
    },
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", begin);
  else begin();
})();
