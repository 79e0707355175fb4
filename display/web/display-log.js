/*
 * OrvekDisplayLog: forwards log lines of the display page to the service's display log route and
 * formats media diagnostics. Lines that cannot be delivered are dropped: no queue, no retry.
 */
(function () {
  "use strict";

  function send(level, tag, message) {
    var text = message == null ? "" : String(message).trim();
    if (!text) return;
    var body = { level: level || "INFO", tag: tag || "display", message: text };
    window.OrvekService.postQuietly(window.OrvekService.BASE + "/display/log", body);
  }

  function basename(path) {
    var s = path == null ? "" : String(path);
    var cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    return cut < 0 ? s : s.slice(cut + 1);
  }

  function itemLabel(item) {
    if (!item) return "(none)";
    var id = item.mediaObjectId ? String(item.mediaObjectId).slice(0, 8) : "?";
    var out = (item.type || "?") + " mo=" + id;
    if (item.localPath) out += " file=" + basename(item.localPath);
    return out;
  }

  function videoState(el) {
    if (!el) return "no-element";
    var out =
      "rs=" + el.readyState + " ns=" + el.networkState + " paused=" + el.paused + " " + el.videoWidth + "x" + el.videoHeight;
    if (el.error && el.error.code != null) out += " err=" + el.error.code;
    return out;
  }

  function imageState(el) {
    if (!el) return "no-element";
    return "complete=" + el.complete + " nw=" + el.naturalWidth + " nh=" + el.naturalHeight;
  }

  function probe(url) {
    try {
      return fetch(url, { method: "HEAD", cache: "no-store", credentials: "omit" }).then(
        function (res) {
          var len = res.headers.get("Content-Length");
          var type = res.headers.get("Content-Type");
          return "HTTP " + res.status + " len=" + (len == null ? "?" : len) + " type=" + (type == null ? "?" : type);
        },
        function (err) {
          return "probe fail: " + (err && err.message ? err.message : String(err));
        }
      );
    } catch (err) {
      return Promise.resolve("probe fail: " + (err && err.message ? err.message : String(err)));
    }
  }

  window.OrvekDisplayLog = {
    info: function (tag, message) {
      send("INFO", tag, message);
    },
    warn: function (tag, message) {
      send("WARNING", tag, message);
    },
    error: function (tag, message) {
      send("ERROR", tag, message);
    },
    itemLabel: itemLabel,
    videoState: videoState,
    imageState: imageState,
    probe: probe,
    basename: basename,
  };
})();
