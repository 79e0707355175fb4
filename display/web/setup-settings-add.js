/*
 * The settings page's adding of media: the add menu with its files, attraction packages and
 * streams. In the display program files come from the native dialogs, in a browser from the file
 * inputs. While local mode is off an added file is queued, and the save that switches local mode
 * on uploads it.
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
  var trimmed = S.trimmed;
  var lower = S.lower;
  var on = S.on;
  var showSuccess = S.showSuccess;
  var showError = S.showError;
  var formatError = S.formatError;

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
    S.clearMessages();
    addMenuOpen(false);
    hideStreamForm();
  }

  // Whether local mode is on, asking the service when the page thinks it is off. Rejects with
  // null when the service can't tell: the add action then ends quietly.
  function checkLocalMode() {
    if (page.localModeEnabled) return Promise.resolve(true);
    return D.fetchPublicConfig().then(
      function (cfg) {
        if (cfg && cfg.localMode === true) page.localModeEnabled = true;
        return page.localModeEnabled;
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
    var row = S.editorRowFromUpload(result, displayName);
    editor.items.push(row);
    S.takeLastDir(result);
    S.rememberMediaName(row);
    S.renderPlaylist();
    S.updateSaveButton();
    showSuccess(TEXT.fileAdded);
  }

  // source: { file } (a browser file) or { path } (a path on this machine).
  function queuePendingMedia(source, attraction) {
    var name = source.file ? str(source.file.name) : S.baseName(source.path);
    var row = {
      mediaObjectId: "",
      type: attraction ? "attraction" : S.guessType(name),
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
    S.renderPlaylist();
    S.updateSaveButton();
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
      if (attraction && !S.isLocalAttractionAvailable()) throw new Error(TEXT.attractionUnavailable);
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
        addUploadedMedia(result, S.baseName(path));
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
    var step = page.localModeEnabled ? Promise.resolve(true) : checkLocalMode();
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
    if (!S.isLocalAttractionAvailable()) {
      showError(TEXT.attractionUnavailable);
      return Promise.resolve();
    }
    if (!D.isNativeShell()) {
      var input = $("attraction-upload-input");
      if (input) input.click();
      return Promise.resolve();
    }
    var step = page.localModeEnabled ? Promise.resolve(true) : checkLocalMode();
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
      var label = S.shortStream(address);
      editor.items.push({ mediaObjectId: "", type: "stream", streamUrl: address, name: label, filename: label, durationSec: duration });
      resetStreamForm();
      S.renderPlaylist();
      S.updateSaveButton();
      showSuccess(TEXT.streamAdded);
    } catch (_) {
      showError(TEXT.streamFailed);
    }
  }

  function wire() {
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
  }

  S.wireAddMedia = wire;
  S.uploadFile = uploadFile;
  S.uploadPath = uploadPath;
})();
