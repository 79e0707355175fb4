import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, FakeClock, indexMarkup } from "../lib/dom.mjs";

function page({ layout = { mode: "fixed", width: 1280, height: 720 }, bridge } = {}) {
  const fake = new FakeFetch();
  const state = { layout, status: 200 };
  fake.on("GET", "/config/window-layout", () => ({ status: state.status, json: state.layout }));
  const clock = new FakeClock();
  const events = [];
  const window = makeWindow({
    html: indexMarkup().replace("<body>", '<body><div class="bootstrap-drag hidden"></div>'),
    fetch: fake,
    clock,
    before: (w) => {
      if (bridge) bridge(w);
      w.document.addEventListener("orvek:window-layout", (ev) => events.push(ev.detail.mode));
    },
    scripts: ["window-layout.js"],
  });
  return { window, fake, clock, state, events, W: window.OrvekWindowLayout };
}

function press(window, el, button) {
  const ev = new window.MouseEvent("mousedown", { button, bubbles: true, cancelable: true });
  el.dispatchEvent(ev);
  return ev;
}

test("a fixed layout marks the page windowed and wires the drag strips; full screen undoes the classes", async () => {
  const drags = [];
  const P = page({
    bridge: (w) => {
      w.OrvekNative = { window: { getCurrent: () => ({ startDragging: () => (drags.push("public"), Promise.resolve()) }) } };
    },
  });
  await P.clock.advance(0);
  const doc = P.window.document;
  assert.equal(P.W.isWindowed(), true);
  assert.ok(doc.documentElement.classList.contains("player--windowed") && doc.body.classList.contains("player--windowed"));
  assert.equal(doc.querySelector("#player-top-bar-menu-btn").getAttribute("data-orvek-drag-region"), "false");
  const strip = doc.querySelector(".player-top-bar__drag");
  assert.equal(press(P.window, strip, 2).defaultPrevented, false, "right button is left alone");
  assert.equal(press(P.window, strip, 0).defaultPrevented, true);
  assert.deepEqual(drags, ["public"]);

  P.state.layout = { mode: "fullscreen" };
  await P.clock.advance(15000);
  assert.equal(P.W.isWindowed(), false);
  assert.equal(doc.body.classList.contains("player--windowed"), false);
  press(P.window, strip, 0);
  assert.deepEqual(drags, ["public", "public"], "a strip wired before keeps its listener");

  // one event per successful refresh, changed or not; a failed one changes nothing
  await P.clock.advance(15000);
  P.state.status = 500;
  assert.equal(await P.W.refresh(), null);
  P.fake.down = true;
  assert.equal(await P.W.refresh(), null);
  assert.deepEqual(P.events, ["fixed", "fullscreen", "fullscreen"]);
  assert.equal(P.W.isWindowed(), false);
});

test("a failed start-dragging falls back to the drag command; without any bridge nothing happens", async () => {
  const calls = [];
  const P = page({
    bridge: (w) => {
      w.OrvekNative = { window: { getCurrent: () => ({ startDragging: () => Promise.reject(new Error("no")) }) } };
      w.OrvekNativeInternal = { invoke: (cmd, args) => (calls.push([cmd, args]), Promise.reject("drag failed")) };
    },
  });
  await P.clock.advance(0);
  press(P.window, P.window.document.querySelector(".bootstrap-drag"), 0);
  await P.clock.advance(0);
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [["start_window_drag", {}]]);

  const bare = page();
  await bare.clock.advance(0);
  assert.equal(press(bare.window, bare.window.document.querySelector(".bootstrap-drag"), 0).defaultPrevented, true);
});
