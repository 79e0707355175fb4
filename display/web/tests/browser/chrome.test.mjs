// The display page's chrome in Chromium against the fake service: the top bar and cursor timing,
// the menu and its conditional entries, the stop dialog and the watermark.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";
import { serveDisplay, runtimeState, LINKED } from "../lib/fixtures.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const STAGE = { ...LINKED, environment: "stage", productVersion: "4.3.29", monitoringAvailable: true };
const PROD = { ...LINKED, environment: "production", buildEnvironment: "", debug: false, productVersion: "4.3.29" };

// Stands in for the plug-in client until the page's own is there; the page's own replaces it.
const PLUGINS_CLIENT = () => {
  if (window.OrvekPlugins) return;
  window.OrvekPlugins = {
    fetchActivePlugins: () =>
      fetch("http://127.0.0.1:4700/plugins/active", { cache: "no-store" }).then((r) => {
        if (r.status === 403) return [];
        if (!r.ok) throw new Error("HTTP " + r.status);
        return r.json().then((v) => (Array.isArray(v) ? v : []));
      }),
  };
};

async function displayPage(fake, opts = {}) {
  const s = serveDisplay(fake, opts);
  const page = await newPage(browser, fake);
  await page.addInitScript(PLUGINS_CLIENT);
  await page.addInitScript(() => document.addEventListener("orvek:window-layout", () => (window.__layoutSeen = true)));
  await page.goto(SERVICE + "/display/index.html");
  await until(() => fake.requests("GET", "/config/public").length >= 2, { message: "the first refreshes" });
  // the first layout counts as a change and hides the bar: let it arrive before moving the mouse
  await until(() => page.evaluate(() => window.__layoutSeen === true), { message: "the first window layout" });
  return { page, s };
}

const barShown = (page) => page.$eval("#player-top-bar", (b) => b.classList.contains("player-top-bar--visible"));
const cursorIdle = (page) => page.evaluate(() => document.documentElement.classList.contains("cursor-idle"));
const entries = (page) => page.$$eval("#player-top-bar-menu > *", (l) => l.map((e) => e.textContent));

async function settle(page, ms) {
  await page.clock.runFor(ms);
  await new Promise((r) => setTimeout(r, 30));
}

test("the bar shows on mouse movement and hides 2.5 s later, not while the menu is open nor on an unchanged layout poll", async () => {
  const fake = new FakeService();
  const { page, s } = await displayPage(fake);
  let layout = { mode: "fullscreen", width: 0, height: 0, localMode: false };
  fake.on("GET", "/config/window-layout", () => ({ json: layout }));

  // at rest: no bar, and the cursor goes 3 s after the start
  assert.equal(await barShown(page), false);
  await settle(page, 3000);
  assert.equal(await cursorIdle(page), true);

  await page.mouse.move(200, 200);
  assert.equal(await barShown(page), true);
  assert.equal(await cursorIdle(page), false);
  await settle(page, 2400);
  assert.equal(await barShown(page), true);
  await settle(page, 150);
  assert.equal(await barShown(page), false);
  await settle(page, 500);
  assert.equal(await cursorIdle(page), true);

  // kept busy across layout polls that bring nothing new: the bar stays
  const polls = fake.requests("GET", "/config/window-layout").length;
  for (let i = 0; i < 9; i++) {
    await page.mouse.move(200 + i * 5, 220);
    await settle(page, 2000);
    assert.equal(await barShown(page), true, "bar after " + (i + 1) * 2 + " s of movement");
  }
  assert.ok(fake.requests("GET", "/config/window-layout").length > polls, "a layout poll happened meanwhile");

  // an open menu keeps the bar; closing it starts the 2.5 s again
  await page.click("#player-top-bar-menu-btn");
  assert.equal(await page.isVisible("#player-top-bar-menu"), true);
  await settle(page, 6000);
  assert.equal(await barShown(page), true);
  await page.mouse.click(400, 400);
  assert.equal(await page.isVisible("#player-top-bar-menu"), false);
  await settle(page, 2400);
  assert.equal(await barShown(page), true);
  await settle(page, 200);
  assert.equal(await barShown(page), false);

  // a real layout change hides the bar at once; a windowed layout makes the strip a drag region
  await page.mouse.move(300, 300);
  layout = { mode: "fixed", width: 800, height: 600, x: 0, y: 0, localMode: true };
  await page.evaluate(() => window.OrvekWindowLayout.refresh());
  await until(() => page.evaluate(() => document.body.classList.contains("player--windowed")));
  assert.equal(await barShown(page), false);
  assert.equal(await page.$eval(".player-top-bar__drag", (d) => d.hasAttribute("data-orvek-drag-region")), false);
  await page.mouse.move(310, 300);
  assert.equal(await page.$eval(".player-top-bar__drag", (d) => d.getAttribute("data-orvek-drag-region")), "true");
  assert.equal(await page.$eval(".player-top-bar__drag", (d) => getComputedStyle(d).cursor), "grab");
  await settle(page, 2600);
  assert.equal(await page.$eval(".player-top-bar__drag", (d) => d.hasAttribute("data-orvek-drag-region")), false);

  assert.deepEqual(page.consoleErrors, []);
  void s;
  await page.context().close();
});

test("conditional menu entries: each once however often refreshed, plug-ins only for a linked player with active plug-ins", async () => {
  const fake = new FakeService();
  let plugins = { status: 200, json: [{ system_name: "meter_energy", name: "Счётчик", player_hours_only: false }] };
  fake.on("GET", "/plugins/active", () => plugins);
  const { page, s } = await displayPage(fake, { cfg: STAGE });

  await until(async () => (await entries(page)).length === 6, { message: "three conditional entries" });
  const fixedOrder = await entries(page);
  assert.equal(fixedOrder[0], "Настройки");
  assert.equal(fixedOrder[1], "Остановить плеер");
  assert.equal(fixedOrder[5], "О приложении");
  assert.deepEqual(fixedOrder.slice(2, 5).sort(), ["Консоль", "Мониторинг", "Плагины"]);

  // ten refreshes at once, and the menu opened meanwhile: still one of each
  await page.evaluate(() => {
    for (let i = 0; i < 10; i++) {
      window.OrvekChrome.refreshBuildInfo();
      window.OrvekChrome.refreshPluginsMenu();
    }
  });
  await page.mouse.move(100, 100);
  await page.click("#player-top-bar-menu-btn");
  await new Promise((r) => setTimeout(r, 300));
  for (const id of ["player-top-bar-plugins", "player-top-bar-monitoring", "player-top-bar-dev-console"]) {
    assert.equal(await page.locator("#" + id).count(), 1, id);
  }

  // the plug-in list answers 403: the entry goes; an unlinked player is never asked
  plugins = { status: 403, json: { error: "player not linked" } };
  await page.evaluate(() => window.OrvekChrome.refreshBuildInfo());
  assert.equal(await page.locator("#player-top-bar-plugins").count(), 0);
  s.cfg = { ...STAGE, linked: false, localMode: true, monitoringAvailable: false };
  const asked = fake.requests("GET", "/plugins/active").length;
  await page.evaluate(() => window.OrvekChrome.refreshBuildInfo());
  assert.equal(fake.requests("GET", "/plugins/active").length, asked);
  assert.equal(await page.locator("#player-top-bar-monitoring").count(), 0);
  assert.deepEqual(await entries(page), ["Настройки", "Остановить плеер", "Консоль", "О приложении"]);

  // a service that stops answering leaves the entries as they are
  fake.down = true;
  await page.evaluate(() => window.OrvekChrome.refreshBuildInfo());
  assert.deepEqual(await entries(page), ["Настройки", "Остановить плеер", "Консоль", "О приложении"]);
  fake.down = false;

  // the console entry opens the overlay of this page
  await page.click("#player-top-bar-dev-console");
  assert.equal(await page.isVisible("#dev-console-overlay"), true);
  assert.equal(await page.isVisible("#player-top-bar-menu"), false);

  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("the watermark names version, environment and the item on screen on non-production builds only", async () => {
  const fake = new FakeService();
  const { page, s } = await displayPage(fake, { cfg: STAGE });
  await until(async () => (await page.textContent("#player-watermark")) === "v4.3.29 · stage · image · a.png", {
    message: "watermark with the item on screen",
  });
  assert.equal(await page.isVisible("#player-watermark"), true);
  await page.evaluate(() => document.dispatchEvent(new CustomEvent("orvek:playback-media", { detail: { label: "  " } })));
  assert.equal(await page.textContent("#player-watermark"), "v4.3.29 · stage");

  const cases = [
    { cfg: PROD, shown: false },
    { cfg: { ...PROD, environment: "", buildEnvironment: "" }, shown: false },
    { cfg: { ...PROD, environment: "Stage" }, shown: true, text: "v4.3.29 · Stage" },
    { cfg: { ...PROD, debug: true }, shown: true, text: "v4.3.29 · production" },
    { cfg: { ...PROD, environment: "", buildEnvironment: "dev", productVersion: "", displayVersion: "1.2" }, shown: true, text: "v1.2 · dev" },
  ];
  for (const c of cases) {
    s.cfg = c.cfg;
    await page.evaluate(() => window.OrvekChrome.refreshBuildInfo());
    assert.equal(await page.isVisible("#player-watermark"), c.shown, JSON.stringify(c.cfg));
    assert.equal(await page.locator("#player-top-bar-dev-console").count(), c.shown ? 1 : 0, "console entry");
    if (c.text) assert.equal(await page.textContent("#player-watermark"), c.text);
  }
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("stopping the player asks first, and a refusal is reported in a single-button dialog that Escape confirms", async () => {
  const fake = new FakeService();
  let stop = { status: 503, json: { error: "supervisor not running" } };
  fake.on("POST", "/runtime/stop", () => stop);
  const { page } = await displayPage(fake);

  async function chooseStop() {
    await page.mouse.move(100, 100);
    await page.click("#player-top-bar-menu-btn");
    await page.click("#player-top-bar-stop");
    await settle(page, 100);
    await until(() => page.isVisible("#player-confirm"), { message: "dialog" });
  }

  await chooseStop();
  assert.equal(await page.isVisible("#player-top-bar-menu"), false);
  assert.equal(await page.textContent("#player-confirm-message"), "Остановить плеер? Служба и экран будут остановлены.");
  assert.equal(await page.textContent("#player-confirm-ok"), "Остановить");
  assert.equal(await page.evaluate(() => document.activeElement.id), "player-confirm-cancel");
  await page.click("#player-confirm-cancel");
  assert.equal(await page.isVisible("#player-confirm"), false);
  assert.equal(fake.requests("POST", "/runtime/stop").length, 0);

  // a click on the backdrop answers no as well
  await chooseStop();
  await page.mouse.click(5, 590);
  assert.equal(await page.isVisible("#player-confirm"), false);
  assert.equal(fake.requests("POST", "/runtime/stop").length, 0);

  await chooseStop();
  await page.click("#player-confirm-ok");
  await until(async () => (await page.textContent("#player-confirm-message")) === "Не удалось остановить плеер: HTTP 503", {
    message: "failure dialog",
  });
  assert.equal(await page.isVisible("#player-confirm-cancel"), false);
  assert.equal(await page.textContent("#player-confirm-ok"), "OK");
  assert.equal(await page.evaluate(() => document.activeElement.id), "player-confirm-ok");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#player-confirm"), false);

  // accepted: nothing more happens on the page
  stop = { status: 202, json: {} };
  await chooseStop();
  await page.click("#player-confirm-ok");
  await until(() => fake.requests("POST", "/runtime/stop").length === 2);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.isVisible("#player-confirm"), false);
  assert.equal(fake.requests("POST", "/runtime/stop")[0].body, null);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});
