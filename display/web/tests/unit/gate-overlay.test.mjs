import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, flush, indexMarkup } from "../lib/dom.mjs";

const window = makeWindow({ scripts: ["playback-gate.js", "playback-gate-check.js", "pairing-overlay.js", "startup-bridge.js"] });
const G = window.OrvekPlaybackGate;
const O = window.OrvekPairingOverlay;

test("the gate's rule tables hold (stand-alone check script)", () => {
  const result = window.OrvekPlaybackGateCheck.run();
  assert.deepEqual(Array.from(result.failures), []);
  assert.ok(result.total >= 20, `${result.total} checks`);
});

test("the check script reports a wrong gate", () => {
  const broken = { ...G, decideGateAction: () => "noop" };
  const result = window.OrvekPlaybackGateCheck.run(broken);
  assert.equal(result.failures.length, 4);
});

test("gate fields are booleans whatever the state holds", () => {
  const gate = G.computePlaybackGate({ linked: 1 }, { playbackActive: null, planOk: 1, inventoryOk: 0 });
  assert.deepEqual(JSON.parse(JSON.stringify(gate)), {
    ready: true,
    playbackActive: true,
    planOk: true,
    inventoryOk: false,
    allowed: true,
    reason: "partial-inventory",
  });
});

test("overlay phase follows pairing status, link state and gate", () => {
  const P = O.PHASE;
  const linked = { linked: true };
  const rows = [
    ["local mode beats a failed pairing", { state: "failed" }, { localMode: true }, {}, false, P.HIDDEN],
    ["linked but pairing failed", { state: "failed" }, linked, { allowed: true, reason: "ok" }, true, P.FAILED],
    ["connecting", { state: "connecting" }, {}, {}, false, P.CONNECTING],
    ["linked outside the schedule", null, linked, { allowed: false, reason: "schedule-idle" }, false, P.HIDDEN],
    ["linked, plan not ready, never started", { state: "idle" }, linked, { allowed: false, reason: "plan-not-ready" }, false, P.LOADING],
    ["linked, plan not ready, started before", { state: "idle" }, linked, { allowed: false, reason: "plan-not-ready" }, true, P.HIDDEN],
    ["linked and allowed", null, linked, { allowed: true, reason: "ok" }, false, P.HIDDEN],
    ["service linked, config not yet", { state: "linked" }, {}, {}, false, P.CONNECTING],
    ["unlinked idle", { state: "idle" }, {}, {}, false, P.QR],
    ["unlinked pending", { state: "pending" }, {}, {}, false, P.QR],
    ["nothing known", undefined, undefined, undefined, undefined, P.QR],
  ];
  for (const [name, pairingStatus, cfg, gate, playbackStarted, want] of rows) {
    assert.equal(O.resolvePhase({ pairingStatus, cfg, gate, playbackStarted }), want, name);
  }
  assert.deepEqual(JSON.parse(JSON.stringify(O.panelIds("cloud-bind"))), {
    qr: "cloud-bind-panel-qr",
    connecting: "cloud-bind-panel-connecting",
    failed: "cloud-bind-panel-failed",
    loading: "cloud-bind-panel-loading",
    serviceDown: "cloud-bind-panel-service-down",
    failedMsg: "cloud-bind-failed-msg",
    retryBtn: "cloud-bind-retry-btn",
  });
});

test("applying a phase shows exactly its panel, on whatever panels the page has", () => {
  const w = makeWindow({ html: indexMarkup(), scripts: ["pairing-overlay.js"] });
  const doc = w.document;
  const ov = w.OrvekPairingOverlay;
  const ids = ["link-panel-qr", "link-panel-connecting", "link-panel-failed", "link-panel-loading", "link-panel-service-down"];
  const visible = () => ids.filter((id) => doc.getElementById(id) && !doc.getElementById(id).classList.contains("hidden"));
  assert.equal(ov.applyPhase("link", "service_down"), "service_down");
  assert.deepEqual(visible(), ["link-panel-service-down"]);
  ov.applyPhase("link", "failed", {});
  assert.deepEqual(visible(), ["link-panel-failed"]);
  assert.equal(doc.getElementById("link-failed-msg").textContent, "Не удалось подключиться. Повторите ещё раз.");
  ov.applyPhase("link", "failed", { errorMessage: "другой текст" });
  assert.equal(doc.getElementById("link-failed-msg").textContent, "другой текст");
  ov.applyPhase("link", "hidden");
  assert.deepEqual(visible(), ids, "hidden un-hides every panel; the page hides the container");

  // a page with only some panels (no service-down panel) and a prefix with none at all
  doc.getElementById("link-panel-service-down").remove();
  ov.applyPhase("link", "loading");
  assert.deepEqual(visible(), ["link-panel-loading"]);
  const before = doc.body.innerHTML;
  assert.equal(ov.applyPhase("cloud-bind", "qr"), "qr");
  assert.equal(doc.body.innerHTML, before);
});

test("retry button sends one request at a time", async () => {
  const fake = new FakeFetch();
  let release;
  fake.on("POST", "/pairing/retry", () => new Promise((r) => (release = () => r({ status: 202 }))));
  const w = makeWindow({ html: indexMarkup(), fetch: fake, scripts: ["pairing-overlay.js"] });
  w.OrvekPairingOverlay.bindRetry("link", "http://127.0.0.1:4700");
  w.OrvekPairingOverlay.bindRetry("link", "http://127.0.0.1:4700");
  const btn = w.document.getElementById("link-retry-btn");
  assert.equal(btn.dataset.pairingRetryBound, "1");
  btn.click();
  btn.click();
  await flush();
  assert.equal(fake.requests("POST", "/pairing/retry").length, 1);
  assert.equal(btn.disabled, true);
  release();
  await flush();
  await flush();
  assert.equal(btn.disabled, false);
  fake.down = true;
  btn.click();
  await flush();
  await flush();
  assert.equal(btn.disabled, false, "a failed retry makes the button usable again");
  assert.equal(fake.requests("POST", "/pairing/retry").length, 2);
});

test("the start-up hook reaches the host once per page", () => {
  let calls = 0;
  const w = makeWindow({
    scripts: ["startup-bridge.js"],
    before: (win) => {
      win.OrvekPlayerAndroid = {
        hideStartupLoading() {
          calls++;
          throw new Error("host trouble");
        },
      };
    },
  });
  w.OrvekDisplayStartup.ready();
  w.OrvekDisplayStartup.ready();
  assert.equal(calls, 1);
  window.OrvekDisplayStartup.ready(); // no host: nothing happens
});

test("media-object registry keeps one spec per type in first-registration order", () => {
  const w = makeWindow({ scripts: ["mo-registry.js"] });
  const R = w.OrvekDisplayMo;
  const start = () => {};
  R.register({ type: "playlist", start });
  R.register({ type: "newspaper", id: "np", start });
  R.register({ type: "playlist", id: "pl2", start });
  R.register({ type: "attraction" });
  R.register(null);
  assert.deepEqual(Array.from(R.list(), (s) => s.type), ["playlist", "newspaper"]);
  assert.equal(R.get("playlist").id, "pl2");
  assert.equal(R.getById("np").type, "newspaper");
  assert.equal(R.get("attraction"), null);
  assert.equal(R.getById("nope"), null);
});

test("audit reports only enabled items, with the kind of their type", async () => {
  const fake = new FakeFetch();
  const w = makeWindow({ fetch: fake, scripts: ["audit.js"] });
  const A = w.OrvekDisplayAudit;
  assert.deepEqual(["newspaper", "attraction", "image", "video", "stream", undefined].map((type) => A.kind({ type })), [
    "newspaper_post",
    "attraction",
    "image",
    "video",
    "stream",
    "",
  ]);
  A.notify("", { type: "newspaper", mediaObjectId: "m1", audit: { enabled: true } });
  A.notify("http://127.0.0.1:4700", { type: "video", mediaObjectId: "m2", mediaId: "f2", audit: { enabled: true } }, { camera: "1" });
  A.notify("", { type: "video", mediaObjectId: "m3", audit: { enabled: "yes" } });
  A.notify("", { type: "video", mediaObjectId: "m4" });
  await flush();
  assert.deepEqual(fake.bodies("POST", "/audit/event"), [
    { kind: "newspaper_post", mediaObjectId: "m1", mediaId: "", extensions: {} },
    { kind: "video", mediaObjectId: "m2", mediaId: "f2", extensions: { camera: "1" } },
  ]);
});
