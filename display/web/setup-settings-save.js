/*
 * The settings page's save: the window size fields, the save button (disabled while nothing
 * changed since the last save) and the save itself, which switches local mode on when it is off,
 * uploads the queued files and stores the playing hours, window size and playlist.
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
  var on = S.on;

  var savedBaseline = null;
  var saving = false;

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
      items: S.playlistItemsForSave(),
      pending: editor.pendingFiles.length + editor.pendingPaths.length,
    });
  }

  function updateSaveButton() {
    var btn = $("local-save-btn");
    if (!btn) return;
    var label = page.localModeEnabled ? TEXT.save : TEXT.enable;
    // Only a changed label is written: writing it again replaces its text node, and a press that
    // began on that node (a field's blur runs between press and release) loses its click in the
    // display's web engine, which clicks only a node the press and the release still share.
    if (btn.textContent !== label) btn.textContent = label;
    var unchanged = page.localModeEnabled && savedBaseline !== null && buildSnapshot() === savedBaseline;
    btn.disabled = saving || unchanged;
  }

  // --- save ---------------------------------------------------------------------------------------

  function replacePendingRow(match, result, displayName) {
    var row = S.editorRowFromUpload(result, displayName);
    var at = -1;
    for (var i = 0; i < editor.items.length; i++) {
      if (editor.items[i].pending && match(editor.items[i])) {
        at = i;
        break;
      }
    }
    if (at >= 0) editor.items[at] = row;
    else editor.items.push(row);
    S.takeLastDir(result);
    S.rememberMediaName(row);
  }

  // The queues are emptied as their uploads begin; the first failure ends the save, and files not
  // uploaded by then stay in the list only as pending rows.
  function uploadPendingFiles() {
    var files = editor.pendingFiles;
    var paths = editor.pendingPaths;
    editor.pendingFiles = [];
    editor.pendingPaths = [];
    var attractions = S.isLocalAttractionAvailable();
    var chain = Promise.resolve();
    files.forEach(function (q) {
      chain = chain.then(function () {
        if (q.attraction && !attractions) return;
        var name = str(q.file.name);
        return S.uploadFile(q.file, q.attraction).then(function (result) {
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
        return S.uploadPath(q.path, q.attraction).then(function (result) {
          replacePendingRow(
            function (row) {
              return row.sourcePath === q.path;
            },
            result,
            S.baseName(q.path)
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
    S.clearError();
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
        if (!page.localModeEnabled) {
          S.cloud.forgetBind();
          return D.enableLocalMode(start, end, size).then(function () {
            page.localModeEnabled = true;
            enabledNow = true;
            editor.mediaFiles = [];
          });
        }
        return D.saveLocalSchedule(start, end, size);
      })
      .then(uploadPendingFiles)
      .then(function () {
        // the service refuses an empty playlist: read the stored one back instead
        if (editor.items.length) return D.saveLocalPlaylist(S.playlistItemsForSave());
        return D.fetchLocalEditor();
      })
      .then(function (st) {
        return D.fetchPublicConfig().then(function (cfg) {
          S.applyLocalEditor(st, cfg);
        });
      })
      .then(function () {
        if (enabledNow) return S.cloud.load();
      })
      .then(function () {
        refreshWindowLayout();
        S.showSuccess(TEXT.saved);
      })
      .catch(function (err) {
        S.showError(S.messageOf(err) || TEXT.saveFailed);
        S.renderPlaylist();
      })
      .then(function () {
        saving = false;
        updateSaveButton();
      });
  }

  // The page as the service has it now: the save button stays disabled until something changes.
  function markSaved() {
    savedBaseline = buildSnapshot();
    updateSaveButton();
  }

  function wire() {
    on("local-save-btn", "click", function () {
      saveLocalAll();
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

  S.wireSave = wire;
  S.applyScreenResolution = applyScreenResolution;
  S.updateSaveButton = updateSaveButton;
  S.markSaved = markSaved;
})();
