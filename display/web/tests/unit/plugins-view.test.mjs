// The plug-in detail renderer in jsdom: what the operator reads on plugin.html.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow } from "../lib/dom.mjs";

const window = makeWindow({ scripts: ["plugins-api.js", "plugins-view.js"] });
const V = window.OrvekPluginsView;

function render(plugin) {
  const host = window.document.createElement("div");
  host.innerHTML = V.renderPluginDetail(plugin);
  return host;
}

const texts = (host, sel) => Array.from(host.querySelectorAll(sel)).map((e) => e.textContent.trim());
// Each phase card as [title, values...].
const phaseCards = (host) =>
  Array.from(host.querySelectorAll(".plugin-phase")).map((ph) => [ph.querySelector(".plugin-phase__title").textContent, ...texts(ph, ".plugin-metric__value")]);
const field = (host, label) => {
  const f = Array.from(host.querySelectorAll(".plugin-field")).find((e) => e.querySelector("dt").textContent === label);
  return f ? f.querySelector("dd").textContent : undefined;
};

test("a generic configuration is shown member by member with secrets masked at any depth", () => {
  const host = render({
    system_name: "audit_camera",
    name: 'Камера <img src=x onerror="window.__pwned=1">',
    player_hours_only: true,
    config: {
      camera: { url: "rtsp://10.0.0.7/stream", password: "hunter2", nested: [{ api_key: "k-123" }] },
      interval_sec: 30,
      label: "<b>вход</b>",
      token: "tok-secret",
      secret_empty: "",
      comment: null,
    },
  });
  const html = host.innerHTML;
  for (const secret of ["hunter2", "k-123", "tok-secret"]) assert.ok(!html.includes(secret), secret);
  assert.equal(host.querySelector("img"), null, "markup in a name stays text");
  assert.equal(host.querySelector("b:not(.plugin-detail__meta b)") && host.querySelector(".plugin-fields b"), null);
  assert.match(host.querySelector(".plugin-detail__meta").textContent, /Плагин: Камера <img src=x onerror="window.__pwned=1">/);
  assert.match(host.querySelector(".plugin-detail__meta").textContent, /Режим: Только в часы работы плеера/);
  const camera = JSON.parse(field(host, "camera"));
  assert.deepEqual(camera, { url: "rtsp://10.0.0.7/stream", password: "••••••••", nested: [{ api_key: "••••••••" }] });
  assert.equal(field(host, "token"), "••••••••");
  assert.equal(field(host, "secret_empty"), "—");
  assert.equal(field(host, "comment"), "—");
  assert.equal(field(host, "label"), "<b>вход</b>");
  assert.deepEqual(texts(host, ".plugin-field__label"), ["camera", "interval_sec", "label", "token", "secret_empty", "comment"]);

  assert.deepEqual(texts(render({ system_name: "x", config: {} }), ".plugin-note"), ["Конфиг пуст."]);
  const list = render({ system_name: "x", config: [{ password: "p" }, 2] });
  assert.deepEqual(JSON.parse(list.querySelector(".plugin-json").textContent), [{ password: "••••••••" }, 2]);
  assert.match(render({ system_name: "x", config: {} }).querySelector(".plugin-detail__meta").textContent, /Режим: Круглосуточно/);
});

test("secrets inside addresses are masked, named by the same parts as the service masks by", () => {
  const host = render({
    system_name: "mediaobject_audit",
    config: {
      photos_enabled: true,
      camera: { url: "http://10.0.0.7/snapshot.cgi?user=admin&pwd=Secr3tCam&ch=1", username: "admin", password: "p" },
      stream: "rtsp://operator:Hunt3r@10.0.0.8:554/live?Access%5FToken=tk1;res=hd#frag",
      relay: "https://relay/?next=http%3A%2F%2Fx&to=http://u:Pw2@cam/?api-key=K9",
      meter: { authentication: "High", auth_key: "Ak7", password: "high", auth: "Low", pwd: "None" },
      still: "http://10.0.0.9/snap.jpg?user=admin&pw=Qz5&ch=1",
    },
  });
  const html = host.innerHTML;
  for (const secret of ["Secr3tCam", "Hunt3r", "tk1", "Pw2", "K9", "Ak7", "Qz5"]) assert.ok(!html.includes(secret), secret);
  const camera = JSON.parse(field(host, "camera"));
  assert.equal(camera.url, "http://10.0.0.7/snapshot.cgi?user=admin&pwd=••••••••&ch=1");
  assert.equal(camera.username, "admin");
  assert.equal(field(host, "stream"), "rtsp://••••••••@10.0.0.8:554/live?Access%5FToken=••••••••;res=hd#frag");
  assert.equal(field(host, "relay"), "https://relay/?next=http%3A%2F%2Fx&to=http://••••••••@cam/?api-key=••••••••");
  // A level word is shown under a key that names the authentication alone; a password is masked
  // whatever it holds.
  assert.deepEqual(JSON.parse(field(host, "meter")), {
    authentication: "High",
    auth_key: "••••••••",
    password: "••••••••",
    auth: "Low",
    pwd: "••••••••",
  });
  assert.equal(field(host, "still"), "http://10.0.0.9/snap.jpg?user=admin&pw=••••••••&ch=1");
});

test("the brightness filter shows its intervals with clamped dim bars", () => {
  const host = render({
    system_name: "brightness_filter",
    name: "",
    config: {
      intervals: [
        { start_time: "22:00", end_time: "06:00", dim_percent: 150 },
        { startTime: "12:00", endTime: "13:00", dimPercent: "abc" },
        { start_time: "14:00", brightness: 35 },
        { dim_percent: -4 },
      ],
    },
  });
  const rows = Array.from(host.querySelectorAll("tbody tr")).map((tr) => Array.from(tr.children).map((td) => td.textContent));
  assert.deepEqual(rows, [
    ["22:00", "06:00", "100%"],
    ["12:00", "13:00", "0%"],
    ["14:00", "—", "35%"],
    ["—", "—", "0%"],
  ]);
  const fills = Array.from(host.querySelectorAll(".plugin-dim__fill")).map((e) => e.style.width);
  assert.deepEqual(fills, ["100%", "0%", "35%", "0%"]);
  assert.equal(host.querySelector(".plugin-dim").getAttribute("title"), "Затемнение 100%");
  assert.match(host.querySelector(".plugin-detail__meta").textContent, /Плагин: brightness_filter/);
  assert.deepEqual(texts(render({ system_name: "brightness_filter", config: { intervals: [] } }), ".plugin-note").slice(1), ["Интервалы не заданы."]);
});

test("the energy meter without readings shows the waiting cards, the connection and the diagnostics", () => {
  const host = render({
    system_name: "meter_energy",
    name: "Счётчик",
    config: {
      gateway: { host: "10.1.1.5" },
      meter: { logical_address: 1, password: "00000000", authentication: "low" },
      client: { address: 16 },
    },
    runtime: { lock_holder: "live", last_live_skip_reason: "locked", last_live_duration_ms: 840 },
  });
  const banner = host.querySelector(".plugin-detail__banner").textContent;
  assert.match(banner, /Шлюз: 10\.1\.1\.5:—/);
  assert.match(banner, /Коэффициент трансформации: ×—/);
  assert.match(banner, /Драйвер: fixture · live 60 с · hourly 3600 с/);
  assert.deepEqual(texts(host, ".plugin-card__title"), ["Текущие показания", "Почасовые показания", "Настройки подключения", "Диагностика"]);
  assert.ok(host.textContent.includes("Пока нет данных. Ожидается минутный опрос…"));
  assert.ok(host.textContent.includes("Пока нет данных hourly-цикла."));
  assert.equal(field(host, "LA / PA"), "1 / —");
  assert.equal(field(host, "Пароль"), "••••••••");
  assert.ok(!host.innerHTML.includes("00000000"));
  assert.equal(field(host, "Lock"), "занят (live)");
  assert.equal(field(host, "Outbox"), "outbox 0");
  assert.equal(field(host, "Последний live"), "— · 840 ms · skip locked");
  assert.equal(field(host, "Последний hourly"), "— · — ms");
});

test("the energy meter's readings: phases, hourly table with hours as written, numbers in Russian format", () => {
  const host = render({
    system_name: "meter_energy",
    config: { driver: "iec", transformation_ratio: 40, poll: { live_interval_sec: 30, hourly_interval_sec: 1800 }, gateway: { host: "gw", port: 8000 } },
    latest_live: {
      meter_clock: "2026-12-14T20:15:03",
      read_at: "garbage time",
      cumulative_kwh: 12345.6789,
      instant: { voltage_v: [230.04, 229.96], current_a: [1.25, 0.5, 2], power_kw: 1.5, frequency_hz: 50.01 },
    },
    latest_hourly: {
      day: "2026-12-14",
      day_total_kwh: 3.14159,
      transformation_ratio: 40,
      intervals: [
        { hour: "2026-12-14T05:00:00+07:00", consumption_wh: 12.34, consumption_kwh: 0.4936 },
        { hour: "14.12.2026 06:00", consumption_wh: "n/a", consumption_kwh: null },
        { hour: "bucket 07:30", consumption_wh: 0 },
      ],
    },
    runtime: { outbox_pending: 3 },
  });
  assert.match(host.querySelector(".plugin-detail__banner").textContent, /Шлюз: gw:8000.*×40.*Драйвер: iec · live 30 с · hourly 1800 с/s);
  assert.deepEqual(texts(host, ".plugin-card__title"), [
    "Время счётчика", "Накопительные показания", "Фазы L1–L3", "Мощность", "Частота", "Почасовые показания", "Настройки подключения", "Диагностика",
  ]);
  assert.equal(texts(host, ".plugin-card")[0].includes("14.12.2026 20:15:03"), true);
  assert.ok(host.textContent.includes("read_at: garbage time"));
  const metricValues = texts(host, ".plugin-metric__value").map((t) => t.replace(/\u00a0/g, " "));
  assert.ok(metricValues.includes("12 345,679 kWh"), metricValues.join("|"));
  assert.deepEqual(phaseCards(host), [
    ["Фаза L1", "230 V", "1,3 A"],
    ["Фаза L2", "230 V", "0,5 A"],
    ["Фаза L3", "— V", "2 A"],
  ]);
  const rows = Array.from(host.querySelectorAll("tbody tr")).map((tr) => Array.from(tr.children).map((td) => td.textContent));
  assert.deepEqual(rows, [
    ["05:00", "12,3", "0,494"],
    ["06:00", "n/a", "—"],
    ["07:30", "0", "—"],
  ]);
  assert.ok(host.textContent.includes("День 2026-12-14 · суточный итог 3,142 kWh (1-я) · read_at —"));
  assert.ok(host.textContent.includes("Wh — вторичная сторона счётчика; kWh перв. = Wh × 40 / 1000."));
  assert.equal(field(host, "Outbox"), "outbox 3");
  assert.equal(field(host, "Пароль"), "—");

  // A reading that names its phases: a failed phase is empty, the others keep their own names.
  const named = render({
    system_name: "meter_energy",
    latest_live: {
      instant: { voltage_v: [198.4, 231.6], voltage_phases: ["L2", "L3"], current_a: [5.5, 6.5], current_phases: ["L1", "L3"] },
    },
  });
  assert.deepEqual(phaseCards(named), [
    ["Фаза L1", "— V", "5,5 A"],
    ["Фаза L2", "198,4 V", "— A"],
    ["Фаза L3", "231,6 V", "6,5 A"],
  ]);

  const noRatio = render({ system_name: "meter_energy", latest_hourly: { day: "d", intervals: [{ hour: "10:00", consumption_wh: 1 }] } });
  assert.ok(noRatio.textContent.includes("kWh перв. = Wh × Ki / 1000."));
  const empty = render({ system_name: "meter_energy", latest_hourly: { day: "d", intervals: [] } });
  assert.ok(empty.textContent.includes("Интервалы пусты."));
});
