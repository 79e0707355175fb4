/*
 * OrvekScreenPult: the display page's connection to the devices hub, where visitors' phones join
 * the screen as remote controls. It asks the service for the screen session, keeps one WebSocket
 * open while the schedule says the screen plays (fast retries while controllers are around, slow
 * ones otherwise), shows the join code the hub sends and the emoji controllers float over the
 * screen, and tells the service whether the connection is open. Nothing here ever shows an error on
 * screen: every failure ends in a reconnect with back-off.
 *
 *   OrvekScreenPult.hideTab()      closes the join-code tab now (also hideOverlay)
 *   OrvekScreenPult.reconnect()    replaces the connection now
 *   OrvekScreenPult.getMode()      "off", "idle" or "hot"
 */
(function () {
  "use strict";

  var SERVICE = window.OrvekService.BASE;
  var TAG = "screen-pult";

  var RECONNECT_BASE_MS = 2000;
  var RECONNECT_MAX_MS = 30000;
  var IDLE_RECONNECT_BASE_MS = 15000;
  var IDLE_RECONNECT_MAX_MS = 120000;
  var RECONNECT_FACTOR = 1.6;
  var TAB_HIDE_MS = 420;
  var WS_KEEPALIVE_MS = 15000;
  var MAX_HUB_WS_AGE_MS = 600000;
  var PULT_STATUS_REPORT_MS = 15000;
  var IDLE_PULT_STATUS_REPORT_MS = 60000;
  var HUB_PING_EVERY_MS = 30000;
  var HUB_PONG_TIMEOUT_MS = 5000;
  var HUB_PING_PROBE_DELAY_MS = 2000;
  var GRACE_RECHECK_MARGIN_MS = 25;
  var DEFAULT_CODE_SEC = 20;
  var BUBBLE_MAX_MS = 6000;

  // A service that accepts and never answers must not hold the bridge: reads give up after 10 s,
  // reports after 5 s.
  var READ_TIMEOUT_MS = 10000;
  var REPORT_TIMEOUT_MS = 5000;
  // The hub is outside this system: what it sends is bounded before it reaches the screen.
  var MAX_FRAME_CHARS = 65536;
  var MAX_CODE_CHARS = 12;
  var MAX_EMOJI_CHARS = 16;
  var MAX_BUBBLES = 30;
  // Longest time a timer can wait.
  var MAX_CODE_SEC = 2147483;

  var st = {
    ws: null,
    openedAt: 0,
    attempt: 0,
    playbackActive: true,
    controllers: 0,
    showCodeActive: false,
    hotUntil: 0,
    mode: "idle",
    caps: "none",
    onAirId: null,
    lastReportAt: 0,
    pingSupport: null,
    pingDue: 0,
    lastPingAt: 0,
    booting: false,
    bootSeq: 0,
    pollSeq: 0,
    pollApplied: 0,
  };
  var timers = { reconnect: null, recheck: null, probe: null, tabHide: null, tabCollapse: null, countdown: null };
  var tab = null;
  var codeEl = null;
  var hintEl = null;
  var emojiLayer = null;

  function info(message) {
    var log = window.OrvekDisplayLog;
    if (log) log.info(TAG, message);
  }

  function warn(message) {
    var log = window.OrvekDisplayLog;
    if (log) log.warn(TAG, message);
  }

  function consoleWarn(what, err) {
    try {
      console.warn("[screen-pult] " + what, err);
    } catch (_) {
      // no console
    }
  }

  function errorText(err) {
    if (err && typeof err.message === "string" && err.message) return err.message;
    return String(err);
  }

  function stopTimer(name) {
    if (timers[name] != null) {
      clearTimeout(timers[name]);
      timers[name] = null;
    }
  }

  // One request to the service with a time limit; `read` turns the response into the result.
  function call(method, path, body, limitMs, read) {
    var init = { method: method, cache: "no-store", credentials: "omit" };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    return window.OrvekService.fetchWithin(SERVICE + path, init, limitMs, read);
  }

  // --- mode -----------------------------------------------------------------------------------

  function decide() {
    var M = window.OrvekScreenPultMode;
    if (!M || typeof M.decidePultMode !== "function") return st.playbackActive === false ? "off" : "hot";
    return M.decidePultMode({
      playbackActive: st.playbackActive,
      controllersCount: st.controllers,
      showCodeActive: st.showCodeActive,
      hotUntilMs: st.hotUntil,
      nowMs: Date.now(),
    });
  }

  function socketOpen() {
    return !!st.ws && st.ws.readyState === 1;
  }

  function socketConnecting() {
    return !!st.ws && st.ws.readyState === 0;
  }

  function applyMode(reason) {
    var old = st.mode;
    var next = decide();
    if (next !== old) {
      info("mode " + old + "→" + next + (reason ? " (" + reason + ")" : ""));
      st.mode = next;
    }
    if (next === "off") {
      stopTimer("reconnect");
      if (st.ws) disconnect();
      return;
    }
    if (old === "off") st.attempt = 0;
    stopTimer("recheck");
    var wait = st.hotUntil - Date.now();
    if (wait > 0) {
      timers.recheck = setTimeout(function () {
        timers.recheck = null;
        applyMode("grace-elapsed");
      }, wait + GRACE_RECHECK_MARGIN_MS);
    }
    // A pending reconnect keeps its back-off unless the mode changed (leaving "off", or "idle"
    // pacing giving way to "hot"); a poll that changed nothing leaves connecting to the keepalive
    // tick it follows.
    var waiting = timers.reconnect != null || reason === "state-poll";
    if (!socketOpen() && !socketConnecting() && (next !== old || !waiting)) {
      stopTimer("reconnect");
      bootstrap();
    }
  }

  function armGrace(reason) {
    var M = window.OrvekScreenPultMode;
    st.hotUntil = M && typeof M.hotGraceUntil === "function" ? M.hotGraceUntil(Date.now()) : Date.now() + 300000;
    applyMode(reason || "grace");
  }

  function clearGrace() {
    st.hotUntil = 0;
  }

  // --- connection -----------------------------------------------------------------------------

  // One session request at a time: the keepalive tick and the state poll that follows it would
  // otherwise ask twice.
  function bootstrap() {
    if (st.mode === "off" || socketConnecting() || st.booting) return;
    st.booting = true;
    var seq = ++st.bootSeq;
    call("GET", "/devices/hub-screen-session", undefined, READ_TIMEOUT_MS, function (res) {
      if (!res.ok) throw new Error("hub-screen-session HTTP " + res.status);
      return res.json();
    })
      .then(function (session) {
        st.booting = false;
        if (seq !== st.bootSeq || st.mode === "off") return;
        if (!session || session.enabled !== true || !session.wsUrl) {
          disconnect();
          return;
        }
        connect(String(session.wsUrl));
        report(false);
      })
      .catch(function (err) {
        st.booting = false;
        if (seq !== st.bootSeq) return;
        consoleWarn("bootstrap", err);
        warn("bootstrap failed: " + errorText(err));
        scheduleReconnect();
      });
  }

  function detach(ws) {
    ws.onopen = null;
    ws.onmessage = null;
    ws.onerror = null;
    ws.onclose = null;
  }

  function connect(url) {
    disconnect();
    if (st.mode === "off") return;
    var ws;
    try {
      ws = new WebSocket(url);
    } catch (err) {
      consoleWarn("ws create", err);
      scheduleReconnect();
      return;
    }
    // Whether this socket's close was asked for is a mark of the socket itself, so a replaced
    // socket's mark never makes the next one's unexpected close look expected.
    ws.orvekCloseExpected = false;
    st.ws = ws;
    ws.onopen = function () {
      if (st.ws !== ws) return;
      st.attempt = 0;
      st.openedAt = Date.now();
      resetPing();
      report(true);
      info("hub ws connected");
      if (st.pingSupport !== false) {
        timers.probe = setTimeout(function () {
          timers.probe = null;
          if (st.mode === "off" || st.ws !== ws || !socketOpen() || st.pingSupport === false) return;
          if (!sendPing()) forceReconnect("ping-send-failed");
        }, HUB_PING_PROBE_DELAY_MS);
      }
    };
    ws.onmessage = function (ev) {
      if (st.ws !== ws) return;
      handleFrame(ev.data);
    };
    ws.onclose = function (ev) {
      if (st.ws !== ws) return;
      detach(ws);
      st.ws = null;
      st.openedAt = 0;
      var expected = ws.orvekCloseExpected;
      ws.orvekCloseExpected = false;
      report(false);
      if (expected || st.mode === "off") return;
      var code = ev && ev.code ? ev.code : "?";
      var why = ev && ev.reason ? ev.reason : "(none)";
      var line = "hub ws closed code=" + code + " reason=" + why;
      if (st.mode === "idle") info(line);
      else warn(line);
      scheduleReconnect();
    };
    ws.onerror = function () {
      if (st.ws !== ws || st.mode === "off") return;
      if (st.mode !== "idle") warn("hub ws error");
      ws.orvekCloseExpected = false;
      try {
        ws.close();
      } catch (_) {
        // its close handler reconnects
      }
    };
  }

  function disconnect() {
    stopTimer("reconnect");
    resetPing();
    st.openedAt = 0;
    var ws = st.ws;
    if (ws) {
      ws.orvekCloseExpected = true;
      st.ws = null;
      detach(ws);
      try {
        ws.close();
      } catch (_) {
        // already closed
      }
    }
    report(false);
  }

  function forceReconnect(reason) {
    if (st.mode === "off") return;
    var why = reason == null ? "" : String(reason).trim();
    info("hub ws reconnect (" + (why || "manual") + ")");
    st.attempt = 0;
    disconnect();
    bootstrap();
  }

  function reconnectDelay(mode, attempt) {
    var idle = mode === "idle";
    var base = idle ? IDLE_RECONNECT_BASE_MS : RECONNECT_BASE_MS;
    var cap = idle ? IDLE_RECONNECT_MAX_MS : RECONNECT_MAX_MS;
    return Math.min(base * Math.pow(RECONNECT_FACTOR, attempt), cap);
  }

  function scheduleReconnect() {
    if (st.mode === "off") return;
    stopTimer("reconnect");
    var delay = reconnectDelay(st.mode, st.attempt);
    st.attempt += 1;
    timers.reconnect = setTimeout(function () {
      timers.reconnect = null;
      bootstrap();
    }, delay);
  }

  // --- reports to the service -------------------------------------------------------------------

  function report(open) {
    call("POST", "/display/pult-status", { hubScreenWsOpen: !!open }, REPORT_TIMEOUT_MS, function () {
      st.lastReportAt = Date.now();
    }).catch(function () {
      // the keepalive reports again
    });
  }

  function reportPeriodic() {
    var every = st.mode === "idle" ? IDLE_PULT_STATUS_REPORT_MS : PULT_STATUS_REPORT_MS;
    if (Date.now() - st.lastReportAt >= every) report(true);
  }

  // --- pings ------------------------------------------------------------------------------------

  function resetPing() {
    stopTimer("probe");
    st.pingDue = 0;
    st.lastPingAt = 0;
  }

  function sendPing() {
    if (!socketOpen()) return false;
    try {
      st.ws.send(JSON.stringify({ type: "devices.ping" }));
    } catch (_) {
      return false;
    }
    st.lastPingAt = Date.now();
    st.pingDue = st.lastPingAt + HUB_PONG_TIMEOUT_MS;
    return true;
  }

  // True when it replaced the connection (the tick then ends).
  function checkPing() {
    var now = Date.now();
    if (st.pingDue && now >= st.pingDue) {
      st.pingDue = 0;
      if (st.pingSupport === true) {
        warn("hub ping timeout, reconnecting");
        forceReconnect("ping-timeout");
        return true;
      }
      st.pingSupport = false;
      info("hub ping unsupported, max-age only");
    }
    if (st.pingSupport === true && socketOpen() && !st.pingDue && now - st.lastPingAt >= HUB_PING_EVERY_MS) {
      if (!sendPing()) {
        forceReconnect("ping-send-failed");
        return true;
      }
    }
    return false;
  }

  // --- keepalive and the schedule -------------------------------------------------------------

  function tick() {
    if (st.mode === "off") {
      if (st.ws) disconnect();
    } else if (socketOpen()) {
      if (!checkPing()) {
        reportPeriodic();
        if (st.openedAt && Date.now() - st.openedAt >= MAX_HUB_WS_AGE_MS) {
          forceReconnect(st.mode === "idle" ? "max-age-idle" : "max-age");
        }
      }
    } else if (!socketConnecting() && timers.reconnect == null) {
      bootstrap();
    }
    return pollState();
  }

  // Polls may overlap when the service is slow; an answer older than one already applied is dropped.
  function pollState() {
    var seq = ++st.pollSeq;
    return call("GET", "/state", undefined, READ_TIMEOUT_MS, function (res) {
      return res.ok ? res.json() : null;
    })
      .then(function (s) {
        if (!s || typeof s !== "object" || seq < st.pollApplied) return;
        st.pollApplied = seq;
        var was = st.playbackActive;
        st.playbackActive = s.playbackActive !== false;
        if (was && !st.playbackActive) applyMode("schedule-off");
        else if (!was && st.playbackActive) applyMode("playback-active");
        else applyMode("state-poll");
      })
      .catch(function () {
        // the playback flag keeps its last value
      });
  }

  // --- hub frames -------------------------------------------------------------------------------

  function handleFrame(data) {
    if (typeof data !== "string" || data.length > MAX_FRAME_CHARS) return;
    var msg;
    try {
      msg = JSON.parse(data);
    } catch (_) {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    switch (msg.type) {
      case "devices.pong":
        st.pingSupport = true;
        st.pingDue = 0;
        break;
      case "screen.show_code":
        showCode(msg);
        break;
      case "screen.controllers_changed":
        controllersChanged(msg.count);
        break;
      case "screen.controller_joined":
        controllerJoined();
        break;
      case "screen.caps_changed":
        capsChanged(msg);
        break;
      case "emoji":
        showEmoji(msg.emoji);
        break;
      default:
        break;
    }
  }

  function controllersChanged(raw) {
    var n = typeof raw === "number" ? raw : typeof raw === "string" && raw.trim() ? Number(raw) : NaN;
    st.controllers = isFinite(n) && n >= 0 ? Math.floor(n) : 0;
    if (st.controllers > 0) {
      clearGrace();
      applyMode("controllers_changed");
    } else if (st.showCodeActive) {
      applyMode("controllers_changed");
    } else {
      armGrace("controllers_empty");
    }
  }

  function controllerJoined() {
    st.controllers = Math.max(1, st.controllers);
    clearGrace();
    applyMode("controller_joined");
    var playback = window.OrvekPlayback;
    if (playback && typeof playback.notifyCurrentOnAir === "function") {
      try {
        playback.notifyCurrentOnAir();
      } catch (_) {
        // the show report is best effort
      }
    }
  }

  // --- join-code tab ----------------------------------------------------------------------------

  function ensureTab() {
    if (tab && tab.isConnected) return;
    tab = document.getElementById("screen-pult-code-tab");
    if (!tab) {
      tab = document.createElement("div");
      tab.id = "screen-pult-code-tab";
      tab.className = "screen-pult-code-tab screen-pult-code-tab--collapsed";
      tab.setAttribute("aria-live", "polite");
      var panel = document.createElement("div");
      panel.className = "screen-pult-code-tab__panel";
      codeEl = document.createElement("span");
      codeEl.id = "screen-pult-code-value";
      codeEl.className = "screen-pult-code-tab__code";
      hintEl = document.createElement("span");
      hintEl.id = "screen-pult-code-hint";
      hintEl.className = "screen-pult-code-tab__hint";
      panel.appendChild(codeEl);
      panel.appendChild(hintEl);
      tab.appendChild(panel);
      document.body.appendChild(tab);
    } else {
      codeEl = document.getElementById("screen-pult-code-value");
      hintEl = document.getElementById("screen-pult-code-hint");
    }
  }

  function clearTabTimers() {
    stopTimer("tabHide");
    stopTimer("tabCollapse");
    if (timers.countdown != null) {
      clearInterval(timers.countdown);
      timers.countdown = null;
    }
  }

  function codeSeconds(msg) {
    var raw = msg.display_sec;
    if (raw == null) raw = msg.displaySec;
    if (raw == null) raw = DEFAULT_CODE_SEC;
    var n = typeof raw === "boolean" || raw === "" ? NaN : Number(raw);
    if (!isFinite(n) || n <= 0) n = DEFAULT_CODE_SEC;
    return Math.min(n, MAX_CODE_SEC);
  }

  function showCode(msg) {
    ensureTab();
    var code = msg.code == null ? "" : String(msg.code).trim();
    // an empty code, or one no hub would issue, leaves the screen as it is
    if (!code || Array.from(code).length > MAX_CODE_CHARS) return;
    var seconds = codeSeconds(msg);
    clearTabTimers();
    st.showCodeActive = true;
    clearGrace();
    applyMode("show_code");
    if (codeEl) codeEl.textContent = code;
    if (hintEl) hintEl.textContent = seconds + " с";
    tab.classList.remove("screen-pult-code-tab--collapsed");
    void tab.offsetWidth; // a layout pass first, so the slide-in animates
    tab.classList.add("screen-pult-code-tab--visible");
    if (socketOpen()) {
      try {
        st.ws.send(JSON.stringify({ type: "screen.show_code.ack", code: code }));
      } catch (_) {
        // the hub learns nothing this time
      }
    }
    info("show code tab " + code + " for " + seconds + "s");
    var left = seconds;
    timers.countdown = setInterval(function () {
      left -= 1;
      if (hintEl) hintEl.textContent = left > 0 ? left + " с" : "";
      if (left <= 0) {
        clearInterval(timers.countdown);
        timers.countdown = null;
      }
    }, 1000);
    timers.tabHide = setTimeout(function () {
      timers.tabHide = null;
      hideTab();
    }, seconds * 1000);
  }

  function hideTab() {
    clearTabTimers();
    st.showCodeActive = false;
    if (st.controllers <= 0) armGrace("show-code-end");
    else applyMode("show-code-end");
    if (!tab) return;
    tab.classList.remove("screen-pult-code-tab--visible");
    timers.tabCollapse = setTimeout(function () {
      timers.tabCollapse = null;
      tab.classList.add("screen-pult-code-tab--collapsed");
      if (codeEl) codeEl.textContent = "";
      if (hintEl) hintEl.textContent = "";
    }, TAB_HIDE_MS);
  }

  // --- emoji ------------------------------------------------------------------------------------

  function clearBubbles() {
    if (emojiLayer) emojiLayer.textContent = "";
  }

  function capsChanged(msg) {
    var caps = msg.caps == null ? "none" : String(msg.caps);
    var media = msg.on_air_media;
    var id = media && typeof media === "object" && media.id != null ? String(media.id).trim() : "";
    id = id || null;
    if (caps !== "emoji_only" || (st.onAirId != null && id !== st.onAirId)) clearBubbles();
    st.caps = caps;
    st.onAirId = id;
    if (caps === "emoji_only") armGrace("emoji_only");
  }

  function ensureEmojiLayer() {
    if (emojiLayer && emojiLayer.isConnected) return emojiLayer;
    emojiLayer = document.getElementById("screen-pult-emoji-overlay");
    if (!emojiLayer) {
      emojiLayer = document.createElement("div");
      emojiLayer.id = "screen-pult-emoji-overlay";
      emojiLayer.className = "screen-pult-emoji-overlay";
      emojiLayer.setAttribute("aria-hidden", "true");
      document.body.appendChild(emojiLayer);
    }
    return emojiLayer;
  }

  function showEmoji(raw) {
    if (st.caps !== "emoji_only" || raw == null || typeof raw === "object") return;
    var text = String(raw).trim();
    // a reaction is one emoji; longer texts and a flood beyond the bound never reach the screen
    if (!text || Array.from(text).length > MAX_EMOJI_CHARS) return;
    var layer = ensureEmojiLayer();
    if (layer.childElementCount >= MAX_BUBBLES) return;
    var bubble = document.createElement("span");
    bubble.className = "screen-pult-emoji-bubble";
    bubble.textContent = text;
    bubble.style.left = 10 + Math.floor(Math.random() * 70) + "%";
    bubble.style.animationDuration = (3.8 + Math.random() * 1.4).toFixed(3) + "s";
    var timer = null;
    function remove() {
      if (timer != null) clearTimeout(timer);
      timer = null;
      bubble.removeEventListener("animationend", remove);
      if (bubble.parentNode) bubble.parentNode.removeChild(bubble);
    }
    bubble.addEventListener("animationend", remove);
    timer = setTimeout(remove, BUBBLE_MAX_MS);
    layer.appendChild(bubble);
  }

  // --- start --------------------------------------------------------------------------------------

  function start() {
    ensureTab();
    window.addEventListener("online", function () {
      if (st.mode !== "off") forceReconnect("online");
    });
    window.addEventListener("pageshow", function () {
      if (st.mode !== "off" && !socketOpen() && !socketConnecting()) forceReconnect("pageshow");
    });
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState !== "visible") return;
      if (st.mode !== "off" && !socketOpen() && !socketConnecting()) forceReconnect("visible");
    });
    pollState().then(function () {
      applyMode("init");
    });
    setInterval(tick, WS_KEEPALIVE_MS);
  }

  window.OrvekScreenPult = {
    hideTab: hideTab,
    hideOverlay: hideTab,
    reconnect: function () {
      forceReconnect("manual");
    },
    getMode: function () {
      return decide();
    },
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
