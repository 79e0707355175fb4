/*
 * The settings page (setup.html): its address, the tabs and their mode indicators, the local tab
 * filled from the service's answers, and the page's start-up. The sections it builds on are in the
 * setup-settings-*.js scripts loaded before it (setup-settings-state.js lists them).
 */
(function () {
  "use strict";

  var S = window.OrvekSettings;
  var D = S.D;
  var TEXT = S.TEXT;
  var editor = S.editor;
  var page = S.page;
  var $ = S.$;
  var str = S.str;
  var lower = S.lower;
  var on = S.on;
  var showError = S.showError;
  var messageOf = S.messageOf;

  var DEFAULT_START = "08:00";
  var DEFAULT_END = "22:00";

  var currentTab = "local";
  var lastLocalState = null;

  // --- address ------------------------------------------------------------------------------------

  function params() {
    var p = new URLSearchParams(window.location.search);
    return { tab: lower(p.get("tab")), view: lower(p.get("view")), bind: lower(p.get("bind")) };
  }

  function validView(view) {
    return view === "playlist" || view === "settings" ? view : "";
  }

  function writeAddress(change) {
    var url = new URL(window.location.href);
    var p = url.searchParams;
    change(p);
    var query = p.toString();
    window.history.replaceState(window.history.state, "", url.pathname + (query ? "?" + query : "") + url.hash);
  }

  // --- tabs ---------------------------------------------------------------------------------------

  function setLocalTab(view) {
    view = validView(view) || "playlist";
    var buttons = document.querySelectorAll("[data-local-tab]");
    for (var i = 0; i < buttons.length; i++) {
      var on = buttons[i].getAttribute("data-local-tab") === view;
      buttons[i].classList.toggle("settings__subtab--active", on);
      buttons[i].setAttribute("aria-selected", on ? "true" : "false");
    }
    var playlist = $("local-panel-playlist");
    var settings = $("local-panel-settings");
    if (playlist) playlist.classList.toggle("hidden", view !== "playlist");
    if (settings) settings.classList.toggle("hidden", view !== "settings");
    if (currentTab === "local") {
      writeAddress(function (p) {
        p.set("view", view);
      });
    }
  }

  // first: the tab named by the address at start, shown before the service has answered.
  function setTab(tab, first) {
    var leaving = currentTab;
    currentTab = tab;
    var buttons = document.querySelectorAll(".settings__tab[data-tab]");
    for (var i = 0; i < buttons.length; i++) {
      var on = buttons[i].getAttribute("data-tab") === tab;
      buttons[i].classList.toggle("settings__tab--active", on);
      buttons[i].setAttribute("aria-selected", on ? "true" : "false");
    }
    var localPanel = $("tab-local");
    var cloudPanel = $("tab-cloud");
    if (localPanel) localPanel.classList.toggle("hidden", tab !== "local");
    if (cloudPanel) cloudPanel.classList.toggle("hidden", tab !== "cloud");
    var toolbar = $("local-toolbar");
    if (toolbar) toolbar.classList.toggle("hidden", tab !== "local");
    document.documentElement.classList.remove("settings--start-cloud");
    S.cloud.sync();

    var view = validView(params().view);
    writeAddress(function (p) {
      p.set("tab", tab);
      if (tab === "local") p.set("view", view || "playlist");
      else p.delete("view");
      if (tab !== "cloud") p.delete("bind");
    });
    if (tab === "local") setLocalTab(view || "playlist");
    if (tab === "cloud" && !first) S.cloud.enter();
    if (leaving === "cloud" && tab !== "cloud") S.cloud.leave();
  }

  function wireTabButtons() {
    var buttons = document.querySelectorAll(".settings__tab[data-tab]");
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].addEventListener("click", function (ev) {
        setTab(ev.currentTarget.getAttribute("data-tab"));
      });
    }
  }

  // --- mode indicators ----------------------------------------------------------------------------

  function activeMode() {
    var cfg = page.lastPublicConfig || {};
    var st = lastLocalState || {};
    if (cfg.localMode === true || st.mode === "local") return "local";
    if (cfg.linked === true) return "cloud";
    return "";
  }

  function setDot(id, state, title) {
    var dot = $(id);
    if (!dot) return;
    dot.classList.remove("settings__dot--off", "settings__dot--on", "settings__dot--warn");
    dot.classList.add("settings__dot--" + state);
    dot.title = title;
  }

  function updateModeTabDots(loading) {
    if (loading) {
      setDot("local-tab-dot", "off", TEXT.loading);
      setDot("cloud-tab-dot", "off", TEXT.loading);
      return;
    }
    var mode = activeMode();
    var st = lastLocalState || {};
    if (mode === "local") {
      if (st.planOk === true && st.inventoryOk === true) setDot("local-tab-dot", "on", TEXT.modeOn);
      else setDot("local-tab-dot", "warn", TEXT.modeTrouble);
    } else {
      setDot("local-tab-dot", "off", TEXT.modeOff);
    }
    if (mode === "cloud") setDot("cloud-tab-dot", "on", TEXT.modeOn);
    else setDot("cloud-tab-dot", "off", TEXT.modeOff);
  }

  // --- applying the service's answers -------------------------------------------------------------

  function updateAttractionEntry() {
    var attractions = S.isLocalAttractionAvailable();
    var entry = $("media-add-attraction");
    var input = $("attraction-upload-input");
    if (entry) entry.classList.toggle("hidden", !attractions);
    if (input) input.classList.add("hidden");
    if (input) input.disabled = !attractions;
  }

  function applyLocalEditor(st, cfg) {
    st = st || {};
    if (cfg) page.lastPublicConfig = cfg;
    lastLocalState = st;
    editor.items = Array.isArray(st.items)
      ? st.items.map(function (it) {
          return Object.assign({}, it);
        })
      : [];
    editor.mediaFiles = Array.isArray(st.mediaFiles) ? st.mediaFiles.slice() : [];
    editor.mediaLastDir = str(st.mediaLastDir);
    editor.startTime = str(st.startTime);
    editor.endTime = str(st.endTime);
    editor.pendingFiles = [];
    editor.pendingPaths = [];
    page.localModeEnabled = !!(page.lastPublicConfig && page.lastPublicConfig.localMode === true) || st.mode === "local";

    D.setTimeField($("schedule-start"), editor.startTime || DEFAULT_START);
    D.setTimeField($("schedule-end"), editor.endTime || DEFAULT_END);
    S.applyScreenResolution(page.lastPublicConfig ? page.lastPublicConfig.screenResolution : "");

    ["local-panel-playlist", "local-panel-settings"].forEach(function (id) {
      var el = $(id);
      if (el) el.classList.toggle("settings__panel--inactive", !page.localModeEnabled);
    });

    updateAttractionEntry();

    S.cloud.sync();
    updateModeTabDots(false);
    S.renderPlaylist();
    S.markSaved();
  }

  S.applyLocalEditor = applyLocalEditor;
  S.updateAttractionEntry = updateAttractionEntry;
  S.updateModeTabDots = updateModeTabDots;
  S.activeMode = activeMode;
  S.setTab = setTab;
  S.currentTab = function () {
    return currentTab;
  };
  S.params = params;
  S.writeAddress = writeAddress;

  function reloadLocal() {
    updateModeTabDots(true);
    return D.fetchPublicConfig().then(function (cfg) {
      return D.fetchLocalEditor().then(function (st) {
        applyLocalEditor(st, cfg);
      });
    });
  }

  S.reloadLocal = reloadLocal;

  // --- wiring -------------------------------------------------------------------------------------

  function wireLocal() {
    var subtabs = document.querySelectorAll("[data-local-tab]");
    for (var i = 0; i < subtabs.length; i++) {
      subtabs[i].addEventListener("click", function (ev) {
        setLocalTab(ev.currentTarget.getAttribute("data-local-tab"));
      });
    }
    S.wireAddMedia();
    S.wireSave();
  }

  function init() {
    try {
      on("settings-close", "click", function () {
        window.location.href = "index.html";
      });
      var named = params().tab;
      if (named === "monitoring") {
        window.location.replace("monitoring.html");
        return;
      }
      if (named !== "local" && named !== "cloud") named = "";
      if (!D) {
        showError(TEXT.serviceDown);
        return;
      }
      if (named) setTab(named, true);
      wireLocal();
      S.cloud.wire();
      reloadLocal()
        .then(function () {
          return S.cloud.load();
        })
        .then(function () {
          wireTabButtons();
          if (!named) setTab(page.lastPublicConfig && page.lastPublicConfig.linked === true ? "cloud" : "local");
        })
        .catch(function (err) {
          showError(messageOf(err) || TEXT.serviceDown);
        });
    } catch (_) {
      showError(TEXT.initFailed);
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
