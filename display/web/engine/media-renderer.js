/*
 * OrvekDisplayMedia: the media renderer of the display page. It shows image, video and stream items
 * on the playback stage and calls onAdvance once when an item is over.
 *
 *   OrvekDisplayMedia.createRenderer({serviceUrl, onAdvance}) -> renderer
 *     playImage(item, els)   shown for durationSec (10 s when unset)
 *     playVideo(item, els)   to its end; a video shorter than durationSec plays again until that
 *                            time is reached, then ends at the end of a pass
 *     playStream(item, els)  through the service's stream proxy (HLS with hls.js) for durationSec
 *                            (60 s when unset); returns a promise that never rejects
 *     clearMediaHandlers(els) the current item can no longer advance; what it shows stays on screen
 *     stop(els)              ends everything and clears the stage; safe at any time, idempotent
 *   OrvekDisplayMedia.blankStage()  clears the stage media (for modules that draw elsewhere)
 *
 * els is {videoEl, imageEl}. A new item replaces the one on screen only once it has a frame of its
 * own, so the hand-over between two images or two videos never shows black: a video following a
 * video loads in a second element under the first, which then gives it its id "playback-video".
 * Scripts must therefore look the video element up by id each time.
 *
 * Failures are never thrown after the play call returned: the item stays on screen for a short
 * hold and then advances, so a plan of broken items cannot spin. A play call throws only when the
 * item itself is unusable (no file or address).
 */
(function () {
  "use strict";

  var MAIN_ID = "playback-video";
  var ALT_ID = "playback-video-alt";
  var IMAGE_ID = "playback-image";
  var STAGE_ID = "playback-stage";
  var BUFFERING = "playback-media--buffering";
  var TWIN = "playback-stage--twin";
  var HLS_SCRIPT = "vendor/hls.min.js";

  var IMAGE_DEFAULT_SEC = 10;
  var STREAM_DEFAULT_SEC = 60;
  var FAIL_HOLD_MS = 2000;
  var LOAD_TIMEOUT_MS = 30000;
  var STALL_MS = 30000;
  var WATCH_MS = 5000;
  // Longest wait for the new medium's first frame to reach the screen before the old one goes.
  var SWAP_GRACE_MS = 300;

  // hls.js players by video element, so whichever renderer retires an element also ends its player.
  var hlsByVideo = new WeakMap();
  var hlsLoad = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function text(v) {
    return v == null ? "" : String(v).trim();
  }

  function log(tag, level, message) {
    var l = window.OrvekDisplayLog;
    if (!l) return;
    if (level === "ERROR") l.error(tag, message);
    else if (level === "WARNING") l.warn(tag, message);
    else l.info(tag, message);
  }

  function basename(path) {
    var s = text(path);
    var cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    return cut < 0 ? s : s.slice(cut + 1);
  }

  function seconds(value, fallback) {
    var n = Number(value);
    return isFinite(n) && n > 0 ? n : fallback;
  }

  // The service serves a cached file by the last element of its path.
  function mediaUrl(serviceUrl, item) {
    var name = basename(item && item.localPath);
    if (!name || name === "." || name === "..") throw new Error("local path missing");
    return window.OrvekService.base(serviceUrl) + "/media/" + encodeURIComponent(name);
  }

  function streamAddress(item) {
    if (!item) return "";
    var cfg = item.config && typeof item.config === "object" ? item.config : {};
    return text(item.streamUrl) || text(cfg.stream) || text(item.localPath);
  }

  function proxyUrl(serviceUrl, address) {
    return window.OrvekService.base(serviceUrl) + "/stream/fetch?url=" + encodeURIComponent(address);
  }

  function isHlsAddress(address) {
    try {
      return /\.m3u8$/i.test(new URL(address).pathname);
    } catch (_) {
      return /\.m3u8([?#]|$)/i.test(address);
    }
  }

  function shows(el) {
    return !!el && el.isConnected && !el.classList.contains("hidden") && !el.classList.contains(BUFFERING);
  }

  function loadHls() {
    if (window.Hls) return Promise.resolve(window.Hls);
    if (!hlsLoad) {
      hlsLoad = new Promise(function (resolve, reject) {
        var s = document.createElement("script");
        s.src = HLS_SCRIPT;
        s.onload = function () {
          if (window.Hls) resolve(window.Hls);
          else reject(new Error("Hls missing in " + HLS_SCRIPT));
        };
        s.onerror = function () {
          reject(new Error("failed to load " + HLS_SCRIPT));
        };
        document.head.appendChild(s);
      });
      // a failed load is tried again by the next stream item
      hlsLoad.catch(function () {
        hlsLoad = null;
      });
    }
    return hlsLoad;
  }

  // Stops a video element for good: its player, its decoder and, for a second element, the element.
  function retireVideo(el, remove) {
    if (!el) return;
    var hls = hlsByVideo.get(el);
    if (hls) {
      hlsByVideo.delete(el);
      try {
        hls.destroy();
      } catch (_) {}
    }
    try {
      el.pause();
    } catch (_) {}
    if (el.hasAttribute("src")) {
      el.removeAttribute("src");
      try {
        el.load();
      } catch (_) {}
    }
    if (remove) {
      if (el.parentNode) el.parentNode.removeChild(el);
      return;
    }
    el.classList.add("hidden");
    el.classList.add(BUFFERING);
  }

  // Keeps the frame on screen but stops playing and loading behind it.
  function parkVideo(el) {
    if (!el) return;
    try {
      el.pause();
    } catch (_) {}
    var hls = hlsByVideo.get(el);
    if (hls) {
      try {
        hls.stopLoad();
      } catch (_) {}
    }
  }

  function hideImage(img) {
    if (!img) return;
    img.classList.add("hidden");
    img.removeAttribute("src");
  }

  function blankStage() {
    retireVideo(byId(ALT_ID), true);
    retireVideo(byId(MAIN_ID), false);
    hideImage(byId(IMAGE_ID));
    var stage = byId(STAGE_ID);
    if (stage) stage.classList.remove(TWIN);
  }

  function createRenderer(opts) {
    opts = opts || {};
    var service = window.OrvekService.base(opts.serviceUrl);
    var onAdvance = typeof opts.onAdvance === "function" ? opts.onAdvance : function () {};
    var current = null;

    function videoOf(els) {
      return byId(MAIN_ID) || (els && els.videoEl) || null;
    }

    function imageOf(els) {
      return byId(IMAGE_ID) || (els && els.imageEl) || null;
    }

    // One play call: its listeners and timers, which all go when it ends.
    function Session(kind, item) {
      this.kind = kind;
      this.label = basename(item && item.localPath) || (item && item.mediaObjectId) || kind;
      this.dead = false;
      this.failing = false;
      this.undo = [];
      this.timers = [];
    }

    Session.prototype.on = function (target, type, fn) {
      var s = this;
      var handler = function (ev) {
        if (!s.dead) fn(ev);
      };
      target.addEventListener(type, handler);
      this.undo.push(function () {
        target.removeEventListener(type, handler);
      });
    };

    Session.prototype.after = function (ms, fn) {
      var s = this;
      var id = setTimeout(function () {
        if (!s.dead) fn();
      }, ms);
      this.timers.push(id);
      return id;
    };

    Session.prototype.detach = function () {
      this.undo.forEach(function (fn) {
        fn();
      });
      this.timers.forEach(function (id) {
        clearTimeout(id);
      });
      this.undo = [];
      this.timers = [];
    };

    function begin(kind, item) {
      end();
      current = new Session(kind, item);
      return current;
    }

    function end() {
      if (!current) return;
      current.dead = true;
      current.detach();
      current = null;
    }

    function finish(s) {
      if (s.dead) return;
      s.dead = true;
      s.detach();
      if (current === s) current = null;
      if (s.kind !== "image") parkVideo(byId(MAIN_ID));
      onAdvance();
    }

    function fail(s, message) {
      if (s.dead || s.failing) return;
      s.failing = true;
      s.detach();
      log(s.kind, "ERROR", s.kind + " fail " + s.label + ": " + message);
      s.after(FAIL_HOLD_MS, function () {
        finish(s);
      });
    }

    // Runs fn once the element has put a frame on screen, or after a short grace at the latest.
    function afterFrame(s, el, fn) {
      var done = false;
      function go() {
        if (done || s.dead) return;
        done = true;
        fn();
      }
      if (typeof el.requestVideoFrameCallback === "function") {
        try {
          el.requestVideoFrameCallback(go);
        } catch (_) {}
      }
      s.after(SWAP_GRACE_MS, go);
    }

    // The element a new video or stream loads into. While a video is on screen the new one loads
    // in a second element beneath it; otherwise the page's element loads hidden.
    function videoTarget(els) {
      var cur = videoOf(els);
      if (!cur) throw new Error("video element missing");
      var stray = byId(ALT_ID);
      if (stray && stray !== cur) retireVideo(stray, true);
      if (shows(cur) && cur.parentNode) {
        var twin = cur.cloneNode(false);
        twin.id = ALT_ID;
        twin.className = "playback-media " + BUFFERING;
        twin.removeAttribute("src");
        twin.muted = true;
        cur.parentNode.insertBefore(twin, cur);
        var stage = byId(STAGE_ID);
        if (stage) stage.classList.add(TWIN);
        return { el: twin, replaces: cur };
      }
      retireVideo(cur, false);
      cur.classList.remove("hidden");
      return { el: cur, replaces: null };
    }

    // The new video has its first frame: show it, then let go of what was on screen before.
    function revealVideo(s, t, els) {
      t.el.classList.remove(BUFFERING);
      t.el.classList.remove("hidden");
      afterFrame(s, t.el, function () {
        if (t.replaces) {
          retireVideo(t.replaces, true);
          t.el.id = MAIN_ID;
        }
        var stage = byId(STAGE_ID);
        if (stage) stage.classList.remove(TWIN);
        hideImage(imageOf(els));
      });
    }

    function startPlaying(s, el) {
      var p;
      try {
        p = el.play();
      } catch (e) {
        fail(s, "play: " + (e && e.message ? e.message : String(e)));
        return;
      }
      if (p && typeof p.catch === "function") {
        p.catch(function (e) {
          // a newer load interrupting this one is not a failure
          if (e && e.name === "AbortError") return;
          fail(s, "play: " + (e && e.message ? e.message : String(e)));
        });
      }
    }

    // Listeners shared by videos and streams. minSec: the item's time; a pass that ends earlier
    // starts again.
    function watchVideo(s, t, els, minSec, endsItem) {
      var el = t.el;
      var startedAt = Date.now();
      var revealed = false;
      var lastTime = -1;
      var lastMove = Date.now();

      s.on(el, "loadeddata", function () {
        if (revealed) return;
        revealed = true;
        revealVideo(s, t, els);
      });
      s.on(el, "error", function () {
        var code = el.error && el.error.code != null ? " code=" + el.error.code : "";
        fail(s, "media error" + code);
      });
      s.on(el, "ended", function () {
        if (minSec > 0 && Date.now() - startedAt < minSec * 1000) {
          try {
            el.currentTime = 0;
          } catch (_) {}
          startPlaying(s, el);
          return;
        }
        if (endsItem) finish(s);
      });
      s.after(LOAD_TIMEOUT_MS, function () {
        if (!revealed) fail(s, "no picture within " + LOAD_TIMEOUT_MS / 1000 + "s (" + videoState(el) + ")");
      });
      function watch() {
        s.after(WATCH_MS, function () {
          if (revealed && !el.paused && !el.ended) {
            if (el.currentTime !== lastTime) {
              lastTime = el.currentTime;
              lastMove = Date.now();
            } else if (Date.now() - lastMove > STALL_MS) {
              fail(s, "stalled (" + videoState(el) + ")");
              return;
            }
          } else {
            lastMove = Date.now();
          }
          watch();
        });
      }
      watch();
    }

    function videoState(el) {
      var l = window.OrvekDisplayLog;
      return l && typeof l.videoState === "function" ? l.videoState(el) : "";
    }

    function playImage(item, els) {
      var url = mediaUrl(service, item);
      var img = imageOf(els);
      if (!img) throw new Error("image element missing");
      var s = begin("image", item);
      var holdMs = seconds(item.durationSec, IMAGE_DEFAULT_SEC) * 1000;
      var loadTimer = null;

      function reveal() {
        if (s.dead) return;
        img.classList.remove("hidden");
        // the image lies above the videos, so they can go at once
        retireVideo(byId(ALT_ID), true);
        retireVideo(videoOf(els), false);
        var stage = byId(STAGE_ID);
        if (stage) stage.classList.remove(TWIN);
        s.after(holdMs, function () {
          finish(s);
        });
      }

      function loaded() {
        if (loadTimer !== null) clearTimeout(loadTimer);
        var decoding = typeof img.decode === "function" ? img.decode() : null;
        if (decoding && typeof decoding.then === "function") decoding.then(reveal, reveal);
        else reveal();
      }

      s.on(img, "load", loaded);
      s.on(img, "error", function () {
        fail(s, "load failed");
      });
      loadTimer = s.after(LOAD_TIMEOUT_MS, function () {
        fail(s, "not loaded within " + LOAD_TIMEOUT_MS / 1000 + "s");
      });
      if (img.getAttribute("src") === url && img.complete && img.naturalWidth > 0) s.after(0, loaded);
      else img.src = url; // the image on screen stays until the new one has loaded
    }

    function playVideo(item, els) {
      var url = mediaUrl(service, item);
      var t = videoTarget(els);
      var s = begin("video", item);
      watchVideo(s, t, els, seconds(item.durationSec, 0), true);
      t.el.src = url;
      startPlaying(s, t.el);
    }

    function onHlsError(s, hls, Hls) {
      var mediaRecoveries = 0;
      hls.on(Hls.Events.ERROR, function (_event, data) {
        if (s.dead || !data || !data.fatal) return;
        if (data.type === Hls.ErrorTypes.MEDIA_ERROR && mediaRecoveries < 1) {
          mediaRecoveries++;
          log("stream", "WARNING", "stream " + s.label + ": media error " + data.details + ", recovering");
          hls.recoverMediaError();
          return;
        }
        fail(s, "hls " + data.type + " " + data.details);
      });
    }

    function playStream(item, els) {
      var address = streamAddress(item);
      if (!address) throw new Error("stream address missing");
      var t = videoTarget(els);
      var s = begin("stream", item);
      s.label = address;
      var url = proxyUrl(service, address);
      var slotSec = seconds(item.durationSec, STREAM_DEFAULT_SEC);
      // the slot counts from the call, whatever the stream does meanwhile
      s.after(slotSec * 1000, function () {
        finish(s);
      });
      watchVideo(s, t, els, slotSec, false);

      if (!isHlsAddress(address)) {
        t.el.src = url;
        startPlaying(s, t.el);
        return Promise.resolve();
      }
      return loadHls().then(
        function (Hls) {
          if (s.dead) return;
          if (Hls && typeof Hls.isSupported === "function" && Hls.isSupported()) {
            var hls = new Hls({ enableWorker: false, backBufferLength: 30, maxBufferLength: 30 });
            hlsByVideo.set(t.el, hls);
            onHlsError(s, hls, Hls);
            hls.on(Hls.Events.MANIFEST_PARSED, function () {
              if (!s.dead) startPlaying(s, t.el);
            });
            hls.attachMedia(t.el);
            hls.loadSource(url);
            return;
          }
          if (t.el.canPlayType("application/vnd.apple.mpegurl")) {
            t.el.src = url;
            startPlaying(s, t.el);
            return;
          }
          fail(s, "HLS is not supported here");
        },
        function (err) {
          fail(s, err && err.message ? err.message : String(err));
        }
      );
    }

    function clearMediaHandlers() {
      if (!current) return;
      var kind = current.kind;
      end();
      if (kind !== "image") parkVideo(byId(MAIN_ID));
    }

    function stop() {
      end();
      blankStage();
    }

    return {
      playImage: playImage,
      playVideo: playVideo,
      playStream: playStream,
      clearMediaHandlers: clearMediaHandlers,
      stop: stop,
    };
  }

  window.OrvekDisplayMedia = { createRenderer: createRenderer, blankStage: blankStage };
})();
