/*
 * The monitoring page (monitoring.html): edits how much of the cloud event log and of the host
 * statistics the service sends, and previews the latest host-statistics sample. The service
 * validates and normalises what is stored; the form's limits are only hints.
 */
(function () {
  "use strict";

  var PREVIEW_MS = 15000;

  // [field id, path in the record, default, kind]
  var NUMBERS = [
    ["media-show-loki", ["mediaShow", "lokiEveryN"], 1, "int"],
    ["status-loki", ["statusWorking", "lokiEveryN"], 1, "int"],
    ["logs-backend", ["logs", "backendEveryN"], 1, "int"],
    ["logs-loki", ["logs", "lokiEveryN"], 1, "int"],
    ["host-stats-interval", ["hostStats", "intervalSec"], 60, "int"],
    ["host-stats-loki", ["hostStats", "lokiEveryN"], 1, "int"],
    ["host-spike-cpu", ["hostStats", "spike", "cpuPct"], 80, "dec"],
    ["host-spike-mem", ["hostStats", "spike", "memPct"], 80, "dec"],
    ["host-spike-gpu", ["hostStats", "spike", "gpuPct"], 80, "dec"],
    ["host-spike-cooldown", ["hostStats", "spike", "cooldownSec"], 300, "int"],
  ];

  var D = window.OrvekDisplay;

  function $(id) {
    return document.getElementById(id);
  }

  function showSuccess(text) {
    $("monitoring-error").textContent = "";
    $("monitoring-success").textContent = text;
  }

  function showError(text) {
    $("monitoring-success").textContent = "";
    $("monitoring-error").textContent = text;
  }

  function messageOf(err) {
    return err && typeof err.message === "string" ? err.message.trim() : "";
  }

  function dig(record, path) {
    var v = record;
    for (var i = 0; i < path.length; i++) {
      if (v == null || typeof v !== "object") return undefined;
      v = v[path[i]];
    }
    return v;
  }

  function put(record, path, value) {
    var o = record;
    for (var i = 0; i < path.length - 1; i++) {
      if (!o[path[i]] || typeof o[path[i]] !== "object") o[path[i]] = {};
      o = o[path[i]];
    }
    o[path[path.length - 1]] = value;
  }

  function fill(record) {
    record = record || {};
    $("monitoring-enabled").checked = record.enabled !== false;
    $("host-stats-enabled").checked = dig(record, ["hostStats", "enabled"]) === true;
    $("host-spike-enabled").checked = dig(record, ["hostStats", "spike", "enabled"]) !== false;
    NUMBERS.forEach(function (f) {
      var v = dig(record, f[1]);
      $(f[0]).value = String(v === undefined || v === null || v === "" ? f[2] : v);
    });
  }

  // The number at the start of the field's trimmed text, else the field's default.
  function readNumber(id, kind, fallback) {
    var raw = String($(id).value == null ? "" : $(id).value).trim();
    var n = kind === "dec" ? parseFloat(raw) : parseInt(raw, 10);
    return isFinite(n) ? n : fallback;
  }

  function buildRecord() {
    var record = {
      enabled: !!$("monitoring-enabled").checked,
      mediaShow: { backendEveryN: 0 },
      statusWorking: { backendEveryN: 0 },
      logs: {},
      hostStats: { enabled: !!$("host-stats-enabled").checked, spike: { enabled: !!$("host-spike-enabled").checked } },
    };
    NUMBERS.forEach(function (f) {
      put(record, f[1], readNumber(f[0], f[3], f[2]));
    });
    return record;
  }

  function pad2(n) {
    return n < 10 ? "0" + n : String(n);
  }

  function timeOfDay(at) {
    var d = new Date(at);
    if (isNaN(d.getTime())) return "";
    try {
      return d.toLocaleTimeString();
    } catch (_) {
      return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
    }
  }

  function present(v) {
    return v !== undefined && v !== null && v !== "" && isFinite(Number(v));
  }

  function previewText(sample) {
    if (!sample || sample.status === "no_sample") return "Последний снимок: —";
    var head = "Последний снимок";
    if (sample.at) {
      var t = timeOfDay(sample.at);
      if (t) head += " (" + t + ")";
    }
    var parts = [
      "CPU " + Math.round(Number(sample.cpuPct) || 0) + "%",
      "RAM " + Math.round(Number(sample.memPct) || 0) + "%",
    ];
    if (present(sample.diskPct) && Number(sample.diskPct) >= 0) parts.push("disk " + Math.round(Number(sample.diskPct)) + "%");
    if (present(sample.netKbps) && Number(sample.netKbps) > 0) parts.push("net " + Math.round(Number(sample.netKbps)) + " kbps");
    if (present(sample.gpuPct) && Number(sample.gpuPct) >= 0) parts.push("GPU " + Math.round(Number(sample.gpuPct)) + "%");
    if (present(sample.serviceMb) && Number(sample.serviceMb) > 0) parts.push("svc " + Math.round(Number(sample.serviceMb)) + " MB");
    if (present(sample.displayMb) && Number(sample.displayMb) > 0) parts.push("disp " + Math.round(Number(sample.displayMb)) + " MB");
    return head + ": " + parts.join(", ");
  }

  function refreshPreview() {
    return D.fetchDebugHostStats().then(
      function (sample) {
        $("host-stats-preview").textContent = previewText(sample);
      },
      function () {
        $("host-stats-preview").textContent = "Последний снимок: недоступен";
      }
    );
  }

  function save() {
    $("monitoring-error").textContent = "";
    return D.saveMonitoringConfig(buildRecord()).then(
      function (stored) {
        fill(stored);
        showSuccess("Настройки мониторинга сохранены");
        return refreshPreview();
      },
      function (err) {
        showError(messageOf(err) || "Не удалось сохранить");
      }
    );
  }

  function start() {
    try {
      $("monitoring-close").addEventListener("click", function () {
        window.location.href = "index.html";
      });
      if (!D) {
        showError("Сервис недоступен");
        return;
      }
      D.fetchPublicConfig()
        .then(function (cfg) {
          if (!cfg || cfg.monitoringAvailable !== true) {
            window.location.replace("index.html");
            return;
          }
          return D.fetchMonitoringConfig().then(function (record) {
            fill(record);
            refreshPreview();
            setInterval(refreshPreview, PREVIEW_MS);
            $("monitoring-save-btn").addEventListener("click", function () {
              save();
            });
          });
        })
        .catch(function (err) {
          showError(messageOf(err) || "Сервис недоступен");
        });
    } catch (_) {
      showError("Ошибка инициализации");
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
