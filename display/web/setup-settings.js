/*
 * The settings page (setup.html): tabs and address, mode indicators, messages, the confirmation
 * dialog and the local tab with its playlist editor, playing hours, window size and uploads.
 * All state lives in this page; leaving it discards unsaved rows and queued files.
 */
(function () {
  "use strict";

  var D = window.OrvekDisplay;

  var TEXT = {
    loading: "Загрузка…",
    modeOn: "Режим включён",
    modeTrouble: "Режим включён, есть проблемы",
    modeOff: "Режим не включён",
    save: "Сохранить",
    enable: "Включить локальный режим",
    saved: "Сохранено",
    saveFailed: "Не удалось сохранить",
    scheduleMissing: "Укажите расписание: часы и минуты",
    sizeMissing: "Укажите ширину и высоту окна",
    uploadFailed: "Не удалось загрузить файл",
    fileAdded: "Файл добавлен — нажмите «Сохранить»",
    fileQueued: "Файл в очереди — нажмите «Сохранить и включить»",
    attractionUnavailable: "Загрузка аттракционов недоступна в этой сборке",
    attractionExpected: "Выберите файл .attraction",
    streamHttps: "Укажите адрес потока по HTTPS",
    streamFailed: "Не удалось добавить поток",
    streamAdded: "Поток добавлен — нажмите «Сохранить»",
    serviceDown: "Сервис недоступен",
    initFailed: "Ошибка инициализации",
  };

  var DEFAULT_START = "08:00";
  var DEFAULT_END = "22:00";
  var DRAG_THRESHOLD_PX = 5;
  var STREAM_LABEL_MAX = 48;
  var STREAM_LABEL_KEEP = 45;

  // --- page state ---------------------------------------------------------------------------------

  var editor = {
    items: [],
    mediaFiles: [],
    pendingFiles: [],
    pendingPaths: [],
    mediaLastDir: "",
    startTime: "",
    endTime: "",
  };
  var localModeEnabled = false;
  var cloudBindUnlocked = false;
  var lastPublicConfig = null;
  var lastLocalState = null;
  var savedBaseline = null;
  var saving = false;
  var currentTab = "local";
  var drag = null;

  // The cloud tab's side of the page. Without the cloud tab's code these stay no-ops and the page
  // works as a local-mode editor alone.
  var cloud = {
    wire: function () {},
    load: function () {
      return Promise.resolve();
    },
    sync: function () {},
    enter: function () {},
    leave: function () {},
    forgetBind: function () {
      cloudBindUnlocked = false;
    },
  };

  function $(id) {
    return document.getElementById(id);
  }

  function str(v) {
    return v == null ? "" : String(v);
  }

  function trimmed(v) {
    return str(v).trim();
  }

  function lower(v) {
    return trimmed(v).toLowerCase();
  }

  // --- messages -----------------------------------------------------------------------------------

  function showSuccess(text) {
    var ok = $("settings-success");
    var err = $("settings-error");
    if (err) err.textContent = "";
    if (ok) ok.textContent = text;
  }

  function showError(text) {
    var ok = $("settings-success");
    var err = $("settings-error");
    if (ok) ok.textContent = "";
    if (err) err.textContent = text;
  }

  function clearMessages() {
    showSuccess("");
  }

  function clearError() {
    var err = $("settings-error");
    if (err) err.textContent = "";
  }

  // A command rejects with its plain text, a service call with an Error.
  function messageOf(err) {
    if (typeof err === "string") return err.trim();
    if (err && typeof err.message === "string") return err.message.trim();
    return "";
  }

  function formatError(err) {
    return messageOf(err) || TEXT.uploadFailed;
  }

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
    cloud.sync();

    var view = validView(params().view);
    writeAddress(function (p) {
      p.set("tab", tab);
      if (tab === "local") p.set("view", view || "playlist");
      else p.delete("view");
      if (tab !== "cloud") p.delete("bind");
    });
    if (tab === "local") setLocalTab(view || "playlist");
    if (tab === "cloud" && !first) cloud.enter();
    if (leaving === "cloud" && tab !== "cloud") cloud.leave();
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
    var cfg = lastPublicConfig || {};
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

  // --- editor rows --------------------------------------------------------------------------------

  function defaultDuration(type) {
    var t = lower(type);
    return t === "stream" || t === "attraction" ? 60 : 10;
  }

  function positive(n) {
    var v = Number(n);
    return isFinite(v) && v > 0;
  }

  function guessType(name) {
    var s = str(name);
    var dot = s.lastIndexOf(".");
    var ext = dot >= 0 ? s.slice(dot + 1).toLowerCase() : "";
    if (ext === "attraction") return "attraction";
    if (["jpg", "jpeg", "png", "gif", "webp"].indexOf(ext) >= 0) return "image";
    if (["mp4", "webm", "mov", "m4v"].indexOf(ext) >= 0) return "video";
    return "image";
  }

  function shortStream(address) {
    var s = str(address);
    return s.length > STREAM_LABEL_MAX ? s.slice(0, STREAM_LABEL_KEEP) + "..." : s;
  }

  function baseName(path) {
    var parts = str(path).split(/[\\/]/);
    return parts[parts.length - 1];
  }

  function rowLabel(row) {
    var type = lower(row.type);
    if (type === "stream") return shortStream(row.streamUrl || row.filename || row.name || "");
    if (type === "attraction") return row.name || row.attractionId || row.filename || "attraction";
    return row.filename || row.name || "";
  }

  function playlistItemsForSave() {
    return editor.items.map(function (row) {
      var type = lower(row.type);
      var out = {
        mediaObjectId: str(row.mediaObjectId),
        type: type,
        name: str(row.name),
        filename: str(row.filename),
        durationSec: positive(row.durationSec) ? Number(row.durationSec) : defaultDuration(type),
      };
      if (type === "stream") out.streamUrl = trimmed(row.streamUrl);
      if (type === "attraction") out.attractionId = trimmed(row.attractionId);
      return out;
    });
  }

  function editorRowFromUpload(result, displayName) {
    result = result || {};
    var filename = str(result.filename) || str(displayName);
    var type = str(result.type) || guessType(filename);
    var row = {
      mediaObjectId: str(result.mediaObjectId),
      type: type,
      name: str(result.name) || filename,
      filename: filename,
      durationSec: positive(result.durationSec) ? Number(result.durationSec) : defaultDuration(type),
    };
    if (lower(type) === "stream") row.streamUrl = trimmed(result.streamUrl);
    if (lower(type) === "attraction") row.attractionId = trimmed(result.attractionId);
    return row;
  }

  function rememberMediaName(row) {
    if (lower(row.type) === "attraction" || !row.filename) return;
    if (editor.mediaFiles.indexOf(row.filename) < 0) editor.mediaFiles.push(row.filename);
  }

  function takeLastDir(result) {
    var dir = result && result.mediaLastDir ? str(result.mediaLastDir) : "";
    if (dir) editor.mediaLastDir = dir;
  }

  // --- window size, snapshot, save button ---------------------------------------------------------

  function fixedMode() {
    var fixed = $("window-mode-fixed");
    return !!(fixed && fixed.checked);
  }

  // The size as a save sends it: "" for full screen, "W:H" for a usable fixed size, null otherwise.
  function readScreenResolution() {
    if (!fixedMode()) return "";
    var w = Number(str($("window-width") && $("window-width").value).trim() || NaN);
    var h = Number(str($("window-height") && $("window-height").value).trim() || NaN);
    if (!isFinite(w) || !isFinite(h) || w <= 0 || h <= 0) return null;
    return Math.round(w) + ":" + Math.round(h);
  }

  function showWindowMode(fixed) {
    var fs = $("window-mode-fullscreen");
    var fx = $("window-mode-fixed");
    if (fs) fs.checked = !fixed;
    if (fx) fx.checked = fixed;
    var fields = $("window-fixed-fields");
    if (fields) fields.classList.toggle("hidden", !fixed);
  }

  function applyScreenResolution(value) {
    var parts = str(value).split(":");
    var w = parts.length === 2 ? Number(parts[0]) : NaN;
    var h = parts.length === 2 ? Number(parts[1]) : NaN;
    var usable = parts.length === 2 && parts[0].trim() !== "" && parts[1].trim() !== "" && isFinite(w) && isFinite(h) && w > 0 && h > 0;
    if (usable) {
      $("window-width").value = String(w);
      $("window-height").value = String(h);
    }
    showWindowMode(usable);
  }

  function buildSnapshot() {
    var size = readScreenResolution();
    return JSON.stringify({
      start: D.readTimeField($("schedule-start")),
      end: D.readTimeField($("schedule-end")),
      screenResolution: size === null ? "" : size,
      items: playlistItemsForSave(),
      pending: editor.pendingFiles.length + editor.pendingPaths.length,
    });
  }

  function updateSaveButton() {
    var btn = $("local-save-btn");
    if (!btn) return;
    btn.textContent = localModeEnabled ? TEXT.save : TEXT.enable;
    var unchanged = localModeEnabled && savedBaseline !== null && buildSnapshot() === savedBaseline;
    btn.disabled = saving || unchanged;
  }

  // --- applying the service's answers -------------------------------------------------------------

  function isLocalAttractionAvailable(cfg) {
    cfg = cfg || lastPublicConfig;
    if (!cfg) return false;
    if (typeof cfg.localAttractionAvailable === "boolean") return cfg.localAttractionAvailable;
    var env = lower(cfg.buildEnvironment || cfg.environment);
    return env !== "" && env !== "prod" && env !== "production";
  }

  function applyLocalEditor(st, cfg) {
    st = st || {};
    if (cfg) lastPublicConfig = cfg;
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
    localModeEnabled = !!(lastPublicConfig && lastPublicConfig.localMode === true) || st.mode === "local";

    D.setTimeField($("schedule-start"), editor.startTime || DEFAULT_START);
    D.setTimeField($("schedule-end"), editor.endTime || DEFAULT_END);
    applyScreenResolution(lastPublicConfig ? lastPublicConfig.screenResolution : "");

    ["local-panel-playlist", "local-panel-settings"].forEach(function (id) {
      var el = $(id);
      if (el) el.classList.toggle("settings__panel--inactive", !localModeEnabled);
    });

    var attractions = isLocalAttractionAvailable();
    var entry = $("media-add-attraction");
    var input = $("attraction-upload-input");
    if (entry) entry.classList.toggle("hidden", !attractions);
    if (input) input.classList.add("hidden");
    if (input) input.disabled = !attractions;

    cloud.sync();
    updateModeTabDots(false);
    renderPlaylist();
    savedBaseline = buildSnapshot();
    updateSaveButton();
  }

  function reloadLocal() {
    updateModeTabDots(true);
    return D.fetchPublicConfig().then(function (cfg) {
      return D.fetchLocalEditor().then(function (st) {
        applyLocalEditor(st, cfg);
      });
    });
  }

  // --- playlist -----------------------------------------------------------------------------------

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function renderPlaylist() {
    var list = $("playlist-list");
    var empty = $("playlist-empty");
    if (!list) return;
    list.textContent = "";
    if (empty) empty.classList.toggle("hidden", editor.items.length > 0);
    editor.items.forEach(function (row, index) {
      var type = lower(row.type);
      var item = el("li", "settings__playlist-item");
      item.setAttribute("data-index", String(index));
      if (row.pending) item.classList.add("settings__playlist-item--pending");

      var grip = el("span", "settings__grip", "⋮⋮");
      grip.title = "Перетащите для смены порядка";
      grip.setAttribute("aria-hidden", "true");
      grip.addEventListener("pointerdown", function (ev) {
        onGripDown(ev, index, item);
      });

      var badge = el("span", "settings__badge", str(row.type).toUpperCase());
      if (type === "stream") badge.classList.add("settings__badge--stream");
      if (type === "attraction") badge.classList.add("settings__badge--attraction");

      var label = rowLabel(row);
      var name = el("span", "settings__item-name", label);
      name.title = label;

      var durationBox = el("label", "settings__item-duration");
      var duration = document.createElement("input");
      duration.type = "number";
      duration.min = "1";
      duration.max = "3600";
      duration.step = "1";
      duration.value = String(positive(row.durationSec) ? Number(row.durationSec) : defaultDuration(type));
      duration.setAttribute("aria-label", "Продолжительность, сек");
      duration.addEventListener("input", function () {
        var n = Number(duration.value);
        row.durationSec = duration.value.trim() === "" || !isFinite(n) || n === 0 ? 10 : n;
        updateSaveButton();
      });
      durationBox.appendChild(duration);
      durationBox.appendChild(el("span", null, "сек"));

      var remove = el("button", "settings__item-remove", "×");
      remove.type = "button";
      remove.title = "Удалить";
      remove.setAttribute("aria-label", "Удалить");
      remove.addEventListener("click", function () {
        var at = editor.items.indexOf(row);
        if (at >= 0) editor.items.splice(at, 1);
        renderPlaylist();
        updateSaveButton();
      });

      item.appendChild(grip);
      item.appendChild(badge);
      item.appendChild(name);
      item.appendChild(durationBox);
      item.appendChild(remove);
      list.appendChild(item);
    });
  }

  // Reordering: a press on the grip becomes a drag after 5 px of vertical movement; a ghost copy
  // follows the pointer and a gap marks where the row will land.
  function onGripDown(ev, index, item) {
    if (ev.button !== 0 || drag) return;
    ev.preventDefault();
    drag = { index: index, item: item, startY: ev.clientY, pointerId: ev.pointerId, active: false, place: -1 };
    document.addEventListener("pointermove", onDragMove);
    document.addEventListener("pointerup", onDragEnd);
    document.addEventListener("pointercancel", onDragEnd);
  }

  function otherRows() {
    var list = $("playlist-list");
    if (!list || !drag) return [];
    return Array.prototype.filter.call(list.querySelectorAll(".settings__playlist-item"), function (row) {
      return row !== drag.item;
    });
  }

  function dropPlace(y) {
    var rows = otherRows();
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i].getBoundingClientRect();
      if (r.top + r.height / 2 > y) return Number(rows[i].getAttribute("data-index"));
    }
    return editor.items.length;
  }

  function beginDrag(ev) {
    var rect = drag.item.getBoundingClientRect();
    drag.active = true;
    drag.offsetY = drag.startY - rect.top;
    var ghost = drag.item.cloneNode(true);
    ghost.classList.add("settings__playlist-item--ghost");
    ghost.removeAttribute("data-index");
    ghost.style.width = rect.width + "px";
    ghost.style.left = rect.left + "px";
    ghost.style.top = ev.clientY - drag.offsetY + "px";
    document.body.appendChild(ghost);
    drag.ghost = ghost;
    var gap = el("li", "settings__playlist-gap");
    gap.style.height = rect.height + "px";
    drag.gap = gap;
    drag.item.classList.add("settings__playlist-item--dragging");
  }

  function placeGap(place) {
    if (place === drag.place) return;
    drag.place = place;
    var list = $("playlist-list");
    var before = null;
    var rows = otherRows();
    for (var i = 0; i < rows.length; i++) {
      if (Number(rows[i].getAttribute("data-index")) === place) {
        before = rows[i];
        break;
      }
    }
    list.insertBefore(drag.gap, before);
  }

  function onDragMove(ev) {
    if (!drag || ev.pointerId !== drag.pointerId) return;
    if (!drag.active) {
      if (Math.abs(ev.clientY - drag.startY) <= DRAG_THRESHOLD_PX) return;
      beginDrag(ev);
    }
    ev.preventDefault();
    drag.ghost.style.top = ev.clientY - drag.offsetY + "px";
    placeGap(dropPlace(ev.clientY));
  }

  function onDragEnd(ev) {
    if (!drag || ev.pointerId !== drag.pointerId) return;
    document.removeEventListener("pointermove", onDragMove);
    document.removeEventListener("pointerup", onDragEnd);
    document.removeEventListener("pointercancel", onDragEnd);
    var d = drag;
    drag = null;
    if (!d.active) return;
    if (d.ghost) d.ghost.remove();
    if (d.gap) d.gap.remove();
    d.item.classList.remove("settings__playlist-item--dragging");
    var target = d.place > d.index ? d.place - 1 : d.place;
    if (d.place >= 0 && target !== d.index) {
      var moved = editor.items.splice(d.index, 1)[0];
      editor.items.splice(target, 0, moved);
    }
    renderPlaylist();
    updateSaveButton();
  }

  // --- adding media -------------------------------------------------------------------------------

  function addMenuOpen(open) {
    var menu = $("media-add-menu");
    var btn = $("media-add-btn");
    if (menu) menu.classList.toggle("hidden", !open);
    if (btn) btn.setAttribute("aria-expanded", open ? "true" : "false");
  }

  function isAddMenuOpen() {
    var menu = $("media-add-menu");
    return !!menu && !menu.classList.contains("hidden");
  }

  function resetStreamForm() {
    var form = $("stream-form");
    if (form) form.classList.add("hidden");
    if ($("stream-url")) $("stream-url").value = "";
    if ($("stream-duration")) $("stream-duration").value = "60";
  }

  function hideStreamForm() {
    var form = $("stream-form");
    if (form) form.classList.add("hidden");
  }

  function beginAdd() {
    clearMessages();
    addMenuOpen(false);
    hideStreamForm();
  }

  // Whether local mode is on, asking the service when the page thinks it is off. Rejects with
  // null when the service can't tell: the add action then ends quietly.
  function checkLocalMode() {
    if (localModeEnabled) return Promise.resolve(true);
    return D.fetchPublicConfig().then(
      function (cfg) {
        if (cfg && cfg.localMode === true) localModeEnabled = true;
        return localModeEnabled;
      },
      function () {
        throw null;
      }
    );
  }

  function quietOr(show) {
    return function (err) {
      if (err === null) return;
      show(err);
    };
  }

  function addUploadedMedia(result, displayName) {
    var row = editorRowFromUpload(result, displayName);
    editor.items.push(row);
    takeLastDir(result);
    rememberMediaName(row);
    renderPlaylist();
    updateSaveButton();
    showSuccess(TEXT.fileAdded);
  }

  // source: { file } (a browser file) or { path } (a path on this machine).
  function queuePendingMedia(source, attraction) {
    var name = source.file ? str(source.file.name) : baseName(source.path);
    var row = {
      mediaObjectId: "",
      type: attraction ? "attraction" : guessType(name),
      name: name,
      filename: name,
      durationSec: 10,
      pending: true,
    };
    if (source.file) editor.pendingFiles.push({ file: source.file, attraction: attraction });
    else {
      row.sourcePath = source.path;
      editor.pendingPaths.push({ path: source.path, attraction: attraction });
    }
    editor.items.push(row);
    renderPlaylist();
    updateSaveButton();
    showSuccess(TEXT.fileQueued);
  }

  function uploadFile(file, attraction) {
    return attraction ? D.uploadLocalAttraction(file) : D.uploadLocalMedia(file);
  }

  function uploadPath(path, attraction) {
    return attraction ? D.uploadLocalAttractionFromPath(path) : D.uploadLocalMediaFromPath(path);
  }

  function handleBrowserFile(file, attraction) {
    return checkLocalMode().then(function (on) {
      if (!on) return queuePendingMedia({ file: file }, attraction);
      if (attraction && !isLocalAttractionAvailable()) throw new Error(TEXT.attractionUnavailable);
      return uploadFile(file, attraction).then(function (result) {
        addUploadedMedia(result, file.name);
      });
    });
  }

  // A path picked while local mode was off: queued, or uploaded when the service is in local
  // mode by now.
  function handlePickedPath(path, attraction) {
    return checkLocalMode().then(function (on) {
      if (!on) return queuePendingMedia({ path: path }, attraction);
      return uploadPath(path, attraction).then(function (result) {
        addUploadedMedia(result, baseName(path));
      });
    });
  }

  function handleBrowserFiles(files, attraction) {
    var chain = Promise.resolve();
    files.forEach(function (file) {
      chain = chain.then(function () {
        return handleBrowserFile(file, attraction);
      });
    });
    return chain.catch(
      quietOr(function (err) {
        showError(formatError(err));
      })
    );
  }

  function openMediaPicker() {
    beginAdd();
    if (!D.isNativeShell()) {
      var input = $("upload-input");
      if (input) input.click();
      return Promise.resolve();
    }
    var on = localModeEnabled;
    var step = on ? Promise.resolve(true) : checkLocalMode();
    return step
      .then(function (isOn) {
        if (isOn) {
          return D.pickAndUploadLocalMediaFiles(editor.mediaLastDir).then(function (results) {
            (results || []).forEach(function (r) {
              addUploadedMedia(r, r && r.filename);
            });
          });
        }
        // local mode off: a failed pick ends the action quietly
        return D.pickLocalMediaFile(editor.mediaLastDir).then(
          function (path) {
            if (!path) return;
            return handlePickedPath(str(path), false);
          },
          function () {
            throw null;
          }
        );
      })
      .catch(
        quietOr(function (err) {
          showError(formatError(err));
        })
      );
  }

  function openAttractionPicker() {
    beginAdd();
    if (!isLocalAttractionAvailable()) {
      showError(TEXT.attractionUnavailable);
      return Promise.resolve();
    }
    if (!D.isNativeShell()) {
      var input = $("attraction-upload-input");
      if (input) input.click();
      return Promise.resolve();
    }
    var step = localModeEnabled ? Promise.resolve(true) : checkLocalMode();
    return step
      .then(function (isOn) {
        if (isOn) {
          return D.pickAndUploadLocalAttraction(editor.mediaLastDir).then(function (result) {
            if (!result) return;
            addUploadedMedia(result, result.filename || result.name);
          });
        }
        return D.pickLocalAttractionFile(editor.mediaLastDir).then(
          function (path) {
            if (!path) return;
            if (!lower(path).endsWith(".attraction")) throw new Error(TEXT.attractionExpected);
            return handlePickedPath(str(path), true);
          },
          function () {
            throw null;
          }
        );
      })
      .catch(
        quietOr(function (err) {
          showError(formatError(err));
        })
      );
  }

  function openStreamForm() {
    beginAdd();
    var form = $("stream-form");
    if (form) form.classList.remove("hidden");
    var url = $("stream-url");
    if (url) url.focus();
  }

  function submitStream(ev) {
    if (ev) ev.preventDefault();
    try {
      var address = trimmed($("stream-url").value);
      var parsed = null;
      try {
        parsed = new URL(address);
      } catch (_) {
        parsed = null;
      }
      if (!parsed || parsed.protocol !== "https:") {
        showError(TEXT.streamHttps);
        return;
      }
      var typed = Number($("stream-duration").value);
      var duration = !isFinite(typed) || typed === 0 ? 60 : typed;
      var label = shortStream(address);
      editor.items.push({ mediaObjectId: "", type: "stream", streamUrl: address, name: label, filename: label, durationSec: duration });
      resetStreamForm();
      renderPlaylist();
      updateSaveButton();
      showSuccess(TEXT.streamAdded);
    } catch (_) {
      showError(TEXT.streamFailed);
    }
  }

  // --- save ---------------------------------------------------------------------------------------

  function replacePendingRow(match, result, displayName) {
    var row = editorRowFromUpload(result, displayName);
    var at = -1;
    for (var i = 0; i < editor.items.length; i++) {
      if (editor.items[i].pending && match(editor.items[i])) {
        at = i;
        break;
      }
    }
    if (at >= 0) editor.items[at] = row;
    else editor.items.push(row);
    takeLastDir(result);
    rememberMediaName(row);
  }

  // The queues are emptied as their uploads begin; the first failure ends the save, and files not
  // uploaded by then stay in the list only as pending rows.
  function uploadPendingFiles() {
    var files = editor.pendingFiles;
    var paths = editor.pendingPaths;
    editor.pendingFiles = [];
    editor.pendingPaths = [];
    var attractions = isLocalAttractionAvailable();
    var chain = Promise.resolve();
    files.forEach(function (q) {
      chain = chain.then(function () {
        if (q.attraction && !attractions) return;
        var name = str(q.file.name);
        return uploadFile(q.file, q.attraction).then(function (result) {
          replacePendingRow(
            function (row) {
              return !row.sourcePath && row.filename === name;
            },
            result,
            name
          );
        });
      });
    });
    paths.forEach(function (q) {
      chain = chain.then(function () {
        if (q.attraction && !attractions) return;
        return uploadPath(q.path, q.attraction).then(function (result) {
          replacePendingRow(
            function (row) {
              return row.sourcePath === q.path;
            },
            result,
            baseName(q.path)
          );
        });
      });
    });
    return chain;
  }

  function refreshWindowLayout() {
    var wl = window.OrvekWindowLayout;
    if (wl && typeof wl.refresh === "function") {
      var r = wl.refresh();
      if (r && typeof r.catch === "function") r.catch(function () {});
    }
  }

  function saveLocalAll() {
    if (saving) return Promise.resolve();
    clearError();
    saving = true;
    updateSaveButton();
    var enabledNow = false;
    return Promise.resolve()
      .then(function () {
        var start = D.readTimeField($("schedule-start"));
        var end = D.readTimeField($("schedule-end"));
        if (!start || !end) throw new Error(TEXT.scheduleMissing);
        var size = readScreenResolution();
        if (size === null) throw new Error(TEXT.sizeMissing);
        if (!localModeEnabled) {
          cloud.forgetBind();
          return D.enableLocalMode(start, end, size).then(function () {
            localModeEnabled = true;
            enabledNow = true;
            editor.mediaFiles = [];
          });
        }
        return D.saveLocalSchedule(start, end, size);
      })
      .then(uploadPendingFiles)
      .then(function () {
        // the service refuses an empty playlist: read the stored one back instead
        if (editor.items.length) return D.saveLocalPlaylist(playlistItemsForSave());
        return D.fetchLocalEditor();
      })
      .then(function (st) {
        return D.fetchPublicConfig().then(function (cfg) {
          applyLocalEditor(st, cfg);
        });
      })
      .then(function () {
        if (enabledNow) return cloud.load();
      })
      .then(function () {
        refreshWindowLayout();
        showSuccess(TEXT.saved);
      })
      .catch(function (err) {
        showError(messageOf(err) || TEXT.saveFailed);
        renderPlaylist();
      })
      .then(function () {
        saving = false;
        updateSaveButton();
      });
  }

  // --- confirmation dialog ------------------------------------------------------------------------

  // Answers true only for the confirm button; cancel, the backdrop and Escape answer false.
  function confirmAction(message, okLabel) {
    var dlg = $("settings-confirm");
    var msg = $("settings-confirm-message");
    var ok = $("settings-confirm-ok");
    var cancel = $("settings-confirm-cancel");
    if (!dlg || !msg || !ok || !cancel) return Promise.resolve(!!window.confirm(message));
    msg.textContent = message;
    ok.textContent = okLabel || "Да";
    dlg.classList.remove("hidden");
    cancel.focus();
    return new Promise(function (resolve) {
      function finish(answer) {
        ok.removeEventListener("click", onOk);
        cancel.removeEventListener("click", onCancel);
        dlg.removeEventListener("click", onBackdrop);
        document.removeEventListener("keydown", onKey, true);
        dlg.classList.add("hidden");
        resolve(answer);
      }
      function onOk() {
        finish(true);
      }
      function onCancel() {
        finish(false);
      }
      function onBackdrop(ev) {
        if (ev.target === dlg) finish(false);
      }
      function onKey(ev) {
        if (ev.key !== "Escape") return;
        ev.preventDefault();
        ev.stopPropagation();
        finish(false);
      }
      ok.addEventListener("click", onOk);
      cancel.addEventListener("click", onCancel);
      dlg.addEventListener("click", onBackdrop);
      document.addEventListener("keydown", onKey, true);
    });
  }

  // --- wiring -------------------------------------------------------------------------------------

  function on(id, event, fn) {
    var node = $(id);
    if (node) node.addEventListener(event, fn);
  }

  function wireLocal() {
    var subtabs = document.querySelectorAll("[data-local-tab]");
    for (var i = 0; i < subtabs.length; i++) {
      subtabs[i].addEventListener("click", function (ev) {
        setLocalTab(ev.currentTarget.getAttribute("data-local-tab"));
      });
    }
    on("local-save-btn", "click", function () {
      saveLocalAll();
    });

    on("media-add-btn", "click", function () {
      var open = !isAddMenuOpen();
      if (open) hideStreamForm();
      addMenuOpen(open);
    });
    document.addEventListener("click", function (ev) {
      if (!isAddMenuOpen()) return;
      var box = document.querySelector(".settings__add");
      if (box && box.contains(ev.target)) return;
      addMenuOpen(false);
    });
    document.addEventListener("keydown", function (ev) {
      if (ev.key !== "Escape") return;
      addMenuOpen(false);
      resetStreamForm();
    });
    on("media-add-file", "click", function () {
      openMediaPicker();
    });
    on("media-add-attraction", "click", function () {
      openAttractionPicker();
    });
    on("media-add-stream", "click", openStreamForm);
    on("stream-form", "submit", submitStream);
    on("stream-cancel-btn", "click", resetStreamForm);

    on("upload-input", "change", function (ev) {
      var input = ev.currentTarget;
      var files = Array.prototype.slice.call(input.files || []);
      // emptied so that the same file can be chosen again
      input.value = "";
      handleBrowserFiles(files, false);
    });
    on("attraction-upload-input", "change", function (ev) {
      var input = ev.currentTarget;
      var files = Array.prototype.slice.call(input.files || []).slice(0, 1);
      input.value = "";
      handleBrowserFiles(files, true);
    });

    D.wireTimeField($("schedule-start"));
    D.wireTimeField($("schedule-end"));
    ["schedule-start", "schedule-end", "window-width", "window-height"].forEach(function (id) {
      on(id, "input", updateSaveButton);
      on(id, "blur", updateSaveButton);
    });
    ["window-mode-fullscreen", "window-mode-fixed"].forEach(function (id) {
      on(id, "change", function () {
        showWindowMode(fixedMode());
        updateSaveButton();
      });
    });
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
      cloud.wire();
      reloadLocal()
        .then(function () {
          return cloud.load();
        })
        .then(function () {
          wireTabButtons();
          if (!named) setTab(lastPublicConfig && lastPublicConfig.linked === true ? "cloud" : "local");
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
