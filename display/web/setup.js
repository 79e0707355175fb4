/*
 * OrvekDisplay: the pages' client of the local service, wrappers of the native shell's file
 * commands, the brand theme and small form helpers. Loading it defines the global and nothing else;
 * it keeps no state between calls and stores nothing in the browser.
 *
 * Native bridge (defined by the display program, absent in a plain browser):
 *   window.OrvekNative.core.invoke(command, args)           -> Promise
 *   window.OrvekNative.window.getCurrent().startDragging()  -> Promise
 *   window.OrvekNativeInternal.invoke(command, args)        -> Promise
 * A command's failure rejects with its error text.
 */
(function () {
  "use strict";

  var SERVICE = window.OrvekService.BASE;
  var CODE_LEN = 6;
  var BRAND_PRIMARY = "#236eff";
  var DEFAULT_BRAND = "kaldane";

  function errorWithMessage(text) {
    return new Error(text);
  }

  // Reads never look at an error body: the message is always "HTTP <status>".
  function readJSON(path, init) {
    var opts = { method: "GET", credentials: "omit" };
    if (init && init.cache) opts.cache = init.cache;
    return fetch(SERVICE + path, opts).then(function (res) {
      if (!res.ok) throw errorWithMessage("HTTP " + res.status);
      return res.json();
    });
  }

  function parseBody(res) {
    return res.text().then(
      function (text) {
        try {
          var v = JSON.parse(text);
          return v === null || typeof v !== "object" ? {} : v;
        } catch (_) {
          return {};
        }
      },
      function () {
        return {};
      }
    );
  }

  function failureText(data, status) {
    var msg = data && typeof data.error === "string" ? data.error.trim() : "";
    return msg || "HTTP " + status;
  }

  // Writes report the service's own error text, else "HTTP <status>".
  function sendWrite(method, path, body, kind) {
    var opts = { method: method, credentials: "omit" };
    if (kind === "json") {
      opts.headers = { "Content-Type": "application/json" };
      opts.body = JSON.stringify(body);
    } else if (kind === "form") {
      opts.body = body;
    }
    return fetch(SERVICE + path, opts).then(function (res) {
      return parseBody(res).then(function (data) {
        if (!res.ok) throw errorWithMessage(failureText(data, res.status));
        return data;
      });
    });
  }

  function fileForm(file) {
    var form = new FormData();
    form.append("file", file, file && file.name ? file.name : "file");
    return form;
  }

  function scheduleBody(startTime, endTime, screenResolution) {
    return {
      startTime: startTime || "",
      endTime: endTime || "",
      screenResolution: screenResolution || "",
    };
  }

  // --- native shell ---------------------------------------------------------------------------

  function publicInvoke() {
    var g = window.OrvekNative;
    return g && g.core && typeof g.core.invoke === "function" ? g.core : null;
  }

  function internalInvoke() {
    var g = window.OrvekNativeInternal;
    return g && typeof g.invoke === "function" ? g : null;
  }

  function isNativeShell() {
    return !!(publicInvoke() || internalInvoke());
  }

  // A command's failure reaches the page as its plain error text.
  function invokeNative(command, args) {
    var target = publicInvoke() || internalInvoke();
    if (!target) return Promise.resolve(null);
    var call;
    try {
      call = Promise.resolve(target.invoke(command, args || {}));
    } catch (e) {
      call = Promise.reject(e);
    }
    return call.catch(function (reason) {
      if (reason && typeof reason === "object" && typeof reason.message === "string") throw reason.message;
      throw reason;
    });
  }

  function dirArg(defaultDir) {
    var dir = defaultDir == null ? "" : String(defaultDir).trim();
    return { defaultDir: dir ? dir : null };
  }

  // --- helpers --------------------------------------------------------------------------------

  function applyBrandTheme(cfg) {
    var raw = cfg && cfg.stampSystemName != null ? String(cfg.stampSystemName).trim() : "";
    var name = raw || DEFAULT_BRAND;
    if (document.body) {
      document.body.setAttribute("data-brand", name);
      document.body.classList.add("brand-" + name);
    }
    document.documentElement.style.setProperty("--color-primary", BRAND_PRIMARY);
    return cfg;
  }

  function formatProjectHost(projectDomain, environment) {
    var domain = projectDomain == null ? "" : String(projectDomain).trim();
    if (!domain) return "";
    var env = environment == null ? "" : String(environment).trim().toLowerCase();
    if (env && env !== "prod" && env !== "production") return env + "." + domain;
    return domain;
  }

  function showText(el, value) {
    if (!el) return;
    var text = value == null ? "" : String(value).trim();
    el.textContent = text || "—";
  }

  function isAttractionFilename(name) {
    return String(name == null ? "" : name).toLowerCase().endsWith(".attraction");
  }

  function loadScript(src) {
    var scripts = document.getElementsByTagName("script");
    for (var i = 0; i < scripts.length; i++) {
      if (scripts[i].getAttribute("src") === src) return Promise.resolve();
    }
    return new Promise(function (resolve, reject) {
      var el = document.createElement("script");
      el.src = src;
      el.onload = function () {
        resolve();
      };
      el.onerror = function () {
        reject(new Error("failed to load " + src));
      };
      document.body.appendChild(el);
    });
  }

  function qs(selector) {
    return document.querySelector(selector);
  }

  function qsa(selector) {
    return Array.prototype.slice.call(document.querySelectorAll(selector));
  }

  // --- time fields ----------------------------------------------------------------------------

  function pad2(s) {
    s = String(s);
    while (s.length < 2) s = "0" + s;
    return s;
  }

  function hmParts(value, keepPlain) {
    var v = value == null ? "" : String(value).trim();
    if (!v) return "";
    if (v.indexOf(":") < 0) return keepPlain ? v : "";
    var parts = v.split(":");
    return pad2(parts[0]) + ":" + pad2(parts[1]);
  }

  function hmToTimeInput(value) {
    return hmParts(value, false);
  }

  function timeInputToHM(value) {
    return hmParts(value, true);
  }

  // "0930" -> "09:30"; the first two digits are the hour (capped at 23), so "930" -> "23:00".
  function normaliseTimeDigits(value) {
    var digits = String(value == null ? "" : value).replace(/\D/g, "");
    if (digits.length < 3) return "";
    var hour = Math.min(parseInt(digits.slice(0, 2), 10), 23);
    var minText = digits.slice(2, 4);
    if (minText.length === 1) minText += "0";
    var minute = Math.min(parseInt(minText, 10), 59);
    return pad2(hour) + ":" + pad2(minute);
  }

  function maskTimeTyping(value) {
    var digits = String(value).replace(/\D/g, "").slice(0, 4);
    if (digits.length <= 2) return digits;
    return digits.slice(0, 2) + ":" + digits.slice(2);
  }

  var PASTE_TIME = /^\d{1,2}:\d{2}$/;

  function pastedText(ev) {
    var data = ev.clipboardData || window.clipboardData;
    return data ? String(data.getData("text") || "") : "";
  }

  function nextFrame(fn) {
    if (typeof window.requestAnimationFrame === "function") window.requestAnimationFrame(fn);
    else setTimeout(fn, 0);
  }

  function wireTimeField(input) {
    if (!input) return;
    input.addEventListener("focus", function () {
      var atFocus = input.value;
      nextFrame(function () {
        // keys typed before the frame came are kept, not selected away and overwritten, and a
        // field left meanwhile is not selected (selecting takes the focus back)
        if (input.value !== atFocus || input.ownerDocument.activeElement !== input) return;
        if (typeof input.select === "function") input.select();
      });
    });
    input.addEventListener("input", function () {
      var masked = maskTimeTyping(input.value);
      if (masked !== input.value) input.value = masked;
    });
    input.addEventListener("blur", function () {
      var norm = normaliseTimeDigits(input.value);
      if (norm) input.value = norm;
    });
    input.addEventListener("paste", function (ev) {
      var text = pastedText(ev).trim();
      if (!PASTE_TIME.test(text)) return;
      ev.preventDefault();
      input.value = hmToTimeInput(text);
    });
  }

  function wireTimeFields(selector) {
    qsa(selector).forEach(wireTimeField);
  }

  function readTimeField(input) {
    return input ? normaliseTimeDigits(input.value) : "";
  }

  function setTimeField(input, value) {
    if (input) input.value = hmToTimeInput(value);
  }

  function hmBoxes(groupEl) {
    if (!groupEl) return null;
    var hour = groupEl.querySelector('[data-hm-part="hour"]');
    var min = groupEl.querySelector('[data-hm-part="min"]');
    return hour && min ? { hour: hour, min: min } : null;
  }

  function wireHmGroup(groupEl) {
    var b = hmBoxes(groupEl);
    if (!b) return;
    function keepTwoDigits(el) {
      var d = String(el.value).replace(/\D/g, "").slice(0, 2);
      if (d !== el.value) el.value = d;
      return d;
    }
    b.hour.addEventListener("input", function () {
      if (keepTwoDigits(b.hour).length === 2) {
        b.min.focus();
        if (typeof b.min.select === "function") b.min.select();
      }
    });
    b.min.addEventListener("input", function () {
      keepTwoDigits(b.min);
    });
    b.hour.addEventListener("keydown", function (ev) {
      if (ev.key === "Backspace" && b.hour.value === "") ev.preventDefault();
    });
    b.min.addEventListener("keydown", function (ev) {
      if (ev.key === "Backspace" && b.min.value === "") {
        ev.preventDefault();
        b.hour.focus();
      }
    });
    groupEl.addEventListener("paste", function (ev) {
      var text = pastedText(ev).trim();
      if (!PASTE_TIME.test(text)) return;
      ev.preventDefault();
      var parts = text.split(":");
      b.hour.value = pad2(parts[0]);
      b.min.value = parts[1];
      b.min.focus();
    });
  }

  function wireHmGroups(selector) {
    qsa(selector).forEach(wireHmGroup);
  }

  function readHmGroup(groupEl) {
    var b = hmBoxes(groupEl);
    if (!b) return "";
    var h = String(b.hour.value).trim();
    var m = String(b.min.value).trim();
    if (!h || !m) return "";
    return pad2(h) + ":" + pad2(m);
  }

  function setHmGroup(groupEl, value) {
    var b = hmBoxes(groupEl);
    if (!b) return;
    var v = hmToTimeInput(value);
    var parts = v ? v.split(":") : ["", ""];
    b.hour.value = parts[0];
    b.min.value = parts[1];
  }

  // --- bind code ------------------------------------------------------------------------------

  function wireCodeInputs(inputs) {
    var boxes = Array.prototype.slice.call(inputs || []);
    boxes.forEach(function (box, i) {
      box.addEventListener("input", function () {
        var digits = String(box.value).replace(/\D/g, "");
        box.value = digits ? digits.charAt(digits.length - 1) : "";
        if (box.value && i < boxes.length - 1) boxes[i + 1].focus();
      });
      box.addEventListener("keydown", function (ev) {
        if (ev.key === "Backspace" && box.value === "" && i > 0) boxes[i - 1].focus();
      });
      box.addEventListener("paste", function (ev) {
        ev.preventDefault();
        var digits = pastedText(ev).replace(/\D/g, "").slice(0, CODE_LEN);
        for (var k = 0; k < digits.length && k < boxes.length; k++) boxes[k].value = digits.charAt(k);
        var target = Math.min(digits.length, boxes.length - 1);
        if (boxes[target]) boxes[target].focus();
      });
    });
  }

  function readCode(inputs) {
    return Array.prototype.map
      .call(inputs || [], function (el) {
        return el.value;
      })
      .join("");
  }

  function updateSubmit(btn, domain, code) {
    if (!btn) return;
    var ok = String(domain == null ? "" : domain).trim() !== "" && String(code || "").length === CODE_LEN;
    btn.disabled = !ok;
  }

  function bindPlayer(domain, code, errorEl, submitBtn, redirectTo, codeInputs) {
    if (errorEl) errorEl.textContent = "";
    if (submitBtn) submitBtn.disabled = true;
    var body = { projectDomain: String(domain == null ? "" : domain).trim(), code: code };
    return sendWrite("POST", "/cloud/bind", body, "json").then(
      function () {
        window.location.href = redirectTo || "index.html";
      },
      function (err) {
        var msg = err && err.message ? err.message : "";
        if (errorEl) errorEl.textContent = msg || "Bind failed";
        var boxes = Array.prototype.slice.call(codeInputs || []);
        if (boxes.length) {
          boxes.forEach(function (b) {
            b.value = "";
          });
          boxes[0].focus();
          updateSubmit(submitBtn, domain, "");
        } else if (submitBtn) {
          submitBtn.disabled = false;
        }
      }
    );
  }

  window.OrvekDisplay = {
    SERVICE: SERVICE,
    CODE_LEN: CODE_LEN,

    fetchPublicConfig: function () {
      return readJSON("/config/public").then(applyBrandTheme);
    },
    fetchComponentManifest: function () {
      return readJSON("/config/component-manifest");
    },
    fetchWindowLayout: function () {
      return readJSON("/config/window-layout", { cache: "no-store" });
    },
    fetchPlayerInfo: function () {
      return readJSON("/player/info");
    },
    fetchLocalEditor: function () {
      return readJSON("/local/editor");
    },
    fetchMonitoringConfig: function () {
      return readJSON("/config/monitoring");
    },
    fetchDebugHostStats: function () {
      return readJSON("/debug/hoststats");
    },

    enableLocalMode: function (startTime, endTime, screenResolution) {
      return sendWrite("POST", "/local/enable", scheduleBody(startTime, endTime, screenResolution), "json");
    },
    saveLocalSchedule: function (startTime, endTime, screenResolution) {
      return sendWrite("PUT", "/local/schedule", scheduleBody(startTime, endTime, screenResolution), "json");
    },
    saveLocalPlaylist: function (items) {
      return sendWrite("PUT", "/local/playlist", { items: items }, "json");
    },
    uploadLocalMedia: function (file) {
      return sendWrite("POST", "/local/media", fileForm(file), "form");
    },
    uploadLocalMediaPath: function (path) {
      return sendWrite("POST", "/local/media-path", { path: path }, "json");
    },
    uploadLocalAttraction: function (file) {
      return sendWrite("POST", "/local/attraction", fileForm(file), "form");
    },
    uploadLocalAttractionPath: function (path) {
      return sendWrite("POST", "/local/attraction-path", { path: path }, "json");
    },
    disableLocalMode: function () {
      return sendWrite("POST", "/local/disable", null, "none");
    },
    unlinkCloud: function () {
      return sendWrite("POST", "/cloud/unlink", null, "none");
    },
    saveMonitoringConfig: function (body) {
      return sendWrite("PUT", "/config/monitoring", body, "json");
    },
    bindPlayer: bindPlayer,

    isNativeShell: isNativeShell,
    invokeNative: invokeNative,
    pickLocalMediaFile: function (defaultDir) {
      return invokeNative("pick_local_media_file", dirArg(defaultDir));
    },
    pickLocalAttractionFile: function (defaultDir) {
      return invokeNative("pick_local_attraction_file", dirArg(defaultDir));
    },
    pickAndUploadLocalMedia: function (defaultDir) {
      return invokeNative("pick_and_upload_local_media", dirArg(defaultDir));
    },
    pickAndUploadLocalMediaFiles: function (defaultDir) {
      if (!isNativeShell()) return Promise.resolve([]);
      return invokeNative("pick_and_upload_local_media_files", dirArg(defaultDir)).then(function (r) {
        return Array.isArray(r) ? r : [];
      });
    },
    pickAndUploadLocalAttraction: function (defaultDir) {
      return invokeNative("pick_and_upload_local_attraction", dirArg(defaultDir));
    },
    uploadLocalMediaFromPath: function (path) {
      if (!isNativeShell()) return window.OrvekDisplay.uploadLocalMediaPath(path);
      return invokeNative("upload_local_media_from_path", { path: path });
    },
    uploadLocalAttractionFromPath: function (path) {
      if (!isNativeShell()) return window.OrvekDisplay.uploadLocalAttractionPath(path);
      return invokeNative("upload_local_attraction_from_path", { path: path });
    },

    applyBrandTheme: applyBrandTheme,
    formatProjectHost: formatProjectHost,
    showText: showText,
    wireCodeInputs: wireCodeInputs,
    readCode: readCode,
    updateSubmit: updateSubmit,
    wireTimeField: wireTimeField,
    wireTimeFields: wireTimeFields,
    readTimeField: readTimeField,
    setTimeField: setTimeField,
    wireHmGroup: wireHmGroup,
    wireHmGroups: wireHmGroups,
    readHmGroup: readHmGroup,
    setHmGroup: setHmGroup,
    hmToTimeInput: hmToTimeInput,
    timeInputToHM: timeInputToHM,
    isAttractionFilename: isAttractionFilename,
    loadScript: loadScript,
    qs: qs,
    qsa: qsa,
  };
})();
