import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, FakeClock, indexMarkup, flush } from "../lib/dom.mjs";

const MANIFEST = {
  format: "orvek-attraction",
  id: "g 1",
  script: { entry: "script/game/main.js", meta: "script\\meta.js", apiVersion: 1 },
  timing: { slotDurationSec: 2 },
  content: { background: { type: "image", asset: "assets/bg.png" } },
};

// The attraction module in jsdom: frames are not loaded, so the test speaks for the frame.
function setup({ manifest = MANIFEST, status = 200 } = {}) {
  const fake = new FakeFetch();
  const clock = new FakeClock();
  fake.on("GET", "/attraction/g%201/manifest", () => (status === 200 ? { json: manifest } : { status, json: { error: "attraction not found" } }));
  const window = makeWindow({
    html: indexMarkup(),
    fetch: fake,
    clock,
    scripts: ["display-log.js", "mo-registry.js", "mo/attraction/attraction.js"],
  });
  const spec = window.OrvekDisplayMo.get("attraction");
  const done = [];
  const frame = () => window.document.querySelector("iframe.attraction-stage__frame");
  const toFrame = [];
  return {
    window,
    fake,
    clock,
    spec,
    done,
    frame,
    toFrame,
    start: (item) => spec.start(item, { serviceUrl: "http://127.0.0.1:4700/", onDone: () => done.push(clock.now) }),
    // a message as if the frame (or another window) had sent it
    say: async (data, source = frame().contentWindow) => {
      if (source && !source.__spied) {
        source.__spied = true;
        source.postMessage = (m) => toFrame.push(m);
      }
      window.dispatchEvent(new window.MessageEvent("message", { data, source }));
      await flush();
    },
    settle: () => clock.advance(0),
  };
}

const game = (extra = {}) => ({ index: 0, type: "attraction", mediaObjectId: "mo-g", config: { attractionId: "g 1" }, ...extra });

test("the slot: the item's time, else the manifest's, else 60 s; then the frame goes and the loop moves on", async () => {
  for (const [item, manifest, ms] of [
    [game({ durationSec: 5 }), MANIFEST, 5000],
    [game(), MANIFEST, 2000],
    [game(), { ...MANIFEST, timing: {} }, 60000],
  ]) {
    const t = setup({ manifest });
    t.start(item);
    await t.settle();
    const f = t.frame();
    assert.equal(f.getAttribute("sandbox"), "allow-scripts");
    assert.equal(f.getAttribute("src"), "http://127.0.0.1:4700/display/mo/attraction/host.html");
    await t.say({ type: "orvek-attraction:ready" });
    await t.clock.advance(ms - 1);
    assert.deepEqual(t.done, []);
    await t.clock.advance(1);
    assert.deepEqual(t.toFrame.map((m) => m.type), ["orvek-attraction:init", "orvek-attraction:stop"]);
    await t.clock.advance(249);
    assert.deepEqual(t.done, [], "the game gets a moment to hear the end");
    assert.ok(t.window.document.querySelector(".attraction-stage"));
    await t.clock.advance(1);
    assert.equal(t.done.length, 1);
    assert.equal(t.window.document.querySelector(".attraction-stage"), null);
    await t.clock.advance(120000);
    assert.equal(t.done.length, 1);
  }
});

test("the frame gets the package's scripts and assets; only log lines and attempts come back out", async () => {
  const t = setup();
  t.start(game({ durationSec: 600 }));
  await t.settle();
  await t.say({ type: "orvek-attraction:ready" });
  const init = JSON.parse(JSON.stringify(t.toFrame[0]));
  assert.deepEqual(init.scripts, [
    "http://127.0.0.1:4700/attraction/g%201/script/meta.js",
    "http://127.0.0.1:4700/attraction/g%201/script/game/main.js",
  ]);
  assert.equal(init.assetBase, "http://127.0.0.1:4700/attraction/g%201/assets/");
  assert.equal(init.slotDurationSec, 600);

  // another window's messages are not the game's
  const stranger = t.window.document.createElement("iframe");
  t.window.document.body.appendChild(stranger);
  const other = stranger.contentWindow;
  await t.say({ type: "orvek-attraction:log", message: "x" }, null);
  await t.say({ type: "orvek-attraction:done" }, other);
  assert.deepEqual(t.fake.requests("POST", "/attraction/log"), []);

  await t.say({ type: "orvek-attraction:log", level: "warn", message: " hello ", event: "e" });
  await t.say({ type: "orvek-attraction:log", level: "<b>", message: "m".repeat(5000) });
  await t.say({ type: "orvek-attraction:log", level: "error", message: { toString: "x" } });
  await t.say({ type: "orvek-attraction:fetch", url: "http://127.0.0.1:4700/runtime/stop" });
  const lines = t.fake.bodies("POST", "/attraction/log");
  assert.deepEqual(lines[0], { level: "WARNING", message: "hello", event: "e", attractionId: "g 1" });
  assert.equal(lines[1].level, "INFO");
  assert.equal(lines[1].message.length, 2000);
  assert.equal(lines.length, 2, "nothing to say, nothing sent");
  assert.deepEqual(t.fake.requests("POST", "/runtime/stop"), []);

  for (let i = 0; i < 250; i++) await t.say({ type: "orvek-attraction:log", message: "line " + i });
  assert.equal(t.fake.bodies("POST", "/attraction/log").length, 200, "a slot's log lines are capped");

  await t.say({ type: "orvek-attraction:attempt", body: { outcome: "win", score: 1 } });
  await t.say({ type: "orvek-attraction:attempt", body: ["lose"] });
  await t.say({ type: "orvek-attraction:attempt", body: "lose" });
  await t.say({ type: "orvek-attraction:attempt", body: { outcome: "lose", pad: "x".repeat(70000) } });
  assert.deepEqual(t.fake.bodies("POST", "/attraction/attempt"), [{ outcome: "win", score: 1 }]);

  // the game ends its slot early
  await t.say({ type: "orvek-attraction:done" });
  await t.clock.advance(250);
  assert.equal(t.done.length, 1);
});

test("a package that cannot be read holds briefly then moves on; no id cannot start; stop is safe", async () => {
  const t = setup({ status: 404 });
  t.spec.stop();
  t.spec.stop();
  assert.throws(() => t.start({ type: "attraction", config: {} }), /attractionId missing/);
  t.start(game({ durationSec: 30 }));
  await t.settle();
  assert.equal(t.frame(), null);
  await t.clock.advance(1999);
  assert.deepEqual(t.done, []);
  await t.clock.advance(1);
  assert.equal(t.done.length, 1);
  assert.ok(t.fake.bodies("POST", "/display/log").some((b) => b.level === "ERROR" && b.message === "attraction g 1 cannot start: manifest HTTP 404"));

  const s = setup();
  s.start(game());
  await s.settle();
  s.spec.stop();
  s.spec.stop();
  assert.equal(s.window.document.querySelector(".attraction-stage"), null);
  await s.clock.advance(120000);
  assert.deepEqual(s.done, []);
});
