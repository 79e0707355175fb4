// The plug-in list and detail pages in Chromium against the fake service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const MARKUP_NAME = 'Счётчик <img src=x onerror="window.__pwned=1">';

test("the list shows the service's plug-ins in order, names as text, and opens a detail", async () => {
  const fake = new FakeService();
  fake.json("GET", "/plugins/active", [
    { system_name: "meter_energy", name: MARKUP_NAME, player_hours_only: false },
    { system_name: "brightness_filter", name: "", player_hours_only: true },
    { system_name: "audit/cam 1", name: "Аудит" },
  ]);
  const page = await newPage(browser, fake, { clock: false });
  await page.goto(SERVICE + "/display/plugins.html");
  await until(async () => page.isVisible("#plugins-list"), { message: "list" });
  const items = await page.$$eval(".plugins-list__item", (els) => els.map((e) => [e.querySelector(".plugins-list__name").textContent, e.querySelector(".plugins-list__mode").textContent]));
  assert.deepEqual(items, [
    [MARKUP_NAME, "Круглосуточно"],
    ["brightness_filter", "Только в часы работы"],
    ["Аудит", "Круглосуточно"],
  ]);
  assert.equal(await page.$("#plugins-list img"), null);
  assert.equal(await page.isVisible("#plugins-loading"), false);
  assert.equal(await page.isVisible("#plugins-empty"), false);
  assert.equal(fake.requests("GET", "/plugins/active").length, 1);
  await page.click(".plugins-list__item >> nth=2");
  await page.waitForURL(/plugin\.html/);
  assert.equal(new URL(page.url()).search, "?system_name=audit%2Fcam%201");
  await until(() => fake.log.some((r) => r.path === "/plugins/audit%2Fcam%201" || r.path === "/plugins/audit/cam%201"), { message: "detail request" });
  assert.ok(fake.log.some((r) => r.path === "/plugins/audit%2Fcam%201"), "the name is sent encoded as one segment");
  await page.context().close();
});

test("a refused or failing list: 403 is an empty list, other failures show their text", async () => {
  for (const [answer, visible, error] of [
    [{ status: 403, json: { error: "local mode" } }, "#plugins-empty", ""],
    [{ json: [] }, "#plugins-empty", ""],
    [{ json: { not: "a list" } }, "#plugins-empty", ""],
    [{ status: 500, json: { error: "boom" } }, null, "HTTP 500"],
    ["abort", null, "Failed to fetch"],
  ]) {
    const fake = new FakeService();
    fake.on("GET", "/plugins/active", () => answer);
    const page = await newPage(browser, fake, { clock: false });
    await page.goto(SERVICE + "/display/plugins.html");
    await until(async () => !(await page.isVisible("#plugins-loading")), { message: "loaded" });
    if (visible) assert.equal(await page.textContent(visible), "Нет включённых плагинов.");
    assert.equal(await page.textContent("#plugins-error"), error, JSON.stringify(answer));
    await page.context().close();
  }
});

test("the detail page: no name sends nothing, an unknown name shows the status, a generic detail hides its secrets", async () => {
  let fake = new FakeService();
  let page = await newPage(browser, fake, { clock: false });
  await page.goto(SERVICE + "/display/plugin.html?system_name=%20%20");
  assert.equal(await page.textContent("#plugin-error"), "Не указан плагин");
  assert.equal(await page.isVisible("#plugin-loading"), false);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(fake.log.filter((r) => r.path.startsWith("/plugins")).length, 0);
  await page.context().close();

  fake = new FakeService();
  page = await newPage(browser, fake, { clock: false });
  await page.goto(SERVICE + "/display/plugin.html?system_name=nope");
  await until(async () => (await page.textContent("#plugin-error")) === "HTTP 404", { message: "404 text" });
  assert.equal(await page.getAttribute("a.plugin-back", "href"), "plugins.html");
  await page.context().close();

  fake = new FakeService();
  fake.json("GET", "/plugins/audit", {
    system_name: "audit",
    name: MARKUP_NAME,
    config: { camera: { url: "rtsp://10.0.0.7/s", password: "hunter2" }, webhook_token: "tok-77" },
  });
  page = await newPage(browser, fake, { clock: false });
  await page.goto(SERVICE + "/display/plugin.html?system_name=audit");
  await until(async () => page.isVisible("#plugin-detail"), { message: "detail" });
  assert.equal(await page.textContent("#plugin-title"), MARKUP_NAME);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const html = await page.content();
  assert.ok(!html.includes("hunter2") && !html.includes("tok-77"), "no secret on the page");
  assert.ok(html.includes("rtsp://10.0.0.7/s"));
  for (const r of fake.log) assert.ok(!JSON.stringify([r.path, r.body]).includes("hunter2"), "no secret in a request");
  // no refresh for plug-ins other than the meter
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(fake.requests("GET", "/plugins/audit").length, 1);
  await page.context().close();
});

test("the meter detail fills in at the next 15 s refresh; a failed refresh keeps what is shown", async () => {
  const fake = new FakeService();
  const meter = { system_name: "meter_energy", name: "Счётчик", config: { meter: { password: "00000000" } }, runtime: {} };
  let answer = { json: meter };
  fake.on("GET", "/plugins/meter_energy", () => answer);
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/plugin.html?system_name=meter_energy");
  await until(async () => page.isVisible("#plugin-detail"), { message: "detail" });
  const text = () => page.textContent("#plugin-detail");
  assert.ok((await text()).includes("Пока нет данных. Ожидается минутный опрос…"));
  assert.ok((await text()).includes("Пока нет данных hourly-цикла."));
  answer = {
    json: { ...meter, latest_live: { cumulative_kwh: 42.5, instant: { voltage_v: [231, 230, 229], current_a: [1, 1, 1], power_kw: 0.7, frequency_hz: 50 } } },
  };
  await page.clock.runFor(15000);
  await until(async () => (await text()).includes("Фазы L1–L3"), { message: "refreshed" });
  answer = { status: 500, json: { error: "x" } };
  await page.clock.runFor(15000);
  await until(() => fake.requests("GET", "/plugins/meter_energy").length === 3, { message: "third read" });
  await new Promise((r) => setTimeout(r, 100));
  assert.ok((await text()).includes("Фазы L1–L3"));
  assert.equal(await page.textContent("#plugin-error"), "");
  assert.ok(!(await page.content()).includes("00000000"));
  await page.context().close();
});
