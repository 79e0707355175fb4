/*
 * The page inside an attraction's sandboxed frame. It draws the package's background and brand
 * and the QR code that visitors' phones open to join, then loads the package's scripts, which find
 * everything they may use in the global OrvekAttraction (version 1):
 *
 *   apiVersion        1
 *   attractionId      the package's id
 *   manifest          the package's manifest, with the devices hub filled in
 *   hub               {url, sessionId, controllerUrl}: the hub WebSocket and the phones' page
 *   slotDurationSec   how long the attraction holds the screen
 *   root              the element to draw into (above the background)
 *   assetUrl(path)    the address of a packaged file named by its manifest path ("assets/...")
 *   log(level, message[, event])   a line for the player's log ("info", "warn", "error")
 *   reportAttempt(result)          an attempt result, e.g. {outcome: "win"|"lose"|"timeout", ...}
 *   done()            the game is over before its slot ends
 *   onStop(fn)        fn runs when the slot ends, just before the frame is removed
 *   onReady(fn)       fn runs once the above is filled in (at once when it already is)
 *
 * The meta script, when the manifest names one, loads before the entry script.
 */
(function () {
  "use strict";

  var PREFIX = "orvek-attraction:";
  var QR_SCRIPT = "../../vendor/qr-code-styling.js";
  var stopHandlers = [];
  var readyHandlers = [];
  var started = false;

  function $(id) {
    return document.getElementById(id);
  }

  function send(type, data) {
    var msg = data || {};
    msg.type = PREFIX + type;
    window.parent.postMessage(msg, "*");
  }

  function text(v) {
    return v == null || typeof v === "object" ? "" : String(v).trim();
  }

  var api = {
    apiVersion: 1,
    attractionId: "",
    manifest: null,
    hub: null,
    slotDurationSec: 0,
    root: $("attraction-root"),
    assetBase: "",
    assetUrl: function (path) {
      var p = text(path).replace(/\\/g, "/");
      if (!p || !api.assetBase) return "";
      return (
        api.assetBase +
        p
          .split("/")
          .filter(function (s) {
            return s !== "";
          })
          .map(encodeURIComponent)
          .join("/")
      );
    },
    log: function (level, message, event) {
      send("log", { level: text(level), message: text(message), event: text(event) });
    },
    reportAttempt: function (result) {
      if (!result || typeof result !== "object") return;
      send("attempt", { body: JSON.parse(JSON.stringify(result)) });
    },
    done: function () {
      send("done");
    },
    onStop: function (fn) {
      if (typeof fn === "function") stopHandlers.push(fn);
    },
    onReady: function (fn) {
      if (typeof fn !== "function") return;
      if (started) fn(api);
      else readyHandlers.push(fn);
    },
  };
  window.OrvekAttraction = api;

  function showBackground(manifest) {
    var bg = manifest.content && manifest.content.background;
    var url = bg ? api.assetUrl(bg.asset) : "";
    if (!url) return;
    var el;
    if (text(bg.type) === "video") {
      el = document.createElement("video");
      el.muted = true;
      el.loop = true;
      el.autoplay = true;
      el.playsInline = true;
    } else {
      el = document.createElement("img");
      el.alt = "";
    }
    el.src = url;
    $("attraction-background").appendChild(el);
  }

  function showBrand(manifest) {
    var brand = manifest.brand;
    if (!brand || typeof brand !== "object") return;
    var box = $("attraction-brand");
    var logo = api.assetUrl(brand.logoAsset);
    if (logo) {
      var img = document.createElement("img");
      img.alt = "";
      img.src = logo;
      box.appendChild(img);
    }
    var title = text(brand.title);
    if (title) {
      var span = document.createElement("span");
      span.textContent = title;
      box.appendChild(span);
    }
    box.classList.toggle("hidden", !logo && !title);
  }

  function loadScript(src) {
    return new Promise(function (resolve, reject) {
      var s = document.createElement("script");
      s.src = src;
      s.onload = resolve;
      s.onerror = function () {
        reject(new Error("script not loaded: " + src));
      };
      document.body.appendChild(s);
    });
  }

  function showJoinQr(url) {
    if (!/^https?:\/\//i.test(url)) return;
    var box = $("attraction-join");
    loadScript(QR_SCRIPT).then(
      function () {
        if (typeof window.QRCodeStyling !== "function") return;
        var qr = new window.QRCodeStyling({
          width: 240,
          height: 240,
          type: "svg",
          data: url,
          margin: 6,
          qrOptions: { errorCorrectionLevel: "M" },
          dotsOptions: { type: "rounded", color: "#FFFFFF", roundSize: true },
          cornersSquareOptions: { type: "extra-rounded", color: "#FFFFFF" },
          backgroundOptions: { color: "transparent" },
        });
        qr.append(box);
        box.classList.remove("hidden");
      },
      function () {
        api.log("warn", "join QR renderer not loaded");
      }
    );
  }

  function init(msg) {
    if (started) return;
    started = true;
    var manifest = msg.manifest && typeof msg.manifest === "object" ? msg.manifest : {};
    api.attractionId = text(msg.attractionId);
    api.manifest = manifest;
    api.assetBase = text(msg.assetBase);
    api.slotDurationSec = Number(msg.slotDurationSec) || 0;
    var hub = manifest.hub && typeof manifest.hub === "object" ? manifest.hub : {};
    api.hub = { url: text(hub.url), sessionId: text(hub.sessionId), controllerUrl: text(hub.controllerUrl) };
    showBackground(manifest);
    showBrand(manifest);
    showJoinQr(api.hub.controllerUrl);
    readyHandlers.splice(0).forEach(function (fn) {
      try {
        fn(api);
      } catch (e) {
        api.log("error", "ready handler: " + (e && e.message ? e.message : String(e)));
      }
    });
    var scripts = Array.isArray(msg.scripts) ? msg.scripts.filter(function (s) {
      return typeof s === "string" && s;
    }) : [];
    scripts
      .reduce(function (chain, src) {
        return chain.then(function () {
          return loadScript(src);
        });
      }, Promise.resolve())
      .catch(function (err) {
        api.log("error", err.message, "script_error");
      });
  }

  window.addEventListener("message", function (ev) {
    if (ev.source !== window.parent) return;
    var data = ev.data;
    if (!data || typeof data !== "object" || typeof data.type !== "string") return;
    if (data.type === PREFIX + "init") init(data);
    else if (data.type === PREFIX + "stop") {
      stopHandlers.splice(0).forEach(function (fn) {
        try {
          fn();
        } catch (_) {}
      });
    }
  });

  send("ready");
})();
