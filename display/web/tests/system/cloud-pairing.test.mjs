// The pairing of an unlinked player from its pages, against the real service (a non-production
// copy, pointed at the fake cloud's devices hub through its test hook) and the fake cloud program:
// the QR codes on the display page and in the settings page's cloud tab carry the service's pairing
// text, the pairing completed at the hub links the player, the settings page follows it to the
// display page and shows the cloud record, and binding again brings the QR back; a service whose
// hub does not answer says so on the screen, and draws the QR once the hub answers. Fails when the
// service or the fake cloud is not built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { PNG } from "pngjs";
import jsQR from "jsqr";
import { launch, until } from "../lib/browser.mjs";
import { SERVICE_BIN, requireBuilt, freePort, startService, tempDir, pageOnService, callService } from "../lib/service.mjs";
import { FAKECLOUD_BIN, startFakeCloud } from "../lib/fakecloud.mjs";
import { nonProductionService, fakeCloudHooks } from "../lib/nonprod.mjs";

const SERVICE = "http://127.0.0.1:4700";

let browser;
let cloud;
let svc;
let dir;
before(async () => {
  requireBuilt(SERVICE_BIN, FAKECLOUD_BIN);
  dir = tempDir("orvek-cloud-pairing-");
  const program = nonProductionService(dir);
  cloud = await startFakeCloud();
  await cloud.control("PUT", "/token", { token: "tok-e2e" });
  await cloud.control("PUT", "/player", { id: "p-7", name: "Hall", screen_resolution: "1920:1080", schedule_slots: [] });
  svc = await startService({
    addr: "127.0.0.1:" + (await freePort()),
    dataDir: path.join(dir, "data"),
    bin: program,
    env: await fakeCloudHooks(cloud),
  });
  browser = await launch({ loopback: true });
});
after(async () => {
  if (browser) await browser.close();
  if (svc) await svc.stop();
  if (cloud) await cloud.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function decodeQr(page, selector) {
  const png = PNG.sync.read(await page.locator(selector).screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height, { inversionAttempts: "attemptBoth" });
  return code ? code.data : null;
}

async function pendingQr() {
  let qr = "";
  await until(
    async () => {
      const s = await callService(svc.base, "GET", "/pairing/status");
      qr = s && s.state === "pending" ? s.qr : "";
      return !!qr;
    },
    { timeout: 30000, step: 200, message: "a pending pairing session" }
  );
  return qr;
}

test("an unlinked player pairs from the settings page's QR and binds again", { timeout: 180000 }, async () => {
  const qr = await pendingQr();

  // the display page shows the service's pairing text as its QR code
  const display = await pageOnService(browser, svc);
  await display.page.goto(SERVICE + "/display/index.html");
  await until(() => display.page.isVisible("#link-qr-wrapper"), { timeout: 20000, message: "display QR" });
  assert.equal(await decodeQr(display.page, "#link-qr-wrapper"), qr);
  await display.page.context().close();

  const { page } = await pageOnService(browser, svc);
  await page.goto(SERVICE + "/display/setup.html?tab=cloud");
  await until(() => page.isVisible("#cloud-enable-btn"), { timeout: 20000, message: "the cloud switch" });
  await page.click("#cloud-enable-btn");
  await page.click("#settings-confirm-ok");
  await until(() => page.isVisible("#cloud-bind-qr-wrapper"), { timeout: 20000, message: "settings QR" });
  assert.equal(await decodeQr(page, "#cloud-bind-qr-wrapper"), qr);

  await cloud.control("POST", "/hub/sessions/latest/complete", {
    project_domain: "example.test",
    environment: "stage",
    player_api_base_url: cloud.base + "/v1/",
    player_id: "p-7",
    player_name: "Hall",
    player_token: "tok-e2e",
  });
  await page.waitForURL(/\/display\/index\.html$/, { timeout: 30000 });
  assert.equal((await callService(svc.base, "GET", "/config/public")).linked, true);

  await page.goto(SERVICE + "/display/setup.html");
  await until(async () => (await page.textContent("#info-player-id")) === "p-7", { timeout: 20000, message: "linked card" });
  assert.equal(new URL(page.url()).searchParams.get("tab"), "cloud", "a linked player opens on the cloud tab");
  assert.equal(await page.textContent("#info-name"), "Hall");
  assert.equal(await page.textContent("#info-domain"), "stage.example.test");

  await page.click("#cloud-rebind-btn");
  await page.click("#settings-confirm-ok");
  await until(() => page.isVisible("#cloud-bind-qr-wrapper"), { timeout: 30000, message: "QR after binding again" });
  assert.equal((await callService(svc.base, "GET", "/config/public")).linked, false);
  const second = await pendingQr();
  assert.notEqual(second, qr);
  await until(async () => (await decodeQr(page, "#cloud-bind-qr-wrapper")) === second, { timeout: 10000, message: "the new session's QR" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a player whose cloud cannot be reached says so, and shows the QR once the hub answers", { timeout: 120000 }, async () => {
  const own = tempDir("orvek-cloud-unreachable-");
  const hubPort = await freePort();
  const unreachable = await startService({
    addr: "127.0.0.1:" + (await freePort()),
    dataDir: path.join(own, "data"),
    bin: nonProductionService(own),
    env: { ORVEK_TEST_HUB_URL: "http://127.0.0.1:" + hubPort, ORVEK_TEST_CONNECT_TO: "::127.0.0.1:" + (await freePort()) },
  });
  let hub;
  try {
    await until(
      async () => {
        const s = await callService(unreachable.base, "GET", "/pairing/status");
        return s && s.state === "failed" && s.reason === "cloud-unreachable";
      },
      { timeout: 30000, step: 200, message: "the status says the cloud cannot be reached" }
    );
    const { page } = await pageOnService(browser, unreachable);
    await page.goto(SERVICE + "/display/index.html");
    await until(() => page.isVisible("#link-panel-failed"), { timeout: 20000, message: "the failed panel" });
    assert.match(await page.textContent("#link-failed-msg"), /^Нет связи с облаком/);
    assert.equal(await page.isVisible("#link-panel-qr"), false, "no request to scan a QR that is not there");

    // The hub answers now; the retry does not wait out the pause.
    hub = await startFakeCloud({ port: hubPort });
    await page.click("#link-retry-btn");
    await until(() => page.isVisible("#link-qr-wrapper"), { timeout: 20000, message: "the QR once a session is made" });
    const status = await callService(unreachable.base, "GET", "/pairing/status");
    assert.equal(status.state, "pending");
    assert.equal(await decodeQr(page, "#link-qr-wrapper"), status.qr);
    // However often it failed meanwhile: one line, and one more with the count when there were more.
    const said = unreachable.log().split("\n").filter((l) => l.includes(" pairing: "));
    assert.ok(said.length >= 1 && said.length <= 2, said.join("\n"));
    if (said.length === 2) assert.match(said[1], /\(\d+ times in all, over now\)$/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await unreachable.stop();
    if (hub) await hub.stop();
    fs.rmSync(own, { recursive: true, force: true });
  }
});
