// The remote-control bridge of the display page in Chromium, end to end: the real service (a
// non-production copy, pointed at the fake cloud's devices hub through its test hook) hands out the
// hub socket's address, the page opens the socket at the fake hub, the hub's frames reach the page
// and its answers the hub, and the service learns the socket is open. Fails when the service or
// the fake cloud is not built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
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
  dir = tempDir("orvek-pult-hub-");
  const program = nonProductionService(dir);
  cloud = await startFakeCloud();
  await cloud.control("PUT", "/token", { token: "tok-e2e" });
  // remote control on, and a slot that is always on, so the bridge keeps its socket
  await cloud.control("PUT", "/player", {
    id: "p-7",
    name: "Hall",
    pult_enabled: true,
    schedule_slots: [
      { id: "s", playlist_id: "PL", effective_from_date: "", effective_to_date: null, start_time: "", end_time: "", recurrence: "", days_of_week: [], z: 1 },
    ],
  });
  await cloud.control("PUT", "/playlists/PL", { id: "PL", name: "Hall", media_objects: [] });
  const data = path.join(dir, "data");
  fs.mkdirSync(data);
  fs.writeFileSync(
    path.join(data, "config.json"),
    JSON.stringify({
      mode: "cloud",
      playerId: "p-7",
      token: "tok-e2e",
      playerApiBaseUrl: cloud.base + "/v1/",
      projectDomain: "example.test",
      environment: "stage",
      pultEnabled: true,
    })
  );
  svc = await startService({ addr: "127.0.0.1:" + (await freePort()), dataDir: data, bin: program, env: await fakeCloudHooks(cloud) });
  browser = await launch({ loopback: true });
});
after(async () => {
  if (browser) await browser.close();
  if (svc) await svc.stop();
  if (cloud) await cloud.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("the bridge joins the fake hub at the address the service gives, and the service learns the socket is open", { timeout: 120000 }, async () => {
  assert.deepEqual(await callService(svc.base, "GET", "/devices/hub-screen-session"), {
    enabled: true,
    wsUrl: cloud.base.replace(/^http/, "ws") + "/ws?role=screen&session=player%3Ap-7",
    sessionId: "player:p-7",
    role: "screen",
  });
  // the first sync cycle brings the always-on slot: the bridge stays off while playback is
  await until(async () => (await callService(svc.base, "GET", "/state")).playbackActive === true, { timeout: 30000, step: 200, message: "playback on" });

  const { page } = await pageOnService(browser, svc);
  await page.goto(SERVICE + "/display/index.html");
  const open = async () => (await cloud.connections()).filter((c) => c.open);
  await until(async () => (await open()).length === 1, { timeout: 30000, step: 200, message: "the screen at the hub" });
  const conn = (await open())[0];
  assert.equal(conn.role, "screen");
  assert.equal(conn.session, "player:p-7");
  await until(async () => (await callService(svc.base, "GET", "/state")).hubScreenWsOpen === true, { timeout: 30000, step: 200, message: "hubScreenWsOpen in /state" });

  await cloud.push({ type: "screen.show_code", code: "583 104", display_sec: 30 }, conn.id);
  await until(() => page.isVisible("#screen-pult-code-tab.screen-pult-code-tab--visible"), { timeout: 15000, message: "the code tab" });
  assert.equal(await page.textContent("#screen-pult-code-value"), "583 104");
  const received = async () => (await cloud.connections()).find((c) => c.id === conn.id).received.map((f) => JSON.parse(f));
  await until(async () => (await received()).some((f) => f.type === "screen.show_code.ack" && f.code === "583 104"), { timeout: 15000, message: "the ack at the hub" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
