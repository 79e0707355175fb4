// The settings page's cloud tab in Chromium against the fake service: the views for unlinked,
// linked and re-binding players, the QR method and its phases, and the bind by code.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { PNG } from "pngjs";
import jsQR from "jsqr";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";
import { serveLocal } from "../lib/local.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const opened = [];
afterEach(async () => {
  for (const page of opened.splice(0)) {
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  }
});

const QR_TEXT = "https://pair.example/p?s=5a1d7c2e-0d4e-4b8e-9a55-1b2c3d4e5f60&c=QK42";

// The service's link side: public configuration, player information and pairing status, kept in
// a record the test changes; the local-mode side comes from serveLocal.
function serveCloud(fake, { cfg = {}, localMode = false, info = null, pairing = { state: "pending", qr: QR_TEXT } } = {}) {
  const local = serveLocal(fake, { localMode, cfg });
  const s = { local, info, pairing, unlinkStatus: 200, bindAnswer: null };
  fake.on("GET", "/player/info", () => (s.info ? { json: s.info } : { status: 404, json: { error: "player not linked" } }));
  fake.on("GET", "/pairing/status", () => ({ json: s.pairing }));
  fake.json("GET", "/state", { playbackActive: true, planOk: false, inventoryOk: false });
  fake.on("POST", "/local/disable", () => {
    local.localMode = false;
    return { json: { ok: true } };
  });
  fake.on("POST", "/cloud/unlink", () => {
    if (s.unlinkStatus !== 200) return { status: s.unlinkStatus, json: { error: "unlink refused by cloud" } };
    local.cfg = { ...local.cfg, linked: false };
    return { json: { ok: true } };
  });
  fake.on("POST", "/cloud/bind", (req) => s.bindAnswer(req));
  fake.on("POST", "/pairing/retry", () => ({ status: 202, json: {} }));
  return s;
}

async function settings(fake, query = "?tab=cloud") {
  const page = await newPage(browser, fake, { clock: false });
  opened.push(page);
  await page.goto(SERVICE + "/display/setup.html" + query);
  await until(() => page.evaluate(() => !document.getElementById("cloud-tab-dot").title.startsWith("Загрузка")), { message: "loaded" });
  return page;
}

async function views(page) {
  const out = [];
  for (const id of ["cloud-enable-wrap", "cloud-linked-view", "cloud-bind-view"]) if (await page.isVisible("#" + id)) out.push(id);
  return out.join(",");
}

async function decodeQr(page) {
  const png = PNG.sync.read(await page.locator("#cloud-bind-qr-wrapper").screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height, { inversionAttempts: "attemptBoth" });
  return code ? code.data : null;
}

async function confirm(page, yes = true) {
  await page.waitForSelector("#settings-confirm:not(.hidden)");
  await page.click(yes ? "#settings-confirm-ok" : "#settings-confirm-cancel");
}

test("an unlinked local player: only the switch; confirming turns local mode off and draws the pairing QR", async () => {
  const fake = new FakeService();
  const s = serveCloud(fake, { localMode: true, cfg: { linked: false } });
  const page = await settings(fake, "");
  await until(() => new URL(page.url()).searchParams.get("tab") === "local", { message: "opens on the local tab" });
  await page.click("[data-tab=cloud]");
  assert.equal(await views(page), "cloud-enable-wrap");

  await page.click("#cloud-enable-btn");
  // leaving local mode says what it costs
  assert.equal(await page.textContent("#settings-confirm-message"), "Включить облачный режим? Локальный плейлист и медиафайлы будут удалены.");
  assert.equal(await page.textContent("#settings-confirm-ok"), "Включить");
  await confirm(page, false);
  assert.equal(fake.requests("POST", "/local/disable").length, 0, "cancel sends nothing");
  assert.equal(await views(page), "cloud-enable-wrap");

  await page.click("#cloud-enable-btn");
  await confirm(page);
  await until(() => page.isVisible("#cloud-bind-qr-wrapper"), { message: "QR drawn" });
  assert.equal(fake.requests("POST", "/local/disable").length, 1);
  // a link asked for: a pairing that waits after failures tries again at once
  await until(() => fake.requests("POST", "/pairing/retry").length === 1, { message: "retry on switching" });
  assert.equal(s.local.localMode, false);
  assert.equal(await views(page), "cloud-bind-view");
  assert.equal(await page.isVisible("#cloud-bind-panel-qr"), true);
  assert.equal(await decodeQr(page), QR_TEXT);
  assert.equal(new URL(page.url()).searchParams.get("bind"), "qr");
  assert.equal(await page.$eval("#local-tab-dot", (d) => d.title), "Режим не включён");

  // a failed pairing shows the page's own text, never the service's; retry asks the service
  s.pairing = { state: "failed", error: "hub said: <internal detail>" };
  await until(() => page.isVisible("#cloud-bind-panel-failed"), { message: "failed panel" });
  assert.equal(await page.textContent("#cloud-bind-failed-msg"), "Не удалось подключиться. Повторите ещё раз.");
  assert.equal(await page.isVisible("#cloud-bind-qr-wrapper"), false);
  await page.click("#cloud-bind-retry-btn");
  await until(() => fake.requests("POST", "/pairing/retry").length === 2, { message: "retry" });

  // no session can be made: the reason, in the page's words, and the QR once a session is made
  s.pairing = { state: "failed", error: "Post …: Could not resolve host", reason: "cloud-unreachable" };
  await until(async () => (await page.textContent("#cloud-bind-failed-msg")).startsWith("Нет связи с облаком"), { message: "unreachable text" });
  assert.equal(await page.isVisible("#cloud-bind-panel-failed"), true);
  assert.equal(await page.isVisible("#cloud-bind-qr-wrapper"), false);
  s.pairing = { state: "pending", qr: QR_TEXT };
  await until(() => page.isVisible("#cloud-bind-qr-wrapper"), { message: "QR back" });
  assert.equal(await page.isVisible("#cloud-bind-panel-failed"), false);

  // the code method stops the passes
  await page.click("[data-cloud-tab=code]");
  const passes = fake.requests("GET", "/pairing/status").length;
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(fake.requests("GET", "/pairing/status").length, passes);
  assert.equal(new URL(page.url()).searchParams.get("bind"), "code");

  // back to QR: the pairing completes and the page leaves for the display page within a pass
  s.pairing = { state: "connecting" };
  await page.click("[data-cloud-tab=qr]");
  await until(() => page.isVisible("#cloud-bind-panel-connecting"), { message: "connecting panel" });
  s.local.cfg = { linked: true };
  await new Promise((r) => setTimeout(r, 3000));
  assert.ok(page.url().includes("setup.html"), "still connecting: the page stays");
  s.pairing = { state: "linked" };
  await page.waitForURL(/\/display\/index\.html$/, { timeout: 20000 });
});

test("a linked player: the card from the player information, stale records and a failed read", async () => {
  const fake = new FakeService();
  const cfg = { linked: true, playerName: "Cfg name", playerId: "cfg-id", projectDomain: "venue.example", environment: "stage", startTime: "08:00", endTime: "22:00" };
  const s = serveCloud(fake, {
    cfg,
    info: { name: " Лобби <b>1</b> ", capsuleName: "Капсула A", locationName: "", startTime: "09:00", endTime: "", screenResolution: "1920:1080", playlistName: "Утро", id: "pl-42" },
  });
  const page = await settings(fake, "?tab=cloud&bind=qr");
  assert.equal(await views(page), "cloud-linked-view");
  const rows = async () =>
    page.$$eval(".cloud__info-row", (l) => l.map((r) => r.querySelector("dt").textContent + "=" + r.querySelector("dd").textContent));
  assert.deepEqual(await rows(), [
    "Наименование=Лобби <b>1</b>",
    "Капсула=Капсула A",
    "Локация=—",
    "Расписание=09:00 — 22:00",
    "Разрешение=1920 × 1080",
    "Домен=stage.venue.example",
    "Плейлист=Утро",
    "ID плеера=pl-42",
  ]);
  assert.equal(await page.isVisible("#cloud-stale"), false);
  assert.equal(new URL(page.url()).searchParams.get("bind"), null, "a linked player drops the bind parameter");
  assert.equal(await page.$eval("#cloud-tab-dot", (d) => d.title), "Режим включён");

  s.info = { stale: true, name: "Stale name", id: "pl-42", screenResolution: "1280:720" };
  await page.reload();
  await until(() => page.isVisible("#cloud-stale"), { message: "stale note" });
  assert.deepEqual((await rows()).filter((r) => /^(Наименование|Разрешение|ID плеера)=/.test(r)), ["Наименование=Stale name", "Разрешение=1280 × 720", "ID плеера=pl-42"]);

  s.info = null; // the request itself fails
  await page.reload();
  await until(() => page.isVisible("#cloud-stale"), { message: "stale note" });
  assert.deepEqual(await rows(), [
    "Наименование=Cfg name",
    "Капсула=—",
    "Локация=—",
    "Расписание=08:00 — 22:00",
    "Разрешение=Полный экран",
    "Домен=stage.venue.example",
    "Плейлист=—",
    "ID плеера=cfg-id",
  ]);
});

test("binding again: the old link is dropped first, a refusal brings the linked view back with its text", async () => {
  const fake = new FakeService();
  const s = serveCloud(fake, { cfg: { linked: true, projectDomain: "venue.example", environment: "prod" }, info: { name: "P", id: "pl-1" } });
  s.unlinkStatus = 502;
  const page = await settings(fake);
  await page.click("#cloud-rebind-btn");
  assert.equal(await page.textContent("#settings-confirm-message"), "Привязать плеер заново? Текущая привязка будет сброшена.");
  await confirm(page);
  await until(async () => (await page.textContent("#settings-error")) === "unlink refused by cloud", { message: "refusal text" });
  assert.equal(await views(page), "cloud-linked-view");
  assert.equal(await page.$eval("#cloud-rebind-btn", (b) => b.disabled), false);

  s.unlinkStatus = 200;
  await page.click("#cloud-rebind-btn");
  await confirm(page);
  await until(() => page.isVisible("#cloud-bind-qr-wrapper"), { message: "QR after the unlink" });
  assert.equal(await views(page), "cloud-bind-view");
  assert.ok(page.url().includes("setup.html"), "the linked answer before the unlink did not end the binding");
  await page.click("[data-cloud-tab=code]");
  assert.equal(await page.inputValue("#project-domain"), "venue.example");
});

test("bind by code: pasted digits, the domain rule, the service's refusal and success", async () => {
  const fake = new FakeService();
  const s = serveCloud(fake, { cfg: { linked: false, stampProjectDomain: " stamp.example ", allowDomainOverride: false, projectDomain: "other.example" } });
  const page = await settings(fake, "?tab=cloud&bind=code");
  assert.equal(await views(page), "cloud-enable-wrap", "an unbound player not yet switched shows the switch");
  await page.click("#cloud-enable-btn");
  assert.equal(await page.textContent("#settings-confirm-message"), "Включить облачный режим?", "nothing local to lose");
  await confirm(page);
  await until(() => page.isVisible("#cloud-panel-code"), { message: "code method from the address" });
  assert.equal(await page.isVisible("#project-domain"), false, "the stamp's domain cannot be changed");
  assert.equal(await page.inputValue("#project-domain"), "stamp.example");
  assert.equal(await page.$eval("#cloud-submit", (b) => b.disabled), true);

  // a paste fills the boxes; the button follows the next input
  await page.focus("#code-inputs input >> nth=0");
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData("text/plain", "1a2-3 4b56 78");
    document.querySelector("#code-inputs input").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  const boxes = () => page.$$eval("#code-inputs input", (l) => l.map((i) => i.value).join(""));
  assert.equal(await boxes(), "123456");
  await page.dispatchEvent("#code-inputs input >> nth=5", "input");
  assert.equal(await page.$eval("#cloud-submit", (b) => b.disabled), false);

  s.bindAnswer = () => ({ status: 502, json: { error: "Код недоступен. Получите новый код в личном кабинете Vostrel." } });
  await page.click("#cloud-submit");
  await until(async () => (await page.textContent("#cloud-bind-error")) === "Код недоступен. Получите новый код в личном кабинете Vostrel.", { message: "refusal" });
  assert.deepEqual(fake.bodies("POST", "/cloud/bind"), [{ projectDomain: "stamp.example", code: "123456" }]);
  assert.equal(await boxes(), "");
  assert.equal(await page.$eval("#cloud-submit", (b) => b.disabled), true);

  for (const d of "654321") await page.keyboard.type(d);
  assert.equal(await boxes(), "654321");
  s.bindAnswer = () => {
    s.local.cfg = { ...s.local.cfg, linked: true };
    s.info = { name: "Новый", id: "pl-9" };
    return { json: { ok: true } };
  };
  await page.click("#cloud-submit");
  await page.waitForURL(/setup\.html\?tab=cloud$/);
  await until(async () => (await page.textContent("#info-name")) === "Новый", { message: "linked view after the reload" });
  assert.equal(await views(page), "cloud-linked-view");
});
