/*
 * OrvekPluginsView: the read-only detail of one plug-in on plugin.html: a dashboard for the energy
 * meter and the brightness filter, the configuration as fields for any other plug-in. Every value
 * from the service is escaped or formatted as a number before it becomes markup, and secrets stay
 * hidden at any depth whatever the service sent.
 *
 *   OrvekPluginsView.renderPluginDetail(plugin) -> markup of a detail record
 *   OrvekPluginsView.loadPluginDetail(systemName) shows it on the page; the meter's is kept fresh
 */
(function () {
  "use strict";

  var DETAIL_POLL_MS = 15000;
  var MASK = "••••••••";
  var NONE = "—";
  // Key parts that name a secret, the same as the service masks by; a meter authentication level
  // under a key that names nothing but the authentication ("authentication": "High") is a setting,
  // not a secret, while a password is masked whatever it holds.
  var SECRET_PARTS = ["pass", "pw", "secret", "token", "key", "auth", "credential"];
  var AUTH_LEVELS = ["none", "low", "high", "highmd5", "highsha1", "highgmac", "highsha256", "highecdsa"];

  var pollTimer = null;
  var loadSeq = 0;

  function str(v) {
    return v == null ? "" : String(v);
  }

  function esc(v) {
    return str(v).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  function isObject(v) {
    return v != null && typeof v === "object" && !Array.isArray(v);
  }

  function obj(v) {
    return isObject(v) ? v : {};
  }

  function hasPart(key, authToo) {
    var k = str(key).trim().toLowerCase();
    return SECRET_PARTS.some(function (part) {
      return (authToo || part !== "auth") && k.indexOf(part) !== -1;
    });
  }

  function isSecretKey(key) {
    return hasPart(key, true);
  }

  function isSecretMember(key, v) {
    var level = typeof v === "string" && AUTH_LEVELS.indexOf(v.trim().toLowerCase()) !== -1;
    return isSecretKey(key) && (hasPart(key, false) || !level);
  }

  function secretShown(v) {
    return v == null || (typeof v === "string" && v.trim() === "") ? NONE : MASK;
  }

  // The text with the secrets of every address in it masked: the user information
  // ("http://user:pass@host/") and the value of every query parameter named like a secret
  // ("?user=admin&pwd=x" keeps user=admin). An address ends at a blank or a quote.
  function maskAddressSecrets(text) {
    return str(text).replace(/(:\/\/)([^\s"]*)/g, function (all, scheme, addr) {
      var authorityEnd = addr.search(/[\/?#]/);
      if (authorityEnd === -1) authorityEnd = addr.length;
      var at = addr.lastIndexOf("@", authorityEnd - 1);
      if (authorityEnd > 0 && at !== -1) addr = MASK + addr.slice(at);
      var query = addr.indexOf("?");
      if (query === -1) return scheme + addr;
      var fragment = addr.indexOf("#", query);
      if (fragment === -1) fragment = addr.length;
      var params = addr.slice(query + 1, fragment).replace(/([^&;=]*)=([^&;]*)/g, function (p, name, value) {
        var plain = name;
        try {
          plain = decodeURIComponent(name.replace(/\+/g, " "));
        } catch (e) {
          plain = name;
        }
        return value !== "" && isSecretKey(plain) ? name + "=" + MASK : p;
      });
      return scheme + addr.slice(0, query + 1) + maskAddressSecrets(params) + addr.slice(fragment);
    });
  }

  // A copy with every secret-looking member replaced, and the secrets of addresses in texts masked,
  // at any depth.
  function masked(v) {
    if (Array.isArray(v)) return v.map(masked);
    if (typeof v === "string") return maskAddressSecrets(v);
    if (!isObject(v)) return v;
    var out = {};
    Object.keys(v).forEach(function (k) {
      out[k] = isSecretMember(k, v[k]) ? secretShown(v[k]) : masked(v[k]);
    });
    return out;
  }

  // --- formatting -------------------------------------------------------------------------------

  function num(v, digits) {
    if (v == null || v === "") return NONE;
    var n = typeof v === "number" ? v : Number(v);
    if (typeof v === "boolean" || !isFinite(n)) return str(v);
    return new Intl.NumberFormat("ru-RU", { maximumFractionDigits: digits == null ? 3 : digits }).format(n);
  }

  function time(v) {
    if (v == null || v === "") return NONE;
    var d = new Date(v);
    if (typeof v === "boolean" || isNaN(d.getTime())) return str(v);
    return d
      .toLocaleString("ru-RU", {
        day: "2-digit",
        month: "2-digit",
        year: "numeric",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
        hour12: false,
      })
      .replace(",", "");
  }

  function pad2(n) {
    return (n < 10 ? "0" : "") + n;
  }

  // The hour as written in the record: no time-zone conversion for texts that carry one.
  function hourLabel(v) {
    var s = str(v).trim();
    var m = /T(\d{2}):(\d{2})/.exec(s);
    if (m) return m[1] + ":" + m[2];
    m = /^\d{2}\.\d{2}\.\d{4}\s+(\d{2}):(\d{2})/.exec(s);
    if (m) return m[1] + ":" + m[2];
    m = /(\d{2}):(\d{2})$/.exec(s);
    if (m) return m[1] + ":" + m[2];
    var d = new Date(s);
    if (s && !isNaN(d.getTime())) return pad2(d.getHours()) + ":" + pad2(d.getMinutes());
    return s;
  }

  function orNone(v) {
    var s = str(v).trim();
    return s ? s : NONE;
  }

  function isSet(v) {
    return !(v == null || (typeof v === "string" && v.trim() === ""));
  }

  // --- pieces -----------------------------------------------------------------------------------

  function card(title, body, wide) {
    return (
      '<section class="plugin-card' + (wide ? " plugin-card--wide" : "") + '">' +
      '<h2 class="plugin-card__title">' + esc(title) + "</h2>" + body + "</section>"
    );
  }

  function note(text) {
    return '<p class="plugin-note">' + esc(text) + "</p>";
  }

  function metric(label, value, unit) {
    return (
      '<div class="plugin-metric"><div class="plugin-metric__label">' + esc(label) + "</div>" +
      '<div class="plugin-metric__value">' + esc(value) + ' <span class="plugin-metric__unit">' + esc(unit) + "</span></div></div>"
    );
  }

  function fields(rows) {
    return (
      '<dl class="plugin-fields">' +
      rows
        .map(function (r) {
          return '<div class="plugin-field"><dt class="plugin-field__label">' + esc(r[0]) + '</dt><dd class="plugin-field__value">' + r[1] + "</dd></div>";
        })
        .join("") +
      "</dl>"
    );
  }

  function table(heads, rows) {
    return (
      '<div class="plugin-table-wrap"><table class="plugin-table"><thead><tr>' +
      heads
        .map(function (h) {
          return "<th>" + esc(h) + "</th>";
        })
        .join("") +
      "</tr></thead><tbody>" +
      rows
        .map(function (r) {
          return "<tr>" + r.map(function (c) {
            return "<td>" + c + "</td>";
          }).join("") + "</tr>";
        })
        .join("") +
      "</tbody></table></div>"
    );
  }

  function displayName(p) {
    return str(p.name).trim() || str(p.system_name);
  }

  function meta(p) {
    return (
      '<div class="plugin-detail__meta">' +
      "<span>Плагин: <b>" + esc(displayName(p)) + "</b></span>" +
      "<span>Режим: <b>" + (p.player_hours_only === true ? "Только в часы работы плеера" : "Круглосуточно") + "</b></span>" +
      "<code>" + esc(p.system_name) + "</code>" +
      "</div>"
    );
  }

  // --- brightness filter ------------------------------------------------------------------------

  function first(o, names) {
    for (var i = 0; i < names.length; i++) if (o[names[i]] != null && o[names[i]] !== "") return o[names[i]];
    return undefined;
  }

  function brightness(config) {
    var intervals = obj(config).intervals;
    var body = note("Интервалы полуоткрытые: «до» не включается. Время — локальное на ПК плеера.");
    if (!Array.isArray(intervals) || intervals.length === 0) {
      body += note("Интервалы не заданы.");
    } else {
      body += table(
        ["С", "До", "Затемнение"],
        intervals.map(function (raw) {
          var it = obj(raw);
          var pct = Number(first(it, ["dim_percent", "dimPercent", "brightness"]));
          if (!isFinite(pct)) pct = 0;
          pct = Math.min(100, Math.max(0, pct));
          var label = num(pct, 1) + "%";
          return [
            esc(orNone(first(it, ["start_time", "startTime"]))),
            esc(orNone(first(it, ["end_time", "endTime"]))),
            '<span class="plugin-dim" title="' + esc("Затемнение " + label) + '"><span class="plugin-dim__track"><span class="plugin-dim__fill" style="width:' +
              pct + '%"></span></span><span class="plugin-dim__text">' + esc(label) + "</span></span>",
          ];
        })
      );
    }
    return '<div class="plugin-detail__grid">' + card("Расписание затемнения", body, true) + "</div>";
  }

  // --- energy meter -----------------------------------------------------------------------------

  // The values of one list by phase name. A reading names the phase of each value after the
  // register it came from, so a phase that failed stays empty; older readings list L1.. in order.
  function byPhase(values, phases) {
    var out = Object.create(null);
    if (!Array.isArray(values)) return out;
    values.forEach(function (v, k) {
      var name = Array.isArray(phases) ? str(phases[k]) : "L" + (k + 1);
      if (name) out[name] = v;
    });
    return out;
  }

  function meter(p) {
    var cfg = obj(p.config);
    var gw = obj(cfg.gateway);
    var poll = obj(cfg.poll);
    var m = obj(cfg.meter);
    var client = obj(cfg.client);
    var out = "";

    out +=
      '<div class="plugin-detail__banner">' +
      "<div>Шлюз: <b>" + esc(orNone(gw.host)) + ":" + esc(orNone(gw.port)) + "</b></div>" +
      "<div>Коэффициент трансформации: <b>×" + esc(num(cfg.transformation_ratio, 0)) + "</b></div>" +
      '<div class="plugin-detail__small">Драйвер: ' + esc(str(cfg.driver).trim() || "fixture") +
      " · live " + esc(isSet(poll.live_interval_sec) ? poll.live_interval_sec : 60) + " с · hourly " +
      esc(isSet(poll.hourly_interval_sec) ? poll.hourly_interval_sec : 3600) + " с</div>" +
      "</div>";

    var cards = "";
    var live = p.latest_live;
    if (!isObject(live)) {
      cards += card("Текущие показания", note("Пока нет данных. Ожидается минутный опрос…"), true);
    } else {
      var inst = obj(live.instant);
      var u = byPhase(inst.voltage_v, inst.voltage_phases);
      var i = byPhase(inst.current_a, inst.current_phases);
      cards += card("Время счётчика", '<div class="plugin-metric__value">' + esc(time(live.meter_clock)) + "</div>" + note("read_at: " + time(live.read_at)));
      cards += card("Накопительные показания", metric("Активная энергия, сумма (первичная)", num(live.cumulative_kwh), "kWh"));
      var phases = ["L1", "L2", "L3"]
        .map(function (name) {
          return (
            '<div class="plugin-phase"><h3 class="plugin-phase__title">Фаза ' + name + "</h3>" +
            '<div class="plugin-phase__values">' + metric("U", num(u[name], 1), "V") + metric("I", num(i[name], 1), "A") + "</div></div>"
          );
        })
        .join("");
      cards += card("Фазы L1–L3", '<div class="plugin-phases">' + phases + "</div>", true);
      cards += card("Мощность", metric("Мощность P+ (первичная)", num(inst.power_kw), "kW"));
      cards += card("Частота", metric("Частота сети", num(inst.frequency_hz), "Hz"));
    }

    var hourly = p.latest_hourly;
    var hBody;
    if (!isObject(hourly)) {
      hBody = note("Пока нет данных hourly-цикла.");
    } else {
      hBody =
        '<p class="plugin-note">День ' + esc(orNone(hourly.day)) + " · суточный итог <b>" + esc(num(hourly.day_total_kwh, 3)) +
        " kWh (1-я)</b> · read_at " + esc(time(hourly.read_at)) + "</p>";
      var intervals = Array.isArray(hourly.intervals) ? hourly.intervals : [];
      if (intervals.length === 0) {
        hBody += note("Интервалы пусты.");
      } else {
        hBody += table(
          ["Час", "Wh (2-я)", "kWh (1-я)"],
          intervals.map(function (raw) {
            var it = obj(raw);
            return [esc(hourLabel(it.hour)), esc(num(it.consumption_wh, 1)), esc(num(it.consumption_kwh, 3))];
          })
        );
        var ratio = isSet(hourly.transformation_ratio) ? num(hourly.transformation_ratio, 0) : "Ki";
        hBody += note("Wh — вторичная сторона счётчика; kWh перв. = Wh × " + ratio + " / 1000.");
      }
    }
    cards += card("Почасовые показания", hBody, true);

    cards += card(
      "Настройки подключения",
      fields([
        ["LA / PA", esc(orNone(m.logical_address)) + " / " + esc(orNone(m.physical_address))],
        ["Аутентификация", esc(orNone(m.authentication))],
        ["Клиент DLMS", esc(orNone(client.address))],
        ["Пароль", isSet(m.password) ? MASK : NONE],
      ]),
      true
    );

    var rt = obj(p.runtime);
    var lastLive = esc(time(rt.last_live_at)) + " · " + esc(orNone(rt.last_live_duration_ms)) + " ms";
    if (isSet(rt.last_live_skip_reason)) lastLive += " · skip " + esc(str(rt.last_live_skip_reason).trim());
    cards += card(
      "Диагностика",
      fields([
        ["Lock", isSet(rt.lock_holder) ? "занят (" + esc(str(rt.lock_holder).trim()) + ")" : "свободен"],
        ["Outbox", "outbox " + esc(isSet(rt.outbox_pending) ? rt.outbox_pending : 0)],
        ["Последний live", lastLive],
        ["Последний hourly", esc(time(rt.last_hourly_at)) + " · " + esc(orNone(rt.last_hourly_duration_ms)) + " ms"],
      ]),
      true
    );
    return out + '<div class="plugin-detail__grid">' + cards + "</div>";
  }

  // --- any other plug-in ------------------------------------------------------------------------

  function json(v) {
    return '<pre class="plugin-json">' + esc(JSON.stringify(masked(v), null, 2)) + "</pre>";
  }

  function generic(config) {
    var body;
    if (config === undefined || (isObject(config) && Object.keys(config).length === 0)) {
      body = note("Конфиг пуст.");
    } else if (!isObject(config)) {
      body = json(config);
    } else {
      body = fields(
        Object.keys(config).map(function (k) {
          var v = config[k];
          if (isSecretMember(k, v)) return [k, secretShown(v)];
          if (v === null) return [k, NONE];
          if (typeof v === "object") return [k, json(v)];
          return [k, esc(masked(v))];
        })
      );
    }
    return '<div class="plugin-detail__grid">' + card("Настройки", body, true) + "</div>";
  }

  function renderPluginDetail(plugin) {
    var p = obj(plugin);
    var sys = str(p.system_name);
    if (sys === "brightness_filter") return meta(p) + brightness(p.config);
    if (sys === "meter_energy") return meta(p) + meter(p);
    return meta(p) + generic(p.config);
  }

  // --- the page ---------------------------------------------------------------------------------

  function $(id) {
    return document.getElementById(id);
  }

  function show(id, visible) {
    var el = $(id);
    if (el) el.classList.toggle("hidden", !visible);
  }

  function setText(id, text) {
    var el = $(id);
    if (el) el.textContent = text;
  }

  // Silent loads keep the last detail on a failure; a load that answers after a newer one is dropped.
  function loadOnce(systemName, silent) {
    var seq = ++loadSeq;
    if (!silent) show("plugin-loading", true);
    return window.OrvekPlugins.fetchPluginDetail(systemName).then(
      function (p) {
        if (seq !== loadSeq) return;
        show("plugin-loading", false);
        setText("plugin-error", "");
        var name = displayName(obj(p)) || systemName;
        setText("plugin-title", name);
        var detail = $("plugin-detail");
        if (detail) {
          detail.innerHTML = renderPluginDetail(p);
          detail.classList.remove("hidden");
        }
      },
      function (err) {
        if (seq !== loadSeq) return;
        show("plugin-loading", false);
        if (!silent) setText("plugin-error", (err && err.message) || "Не удалось загрузить плагин");
      }
    );
  }

  function loadPluginDetail(systemName) {
    if (pollTimer != null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
    var name = str(systemName).trim();
    var first = loadOnce(name, false);
    if (name === "meter_energy") {
      pollTimer = setInterval(function () {
        loadOnce(name, true);
      }, DETAIL_POLL_MS);
    }
    return first;
  }

  window.OrvekPluginsView = {
    DETAIL_POLL_MS: DETAIL_POLL_MS,
    loadPluginDetail: loadPluginDetail,
    renderPluginDetail: renderPluginDetail,
  };
})();
