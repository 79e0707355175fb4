// The remote-control bridge of the display page in Chromium against the fake cloud's devices hub:
// a real WebSocket on loopback, frames pushed through the hub's control routes. The service is the
// in-test fake. Fails when the fake cloud program is not built.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";
import { serveDisplay, runtimeState } from "../lib/fixtures.mjs";
import { FAKECLOUD_BIN, startFakeCloud } from "../lib/fakecloud.mjs";
import { requireBuilt } from "../lib/service.mjs";

let browser;
let cloud;
before(async () => {
  requireBuilt(FAKECLOUD_BIN);
  browser = await launch({ loopback: true });
  cloud = await startFakeCloud();
});
const pages = [];
afterEach(async () => {
  for (const page of pages.splice(0)) await page.context().close();
});
after(async () => {
  if (browser) await browser.close();
  if (cloud) await cloud.stop();
});

async function displayOnHub() {
  await cloud.control("PUT", "/hub/ws/pings", { answer: true });
  // The hub may not have seen an earlier test's page go yet: only the connections made after this
  // page opens are its own.
  const earlier = new Set((await cloud.connections()).map((c) => c.id));
  const fake = new FakeService();
  const s = serveDisplay(fake);
  s.hub = { enabled: true, wsUrl: cloud.hubUrl + "?session=scr-1&role=screen", sessionId: "scr-1", role: "screen" };
  const page = await newPage(browser, fake);
  pages.push(page);
  await page.goto(SERVICE + "/display/index.html");
  const open = async () => (await cloud.connections()).filter((c) => c.open && !earlier.has(c.id));
  await until(async () => (await open()).length === 1, { message: "the screen joined the hub" });
  const conn = (await open())[0];
  assert.equal(conn.role, "screen");
  await until(() => fake.bodies("POST", "/display/pult-status").some((b) => b.hubScreenWsOpen === true), { message: "open reported" });
  const received = async () => (await cloud.connections()).find((c) => c.id === conn.id).received.map((f) => JSON.parse(f));
  return { fake, s, page, conn, open, received };
}

test("against the hub: the join code with its countdown and acknowledgement, garbage and an emoji flood", async () => {
  const { fake, page, conn, open, received } = await displayOnHub();
  await cloud.push({ type: "screen.show_code", code: "583 104", display_sec: 30 }, conn.id);
  await until(() => page.isVisible("#screen-pult-code-tab.screen-pult-code-tab--visible"), { message: "code tab" });
  assert.equal(await page.textContent("#screen-pult-code-value"), "583 104");
  assert.equal(await page.textContent("#screen-pult-code-hint"), "30 с");
  await until(async () => (await received()).some((f) => f.type === "screen.show_code.ack"), { message: "ack at the hub" });
  assert.deepEqual((await received()).find((f) => f.type === "screen.show_code.ack"), { type: "screen.show_code.ack", code: "583 104" });
  await page.clock.runFor(3000);
  assert.equal(await page.textContent("#screen-pult-code-hint"), "27 с");
  // the probe ping 2 s after opening went out and the hub answered it
  await until(async () => (await received()).some((f) => f.type === "devices.ping"), { message: "ping" });

  for (const text of ["not json", "{", "[1,2]", "\u0000\u0001", "x".repeat(100000)]) await cloud.pushText(text, conn.id);
  await cloud.push({ type: "screen.caps_changed", caps: "emoji_only", on_air_media: { id: "mo-a", emoji_pack: "basic" }, emoji: ["🔥"] }, conn.id);
  // bubbles leave when their animation ends, in real time: held still here, the bound shows
  await page.addStyleTag({ content: ".screen-pult-emoji-bubble { animation-play-state: paused !important; }" });
  const flood = [];
  for (let i = 0; i < 44; i++) flood.push(cloud.push({ type: "emoji", emoji: i % 11 ? "🔥" : '<img src=x onerror="window.__pwned=1">' }, conn.id));
  await Promise.all(flood);
  await until(async () => (await page.$$(".screen-pult-emoji-bubble")).length >= 30, { message: "bubbles" });
  assert.equal((await page.$$(".screen-pult-emoji-bubble")).length, 30, "bounded");
  assert.equal(await page.$$eval(".screen-pult-emoji-bubble", (l) => l.every((e) => e.textContent === "🔥")), true, "the long text never became a bubble");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal((await open()).length, 1, "the connection stays");
  assert.equal((await open())[0].id, conn.id);
  await page.clock.runFor(6000);
  await until(async () => (await page.$$(".screen-pult-emoji-bubble")).length === 0, { message: "bubbles gone after 6 s at the latest" });
  assert.deepEqual(page.consoleErrors, []);
  assert.ok(!fake.bodies("POST", "/display/log").some((b) => /hub ws (closed|error)/.test(b.message)));
});

test("against the hub: schedule off closes the connection and reports it; a hub close is followed by a reconnect", async () => {
  const { fake, s, page, conn, open } = await displayOnHub();
  await cloud.control("POST", "/hub/ws/close", { code: 1012, reason: "restart", connection: conn.id });
  await until(() => fake.bodies("POST", "/display/log").some((b) => b.message === "hub ws closed code=1012 reason=restart"), { message: "close logged" });
  await page.clock.runFor(15000); // idle back-off
  await until(async () => (await open()).length === 1 && (await open())[0].id !== conn.id, { message: "reconnected" });

  const reportsBefore = fake.bodies("POST", "/display/pult-status").length;
  s.state = runtimeState({ playbackActive: false });
  await page.clock.runFor(15000);
  await until(async () => (await open()).length === 0, { message: "closed by the page" });
  await until(() => fake.bodies("POST", "/display/pult-status").slice(reportsBefore).some((b) => b.hubScreenWsOpen === false), { message: "false reported" });
  const connections = (await cloud.connections()).length;
  await page.clock.runFor(120000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await cloud.connections()).length, connections, "no reconnect outside the schedule");
  assert.equal(await page.evaluate(() => window.OrvekScreenPult.getMode()), "off");
});
