import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { PNG } from "pngjs";
import jsQR from "jsqr";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";
import { serveDisplay, runtimeState, LINKED, UNLINKED, LOCAL } from "../lib/fixtures.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const PANELS = ["qr", "connecting", "failed", "loading", "service-down"];

async function shownPanels(page) {
  if (await page.isHidden("#link-overlay")) return "overlay hidden";
  const out = [];
  for (const p of PANELS) if (await page.isVisible(`#link-panel-${p}`)) out.push(p);
  return out.join(",");
}

async function decodeQr(page) {
  const png = PNG.sync.read(await page.locator("#link-qr-wrapper").screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height, { inversionAttempts: "attemptBoth" });
  return code ? code.data : null;
}

test("an unlinked player shows a QR code that carries the pairing text, drawn from the vendor folder", async () => {
  const fake = new FakeService();
  const qr = "https://pair.example/p?s=3f9c2a71-0d4e-4b8e-9a55-1b2c3d4e5f60&c=ZK81";
  const s = serveDisplay(fake, { cfg: UNLINKED, state: runtimeState({ planOk: false }), pairing: { state: "pending", qr } });
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(() => page.isVisible("#link-qr-wrapper"), { message: "QR box" });
  assert.equal(await shownPanels(page), "qr");
  assert.equal(await page.$$eval("#link-qr-host svg", (l) => l.length), 1);
  assert.equal(await decodeQr(page), qr);
  assert.deepEqual(fake.requests("GET", "/vendor/qr-code-styling.js"), []);
  assert.ok(fake.requests("GET", "/display/vendor/qr-code-styling.js").length === 1, "renderer loaded once, from the pages' own folder");

  // a new code is drawn by the same renderer at the next 2.5 s pass
  s.pairing = { state: "pending", qr: "second-code-0042" };
  await page.clock.runFor(2500);
  await until(async () => (await decodeQr(page)) === "second-code-0042", { message: "updated QR" });
  assert.equal(await page.$$eval("#link-qr-host svg", (l) => l.length), 1);
  assert.equal(fake.requests("GET", "/display/vendor/qr-code-styling.js").length, 1);

  // a status without a code shows the panel without the box
  s.pairing = { state: "idle" };
  await page.clock.runFor(2500);
  await until(() => page.isHidden("#link-qr-wrapper"));
  assert.equal(await page.$eval("#link-qr-host", (h) => h.childNodes.length), 0);
  assert.equal(await shownPanels(page), "qr");

  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(fake.foreign, [], "no request left loopback");
  await page.context().close();
});

// No pairing session can be made: the screen does not ask for a scan it cannot show, it says why.
test("without a reachable cloud the overlay says so, and the QR comes with the first session", async () => {
  const fake = new FakeService();
  const unreachable = { state: "failed", error: "Post https://devices.example/api/pairing/sessions: Could not resolve host", reason: "cloud-unreachable" };
  const s = serveDisplay(fake, { cfg: UNLINKED, state: runtimeState({ planOk: false }), pairing: unreachable });
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(async () => (await shownPanels(page)) === "failed", { message: "failed panel" });
  assert.match(await page.textContent("#link-panel-failed"), /Не удалось подключиться/);
  assert.equal(
    await page.textContent("#link-failed-msg"),
    "Нет связи с облаком: QR-код для привязки пока не получен. Проверьте подключение к интернету — плеер повторяет попытку сам."
  );
  assert.equal(await page.isVisible("#link-qr-wrapper"), false);
  await page.click("#link-retry-btn");
  await until(() => fake.requests("POST", "/pairing/retry").length === 1, { message: "retry" });

  const qr = "first-session-after-the-outage";
  s.pairing = { state: "pending", qr };
  await page.clock.runFor(2500);
  await until(() => page.isVisible("#link-qr-wrapper"), { message: "QR box" });
  assert.equal(await shownPanels(page), "qr");
  assert.equal(await decodeQr(page), qr);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

// A newcomer with no network needs local mode most: whichever panel the unlinked start screen
// shows, a visible "Настройки" leads to the settings.
test("every panel of the unlinked start screen opens the settings", async () => {
  const unreachable = { state: "failed", error: "Could not resolve host", reason: "cloud-unreachable" };
  for (const [panel, pairing] of [
    ["qr", { state: "pending", qr: "code-0001" }],
    ["connecting", { state: "connecting" }],
    ["failed", unreachable],
  ]) {
    const fake = new FakeService();
    serveDisplay(fake, { cfg: UNLINKED, state: runtimeState({ planOk: false }), pairing });
    const page = await newPage(browser, fake);
    await page.goto(SERVICE + "/display/index.html");
    await until(async () => (await shownPanels(page)) === panel, { message: `${panel} panel` });
    const settings = page.locator(`#link-panel-${panel} button`, { hasText: "Настройки" });
    assert.equal(await settings.count(), 1, `${panel}: one settings button`);
    await settings.click();
    await until(() => page.url() === SERVICE + "/display/setup.html", { message: `${panel}: settings page` });
    assert.deepEqual(page.consoleErrors, [], panel);
    await page.context().close();
  }
});

test("overlay phases follow the pairing status and link state", async () => {
  const fake = new FakeService();
  const s = serveDisplay(fake, { cfg: UNLINKED, state: runtimeState({ planOk: false }), pairing: { state: "connecting" } });
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(async () => (await shownPanels(page)) === "connecting", { message: "connecting" });

  const steps = [
    ["failed pairing", () => (s.pairing = { state: "failed", error: "hub said no" }), "failed"],
    ["linked by the service, config not yet", () => (s.pairing = { state: "linked" }), "connecting"],
    ["linked, plan not ready", () => (s.cfg = LINKED), "loading"],
    ["linked and playing", () => (s.state = runtimeState()), "overlay hidden"],
    ["local mode", () => ((s.cfg = LOCAL), (s.pairing = { state: "failed" })), "overlay hidden"],
  ];
  for (const [name, change, want] of steps) {
    change();
    await page.clock.runFor(15000);
    await until(async () => (await shownPanels(page)) === want, { message: name });
    if (want === "failed") {
      assert.equal(await page.textContent("#link-failed-msg"), "Не удалось подключиться. Повторите ещё раз.", "the service's text is not shown");
      await page.click("#link-retry-btn");
      await until(() => fake.requests("POST", "/pairing/retry").length === 1);
    }
    if (want === "loading") assert.match(await page.textContent("#link-panel-loading"), /Плеер привязан[\s\S]*Загрузка контента…/);
  }
  const statusPolls = fake.requests("GET", "/pairing/status").length;
  await page.clock.runFor(30000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(fake.requests("GET", "/pairing/status").length, statusPolls, "local mode asks no pairing status");
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});
