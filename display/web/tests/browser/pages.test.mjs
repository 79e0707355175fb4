// The about, monitoring and console pages in Chromium against the fake service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const components = (page) => page.$$eval("#about-components li", (l) => l.map((e) => e.textContent));

async function aboutPage(cfg, manifest) {
  const fake = new FakeService();
  fake.on("GET", "/config/public", () => cfg);
  fake.on("GET", "/config/component-manifest", () => manifest);
  const page = await newPage(browser, fake, { clock: false });
  await page.goto(SERVICE + "/display/about.html");
  await until(async () => (await page.textContent("#about-version")) !== "Загрузка…", { message: "about page loaded" });
  return page;
}

test("the about page lists the components in their fixed order and formats the version line", async (t) => {
  const cfg = { productVersion: "4.3.29", buildLabel: "1234", deviceId: "3f9c2a71…5f60" };
  const cases = [
    {
      name: "known components first, then the rest by name",
      cfg: { json: { ...cfg, playerId: "pl-77" } },
      manifest: {
        json: {
          productVersion: "4.3.30",
          components: [
            { id: "orvek-player:display:engine", name: "engine", version: "2.1.0" },
            { id: "orvek-player:service", name: "service", version: "4.3.30" },
            { id: "orvek-player:display:mo:playlist", name: "playlist", version: "1.4.0" },
            { id: "orvek-player:display", name: "display", version: "4.3.29" },
            { id: "orvek-player:display:mo:attraction", name: "attraction", version: "0.9.0" },
          ],
        },
      },
      version: "Продукт 4.3.30 · сборка 1234",
      list: ["service 4.3.30", "display 4.3.29", "engine 2.1.0", "attraction 0.9.0", "playlist 1.4.0"],
      player: "pl-77",
    },
    {
      name: "manifest unreadable: the configuration's version",
      cfg: { json: cfg },
      manifest: { status: 404, json: { error: "component manifest not ready" } },
      version: "Продукт 4.3.29 · сборка 1234",
      list: ["Манифест недоступен"],
      player: null,
    },
    {
      name: "empty component list, version without a label",
      cfg: { json: { productVersion: "4.3.29", buildLabel: " " } },
      manifest: { json: { productVersion: "", components: [] } },
      version: "Продукт 4.3.29",
      list: ["Манифест недоступен"],
      player: null,
    },
    {
      name: "a blank version with a label, and no version at all",
      cfg: { json: { productVersion: "  ", buildLabel: "77" } },
      manifest: { status: 500 },
      version: "Сборка 77",
      list: ["Манифест недоступен"],
      player: null,
    },
    {
      name: "no version anywhere",
      cfg: { json: { buildLabel: "77" } },
      manifest: { status: 500 },
      version: "Версия неизвестна",
      list: ["Манифест недоступен"],
      player: null,
    },
    {
      name: "the configuration cannot be read",
      cfg: { status: 500, json: { error: "config: permission denied" } },
      manifest: { json: { productVersion: "4.3.29", components: [{ id: "x", name: "x", version: "1" }] } },
      version: "Сервис недоступен",
      list: ["—"],
      player: null,
      device: "HTTP 500",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await aboutPage(c.cfg, c.manifest);
      assert.equal(await page.textContent("#about-version"), c.version);
      assert.deepEqual(await components(page), c.list);
      assert.equal(await page.isVisible("#about-player-section"), c.player !== null);
      if (c.player) assert.equal(await page.textContent("#about-player-id"), c.player);
      assert.equal(await page.textContent("#about-device-id"), c.device || (c.cfg.json && c.cfg.json.deviceId) || "—");
      assert.deepEqual(page.consoleErrors, []);
      await page.context().close();
    });
  }
});

function monitoringService(cfg, record) {
  const fake = new FakeService();
  fake.json("GET", "/config/public", cfg);
  fake.json("GET", "/config/monitoring", record);
  // the service answers what it stored, normalised
  fake.on("PUT", "/config/monitoring", (req) => ({ json: { ...req.body, logs: { ...req.body.logs, lokiEveryN: Math.min(req.body.logs.lokiEveryN, 1000) } } }));
  return fake;
}

const values = (page, ids) => Promise.all(ids.map((id) => page.inputValue("#" + id)));

test("the monitoring page leaves production builds at once and otherwise fills, saves and previews the settings", async () => {
  const prod = monitoringService({ monitoringAvailable: false }, {});
  let page = await newPage(browser, prod, { clock: false });
  await page.goto(SERVICE + "/display/monitoring.html");
  await until(() => page.url().endsWith("/display/index.html"), { message: "back to the display page" });
  assert.equal(prod.requests("GET", "/config/monitoring").length, 0);
  await page.context().close();

  // a record without host statistics takes the defaults
  const fake = monitoringService({ monitoringAvailable: true }, { enabled: false, mediaShow: { lokiEveryN: 5 }, logs: { backendEveryN: 3 } });
  let sample = { status: "no_sample" };
  fake.on("GET", "/debug/hoststats", () => (sample === "fail" ? { status: 500 } : { json: sample }));
  page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/monitoring.html");
  await until(async () => (await page.inputValue("#media-show-loki")) === "5", { message: "form filled" });
  assert.equal(await page.isChecked("#monitoring-enabled"), false);
  assert.equal(await page.isChecked("#host-stats-enabled"), false);
  assert.equal(await page.isChecked("#host-spike-enabled"), true);
  assert.deepEqual(
    await values(page, ["status-loki", "logs-backend", "logs-loki", "host-stats-interval", "host-stats-loki", "host-spike-cpu", "host-spike-mem", "host-spike-gpu", "host-spike-cooldown"]),
    ["1", "3", "1", "60", "1", "80", "80", "80", "300"]
  );
  await until(async () => (await page.textContent("#host-stats-preview")) === "Последний снимок: —");

  // what is typed goes out as typed (the service validates); empty fields take their defaults
  await page.fill("#status-loki", "");
  await page.fill("#logs-loki", "2500");
  await page.fill("#host-stats-interval", "7.9");
  await page.fill("#host-spike-cpu", "85.5");
  await page.check("#host-stats-enabled");
  sample = { at: "2026-06-15T09:00:00Z", cpuPct: 12.6, memPct: 40.2, diskPct: 55.4, netKbps: 0, gpuPct: -1, serviceMb: 31.7, displayMb: 0 };
  await page.click("#monitoring-save-btn");
  await until(async () => (await page.textContent("#monitoring-success")) === "Настройки мониторинга сохранены");
  assert.deepEqual(fake.bodies("PUT", "/config/monitoring"), [
    {
      enabled: false,
      mediaShow: { backendEveryN: 0, lokiEveryN: 5 },
      statusWorking: { backendEveryN: 0, lokiEveryN: 1 },
      logs: { backendEveryN: 3, lokiEveryN: 2500 },
      hostStats: { enabled: true, intervalSec: 7, lokiEveryN: 1, spike: { enabled: true, cpuPct: 85.5, memPct: 80, gpuPct: 80, cooldownSec: 300 } },
    },
  ]);
  assert.equal(await page.inputValue("#logs-loki"), "1000", "the form shows what the service stored");
  // the page reads the new sample after it says the settings are saved
  await until(async () => (await page.textContent("#host-stats-preview")) !== "Последний снимок: —", { message: "preview refreshed" });
  const preview = await page.textContent("#host-stats-preview");
  assert.match(preview, /^Последний снимок \(.+\): CPU 13%, RAM 40%, disk 55%, svc 32 MB$/);

  // the preview follows every 15 s; a failed read says so
  sample = "fail";
  await page.clock.runFor(15000);
  await until(async () => (await page.textContent("#host-stats-preview")) === "Последний снимок: недоступен");

  // a refused save shows the service's text and keeps the form
  fake.on("PUT", "/config/monitoring", () => ({ status: 400, json: { error: "invalid json" } }));
  await page.fill("#logs-loki", "9");
  await page.click("#monitoring-save-btn");
  await until(async () => (await page.textContent("#monitoring-error")) === "invalid json");
  assert.equal(await page.textContent("#monitoring-success"), "");
  assert.equal(await page.inputValue("#logs-loki"), "9");
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("the console page checks the build: production goes back, an unreachable service is reported, non-production runs code", async () => {
  const prod = new FakeService();
  prod.json("GET", "/config/public", { environment: "production", debug: false });
  let page = await newPage(browser, prod, { clock: false });
  await page.goto(SERVICE + "/display/dev-console.html");
  await until(() => page.url().endsWith("/display/index.html"), { message: "back to the display page" });
  await page.context().close();

  const down = new FakeService();
  down.on("GET", "/config/public", () => "abort");
  page = await newPage(browser, down, { clock: false });
  await page.goto(SERVICE + "/display/dev-console.html");
  await until(async () => (await page.textContent("#dev-console-error")) === "Не удалось проверить окружение");
  assert.equal(await page.locator(".dev-console__input").count(), 0);
  await page.context().close();

  const stage = new FakeService();
  stage.json("GET", "/config/public", { environment: "stage" });
  stage.json("GET", "/state", { serviceVersion: "1.0.0", playbackActive: true });
  page = await newPage(browser, stage, { clock: false });
  await page.goto(SERVICE + "/display/dev-console.html");
  await until(() => page.isVisible(".dev-console__input"));
  assert.equal(await page.evaluate(() => document.activeElement.className), "dev-console__input");
  await page.getByRole("button", { name: "/state", exact: true }).click();
  await until(async () => (await page.locator(".dev-console__line--result").count()) === 1);
  assert.equal(await page.textContent(".dev-console__line--result"), JSON.stringify({ serviceVersion: "1.0.0", playbackActive: true }, null, 2));
  assert.equal(await page.textContent(".dev-console__line--cmd"), "> fetch('http://127.0.0.1:4700/state').then(r => r.json())");
  // Escape does nothing on the page form
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible(".dev-console__input"), true);
  await page.getByRole("button", { name: "Очистить вывод" }).click();
  await page.getByRole("button", { name: "Скопировать" }).click();
  assert.equal(await page.textContent("#dev-console-error"), "Нечего копировать");
  await page.click("#dev-console-close-page");
  await until(() => page.url().endsWith("/display/index.html"));
  await page.context().close();
});
