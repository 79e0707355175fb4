/*
 * The settings page's playlist: what an editor row holds and sends, how the rows are drawn, and
 * their reordering by dragging a row's grip.
 */
(function () {
  "use strict";

  var S = window.OrvekSettings;
  var editor = S.editor;
  var $ = S.$;
  var str = S.str;
  var trimmed = S.trimmed;
  var lower = S.lower;
  var el = S.el;

  var DRAG_THRESHOLD_PX = 5;
  var STREAM_LABEL_MAX = 48;
  var STREAM_LABEL_KEEP = 45;

  var drag = null;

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

  // --- playlist -----------------------------------------------------------------------------------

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
        S.updateSaveButton();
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
        S.updateSaveButton();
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
    S.updateSaveButton();
  }

  S.guessType = guessType;
  S.shortStream = shortStream;
  S.baseName = baseName;
  S.playlistItemsForSave = playlistItemsForSave;
  S.editorRowFromUpload = editorRowFromUpload;
  S.rememberMediaName = rememberMediaName;
  S.takeLastDir = takeLastDir;
  S.renderPlaylist = renderPlaylist;
})();
