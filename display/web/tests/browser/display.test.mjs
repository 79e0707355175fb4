import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";
import { serveDisplay, runtimeState, threeItemPlan } from "../lib/fixtures.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const plays = (page) => page.evaluate(() => window.__media.calls.filter((c) => c.op !== "stop").map((c) => c.id));
const finish = (page) => page.evaluate(() => window.__media.finish());
const logs = (fake) => fake.bodies("POST", "/display/log").map((b) => b.message);

test("the display page plays the plan in a circle, keeps it through identical polls, restarts a stuck item and dims", async () => {
  const fake = new FakeService();
  const s = serveDisplay(fake, { state: runtimeState({ brightnessFilter: { dimPercent: 40 } }) });
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(async () => (await plays(page)).length === 1, { message: "first item" });

  for (let i = 0; i < 3; i++) {
    const n = (await plays(page)).length;
    await finish(page);
    await until(async () => (await plays(page)).length === n + 1);
  }
  assert.deepEqual(await plays(page), ["mo-a", "mo-b", "mo-c", "mo-a"]);
  await until(() => fake.requests("POST", "/playback/event").length === 4);
  assert.deepEqual(fake.bodies("POST", "/playback/event"), [
    { mediaObjectId: "mo-a", type: "image", index: 0 },
    { mediaObjectId: "mo-b", type: "video", index: 1 },
    { mediaObjectId: "mo-c", type: "image", index: 2 },
    { mediaObjectId: "mo-a", type: "image", index: 0 },
  ]);

  // dim layer at 40 %, overlay hidden, status line out of the way while playing
  assert.equal(await page.isVisible("#link-overlay"), false);
  assert.equal(await page.$eval("#dim-overlay", (el) => !el.classList.contains("hidden") && el.style.opacity), "0.4");
  assert.equal(await page.$eval("body", (b) => b.classList.contains("playback-active")), true);

  // heartbeat at once and every 30 s, always {"processId":0}
  assert.equal(fake.requests("POST", "/display/heartbeat").length, 1);
  await page.clock.runFor(60000);
  await until(() => fake.requests("POST", "/display/heartbeat").length === 3, { message: "heartbeats" });
  assert.deepEqual(new Set(fake.bodies("POST", "/display/heartbeat").map(JSON.stringify)), new Set(['{"processId":0}']));
  await until(async () => /^Service OK - \d\d:\d\d:\d\d$/.test(await page.textContent("#status")));
  assert.deepEqual(await plays(page), ["mo-a", "mo-b", "mo-c", "mo-a"], "identical plan polls do not restart");

  // the item on screen never advances: nothing happens for 11 minutes, then the gate restarts it
  await page.clock.runFor(10 * 60 * 1000);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await plays(page), ["mo-a", "mo-b", "mo-c", "mo-a"]);
  await page.clock.runFor(75 * 1000);
  await until(async () => (await plays(page)).length === 5, { message: "stale restart" });
  assert.equal((await plays(page))[4], "mo-a");
  await until(() => logs(fake).some((m) => /^ensurePlaying: stale \d+s \(limit 720s\) → restart$/.test(m)), { message: "stale line" });

  // dim 0.05 hides the layer, 250 is full opacity
  s.state = runtimeState({ brightnessFilter: { dimPercent: 0.05 } });
  await page.clock.runFor(15000);
  await until(() => page.$eval("#dim-overlay", (el) => el.classList.contains("hidden") && el.style.opacity === "0"));
  s.state = runtimeState({ brightnessFilter: { dimPercent: 250 } });
  await page.clock.runFor(15000);
  await until(() => page.$eval("#dim-overlay", (el) => !el.classList.contains("hidden") && el.style.opacity === "1"));

  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});

test("a service down for one pass stops playback behind the service-down panel; recovery starts at item 1", async () => {
  const fake = new FakeService();
  serveDisplay(fake, { state: runtimeState({ brightnessFilter: { dimPercent: 40 } }) });
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(async () => (await plays(page)).length === 1);
  await finish(page);
  await until(async () => (await plays(page)).length === 2);

  fake.down = true;
  await page.clock.runFor(15000);
  await until(() => page.isVisible("#link-panel-service-down"), { message: "service-down panel" });
  assert.equal(await page.isVisible("#link-overlay"), true);
  assert.equal(await page.isHidden("#link-panel-qr"), true);
  assert.equal(await page.$eval("#dim-overlay", (el) => el.classList.contains("hidden")), true);
  assert.equal(await page.$eval("body", (b) => b.classList.contains("playback-active")), false);
  assert.equal(await page.isHidden("#playback-stage"), true);
  await page.clock.runFor(15000);
  await until(async () => (await page.textContent("#status")).startsWith("Service unreachable: "));

  fake.down = false;
  await page.clock.runFor(2500);
  await until(async () => (await plays(page)).length === 3, { message: "restart after recovery" });
  assert.deepEqual(await plays(page), ["mo-a", "mo-b", "mo-a"]);
  await until(() => page.isHidden("#link-overlay"));
  const messages = logs(fake);
  assert.ok(messages.includes("gate → stop"));
  assert.ok(messages.includes("allowed=false reason=service-unreachable planOk=false inventoryOk=false playbackActive=false running=true stale=false"));
  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});

test("outside the schedule the screen stays black and the loop is stopped", async () => {
  const fake = new FakeService();
  serveDisplay(fake, { state: runtimeState({ playbackActive: false, brightnessFilter: { dimPercent: 40 } }) });
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(() => logs(fake).includes("allowed=false reason=schedule-idle planOk=true inventoryOk=true playbackActive=false running=false stale=false"));
  for (const id of ["#link-overlay", "#playback-stage", "#playback-empty", "#schedule-idle"]) {
    assert.equal(await page.isHidden(id), true, id);
  }
  assert.deepEqual(await plays(page), []);
  assert.deepEqual(fake.requests("GET", "/plan"), []);
  await page.context().close();
});

test("a local player with an empty playlist says so on the screen until a playlist is saved", async () => {
  const fake = new FakeService();
  const s = serveDisplay(fake, {
    cfg: { linked: false, localMode: true },
    state: runtimeState({ planOk: false, inventoryOk: false }),
    plan: { version: 4, items: [] },
  });
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(() => page.isVisible("#playback-empty"), { message: "the empty message" });
  assert.equal(await page.textContent("#playback-empty"), "Нет контента для воспроизведения");
  assert.equal(await page.isHidden("#link-overlay"), true);
  // the next passes keep it, and log it once
  await page.clock.runFor(30000);
  assert.equal(await page.isVisible("#playback-empty"), true);
  assert.equal(logs(fake).filter((m) => m === "Нет контента для воспроизведения").length, 1);

  s.state = runtimeState();
  s.plan = threeItemPlan();
  await page.clock.runFor(15000);
  await until(async () => (await plays(page)).length === 1, { message: "playback after the save" });
  assert.equal(await page.isHidden("#playback-empty"), true);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});
