// The remote-control bridge in jsdom: a fake service, a fake clock and a scripted hub socket, so
// back-off, ping and age limits run in virtual time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, FakeClock, flush } from "../lib/dom.mjs";

function makeBridge({ session = { enabled: true, wsUrl: "ws://hub.test/ws", role: "screen" }, playbackActive = true } = {}) {
  const fake = new FakeFetch();
  const clock = new FakeClock();
  const env = { session, playbackActive, sockets: [], notified: 0 };
  fake.on("GET", "/devices/hub-screen-session", () => (typeof env.session === "number" ? { status: env.session, json: { error: "x" } } : { json: env.session }));
  fake.on("GET", "/state", () => ({ json: { playbackActive: env.playbackActive } }));

  class HubSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.closedByPage = false;
      env.sockets.push(this);
    }
    send(text) {
      if (this.readyState !== 1) throw new Error("not open");
      this.sent.push(JSON.parse(text));
    }
    close() {
      if (this.readyState >= 2) return;
      this.readyState = 3;
      this.closedByPage = true;
      const handler = this.onclose;
      if (handler) Promise.resolve().then(() => handler({ code: 1005, reason: "" }));
    }
    // hub side
    open() {
      this.readyState = 1;
      if (this.onopen) this.onopen();
    }
    push(frame) {
      if (this.onmessage) this.onmessage({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
    }
    drop(code = 1006, reason = "") {
      this.readyState = 3;
      if (this.onclose) this.onclose({ code, reason });
    }
  }

  const window = makeWindow({
    fetch: fake,
    clock,
    scripts: ["display-log.js", "screen-pult-mode.js", "screen-pult-bridge.js"],
    before: (w) => {
      w.WebSocket = HubSocket;
      w.OrvekPlayback = { notifyCurrentOnAir: () => env.notified++ };
    },
  });
  const doc = window.document;
  return {
    window,
    fake,
    clock,
    env,
    P: window.OrvekScreenPult,
    last: () => env.sockets[env.sockets.length - 1],
    reports: () => fake.bodies("POST", "/display/pult-status").map((b) => b.hubScreenWsOpen),
    logs: () => fake.bodies("POST", "/display/log").filter((b) => b.tag === "screen-pult").map((b) => b.message),
    tab: () => doc.getElementById("screen-pult-code-tab"),
    code: () => doc.getElementById("screen-pult-code-value").textContent,
    hint: () => doc.getElementById("screen-pult-code-hint").textContent,
    bubbles: () => Array.from(doc.querySelectorAll(".screen-pult-emoji-bubble")),
    // starts the page and opens the first connection
    async connect() {
      await clock.advance(0);
      assert.equal(env.sockets.length, 1, "one connection at start");
      env.sockets[0].open();
      await flush();
      return env.sockets[0];
    },
  };
}

test("mode decision and grace end", () => {
  const b = makeBridge();
  const M = b.window.OrvekScreenPultMode;
  const rows = [
    [{ playbackActive: false, controllersCount: 3, showCodeActive: true, hotUntilMs: 9e15 }, "off"],
    [{ playbackActive: true, controllersCount: 0 }, "idle"],
    [{ controllersCount: 0 }, "idle"], // a missing flag counts as playing
    [{ playbackActive: true, controllersCount: 1 }, "hot"],
    [{ playbackActive: true, controllersCount: "2" }, "hot"],
    [{ playbackActive: true, controllersCount: "many" }, "idle"],
    [{ playbackActive: true, showCodeActive: true }, "hot"],
    [{ playbackActive: true, hotUntilMs: 1000, nowMs: 500 }, "hot"],
    [{ playbackActive: true, hotUntilMs: 1000, nowMs: 1001 }, "idle"],
    [undefined, "idle"],
  ];
  for (const [situation, want] of rows) assert.equal(M.decidePultMode(situation), want, JSON.stringify(situation));
  assert.equal(M.hotGraceUntil(0), 300000);
  assert.equal(M.HOT_GRACE_MS, 300000);
});

// Drops the socket the hub holds and measures how long the bridge waits before the next one.
async function measureBackoff(b, expected) {
  for (const delay of expected) {
    const before = b.env.sockets.length;
    b.last().drop();
    await b.clock.advance(delay - 1);
    assert.equal(b.env.sockets.length, before, `nothing before ${delay} ms`);
    await b.clock.advance(2);
    assert.equal(b.env.sockets.length, before + 1, `reconnected after ${delay} ms`);
  }
}

test("reconnect delays follow the back-off of each mode, reset by an open connection", async () => {
  const idle = makeBridge();
  await idle.connect();
  await measureBackoff(idle, [15000, 24000, 38400, 61440, 98304, 120000, 120000]);
  assert.ok(idle.logs().includes("hub ws closed code=1006 reason=(none)"));
  idle.last().open();
  await measureBackoff(idle, [15000]);

  const hot = makeBridge();
  const s = await hot.connect();
  s.push({ type: "screen.controllers_changed", count: 2 });
  await flush();
  assert.equal(hot.P.getMode(), "hot");
  await measureBackoff(hot, [2000, 3200, 5120, 8192, 13107.2, 20971.52, 30000, 30000]);
  // every close reported false, every open true
  assert.equal(hot.reports().filter((r) => r === true).length, 1);
  assert.ok(hot.reports().filter((r) => r === false).length >= 8);
});

test("a failed session request backs off; a disabled session waits for the keepalive without retries", async () => {
  const b = makeBridge({ session: 503 });
  await b.clock.advance(0);
  assert.equal(b.env.sockets.length, 0);
  assert.ok(b.logs().includes("bootstrap failed: hub-screen-session HTTP 503"));
  const asked = () => b.fake.requests("GET", "/devices/hub-screen-session").length;
  const first = asked();
  await b.clock.advance(14999);
  assert.equal(asked(), first, "idle back-off is 15 s");
  b.env.session = { enabled: false };
  await b.clock.advance(2);
  assert.equal(asked(), first + 1);
  assert.equal(b.env.sockets.length, 0);
  await b.clock.advance(15000);
  assert.equal(asked(), first + 2, "the keepalive asks again");
  assert.equal(b.reports().at(-1), false);
  b.env.session = { enabled: true, wsUrl: "ws://hub.test/ws" };
  await b.clock.advance(15000);
  assert.equal(b.env.sockets.length, 1);
});

test("a show-code message shows the code with its countdown, acknowledges it and closes the tab", async () => {
  const b = makeBridge();
  const s = await b.connect();
  s.push({ type: "screen.show_code", code: " 4821 ", display_sec: 45 });
  await flush();
  assert.equal(b.code(), "4821");
  assert.equal(b.hint(), "45 с");
  assert.ok(b.tab().classList.contains("screen-pult-code-tab--visible"));
  assert.ok(!b.tab().classList.contains("screen-pult-code-tab--collapsed"));
  assert.deepEqual(s.sent.filter((f) => f.type === "screen.show_code.ack"), [{ type: "screen.show_code.ack", code: "4821" }]);
  assert.equal(b.P.getMode(), "hot");
  assert.ok(b.logs().includes("show code tab 4821 for 45s"));
  const seen = [];
  for (let i = 0; i < 44; i++) {
    await b.clock.advance(1000);
    seen.push(b.hint());
  }
  assert.equal(seen[0], "44 с");
  assert.equal(seen[43], "1 с");
  assert.ok(b.tab().classList.contains("screen-pult-code-tab--visible"));
  await b.clock.advance(1000);
  assert.ok(!b.tab().classList.contains("screen-pult-code-tab--visible"), "closes after 45 s");
  await b.clock.advance(420);
  assert.ok(b.tab().classList.contains("screen-pult-code-tab--collapsed"));
  assert.equal(b.code(), "");
  // hot for the grace after the code closed, then idle 25 ms past its end
  assert.equal(b.P.getMode(), "hot");
  await b.clock.advance(300000 - 420);
  assert.equal(b.P.getMode(), "idle");
  await b.clock.advance(30);
  assert.ok(b.logs().some((l) => l.startsWith("mode hot→idle")));
});

test("a join code without a usable time shows for 20 s; unusable codes are ignored", async () => {
  for (const extra of [{}, { display_sec: 0 }, { display_sec: -5 }, { displaySec: "abc" }, { display_sec: null, displaySec: 0 }]) {
    const b = makeBridge();
    const s = await b.connect();
    s.push({ type: "screen.show_code", code: "77", ...extra });
    await flush();
    assert.equal(b.hint(), "20 с", JSON.stringify(extra));
    await b.clock.advance(19999);
    assert.ok(b.tab().classList.contains("screen-pult-code-tab--visible"));
    await b.clock.advance(1);
    assert.ok(!b.tab().classList.contains("screen-pult-code-tab--visible"), JSON.stringify(extra));
  }
  const b = makeBridge();
  const s = await b.connect();
  for (const code of ["", "   ", null, "1234567890123456789"]) s.push({ type: "screen.show_code", code, display_sec: 30 });
  await flush();
  assert.ok(!b.tab().classList.contains("screen-pult-code-tab--visible"));
  assert.equal(s.sent.filter((f) => f.type === "screen.show_code.ack").length, 0);
});

test("controllers keep the bridge hot; the last one leaving starts the grace; a join asks for the on-air report", async () => {
  const b = makeBridge();
  const s = await b.connect();
  assert.equal(b.P.getMode(), "idle");
  s.push({ type: "screen.controller_joined" });
  await flush();
  assert.equal(b.P.getMode(), "hot");
  assert.equal(b.env.notified, 1);
  s.push({ type: "screen.show_code", code: "11", display_sec: 60 });
  s.push({ type: "screen.controllers_changed", count: 0 });
  await flush();
  await b.clock.advance(59000);
  assert.equal(b.P.getMode(), "hot", "the code on screen keeps it hot");
  await b.clock.advance(1000 + 299000);
  assert.equal(b.P.getMode(), "hot", "then the grace");
  await b.clock.advance(1100);
  assert.equal(b.P.getMode(), "idle");
  for (const count of [-1, "x", null, true]) {
    s.push({ type: "screen.controllers_changed", count });
    await flush();
  }
  assert.equal(b.P.getMode(), "hot", "an unusable count is 0, which arms the grace");
  assert.ok(b.last() === s, "no reconnect on mode changes");
});

test("pings: an answering hub that falls silent is replaced; a hub that never answers is kept until the age limit", async () => {
  const b = makeBridge();
  const s = await b.connect();
  await b.clock.advance(2000);
  assert.deepEqual(s.sent, [{ type: "devices.ping" }], "the probe 2 s after opening");
  s.push({ type: "devices.pong" });
  await b.clock.advance(13000); // first keepalive tick at 15 s: nothing due yet
  assert.equal(s.sent.length, 1);
  await b.clock.advance(30000); // the tick at 45 s sends the next ping
  assert.equal(s.sent.length, 2);
  await b.clock.advance(15000); // no pong by the tick at 60 s
  assert.ok(b.logs().includes("hub ping timeout, reconnecting"));
  assert.ok(b.logs().includes("hub ws reconnect (ping-timeout)"));
  assert.ok(s.closedByPage);
  assert.equal(b.env.sockets.length, 2);

  const old = makeBridge();
  const h = await old.connect();
  old.fake.bodies("POST", "/display/pult-status").length = 0;
  await old.clock.advance(15000);
  assert.ok(old.logs().includes("hub ping unsupported, max-age only"));
  await old.clock.advance(600000 - 15000 - 1);
  assert.deepEqual(h.sent, [{ type: "devices.ping" }], "no pings after the first unanswered probe");
  assert.equal(old.env.sockets.length, 1);
  await old.clock.advance(15000);
  assert.ok(old.logs().includes("hub ws reconnect (max-age-idle)"));
  assert.equal(old.env.sockets.length, 2);
  old.last().open();
  await flush();
  const reports = old.reports();
  assert.deepEqual(reports.slice(-3), [false, false, true], "the service sees false, then true");
  // the next connection is not probed: the hub is known not to answer
  await old.clock.advance(5000);
  assert.deepEqual(old.last().sent, []);
});

test("garbage frames and an emoji flood change nothing but the bounded bubbles", async () => {
  const b = makeBridge();
  const s = await b.connect();
  for (const junk of ["not json", "{", "[]", "null", "42", '"text"', "x".repeat(70000), JSON.stringify({ type: 5 }), JSON.stringify({ type: "screen.unknown" })]) s.push(junk);
  s.push({ type: "emoji", emoji: "👍" }); // caps still "none"
  await flush();
  assert.equal(b.bubbles().length, 0);
  assert.equal(b.P.getMode(), "idle");

  s.push({ type: "screen.caps_changed", caps: "emoji_only", on_air_media: { id: "m1", emoji_pack: "default" }, emoji: ["👍"] });
  for (let i = 0; i < 500; i++) s.push({ type: "emoji", emoji: "🎉" });
  s.push({ type: "emoji", emoji: "<b>x</b>" });
  s.push({ type: "emoji", emoji: "a very long text that is no emoji" });
  await flush();
  const bubbles = b.bubbles();
  assert.equal(bubbles.length, 30, "at most 30 bubbles at once");
  for (const el of bubbles) {
    assert.equal(el.children.length, 0, "text only");
    const left = parseInt(el.style.left, 10);
    assert.ok(left >= 10 && left <= 79, el.style.left);
  }
  assert.equal(b.P.getMode(), "hot", "emoji content arms the grace");
  await b.clock.advance(6000);
  assert.equal(b.bubbles().length, 0, "every bubble gone within 6 s");
  s.push({ type: "emoji", emoji: "<b>x</b>" });
  await flush();
  assert.equal(b.bubbles()[0].textContent, "<b>x</b>");
  s.push({ type: "screen.caps_changed", caps: "emoji_only", on_air_media: { id: "m2" } });
  await flush();
  assert.equal(b.bubbles().length, 0, "another item on air clears the bubbles");
  assert.equal(b.last(), s, "the connection stays");
  assert.ok(!s.closedByPage);
});

test("the schedule ending closes the connection and reports it; its return connects at once", async () => {
  const b = makeBridge();
  const s = await b.connect();
  b.env.playbackActive = false;
  await b.clock.advance(15000);
  assert.ok(s.closedByPage);
  assert.equal(b.P.getMode(), "off");
  assert.equal(b.reports().at(-1), false);
  assert.ok(b.logs().includes("mode idle→off (schedule-off)"));
  await b.clock.advance(300000);
  assert.equal(b.env.sockets.length, 1, "no reconnect while off");
  b.P.reconnect();
  await flush();
  assert.equal(b.env.sockets.length, 1, "a manual reconnect does nothing while off");
  b.env.playbackActive = true;
  await b.clock.advance(15000);
  assert.equal(b.env.sockets.length, 2);
  assert.ok(b.logs().includes("mode off→idle (playback-active)"));
});

test("an asked-for close of a replaced connection never hides the next connection's loss", async () => {
  const b = makeBridge();
  const s = await b.connect();
  b.P.reconnect();
  await flush();
  assert.ok(s.closedByPage);
  assert.ok(b.logs().includes("hub ws reconnect (manual)"));
  const next = b.last();
  assert.notEqual(next, s);
  next.open();
  s.push({ type: "screen.show_code", code: "99" }); // events of the replaced socket count for nothing
  await flush();
  assert.ok(!b.tab().classList.contains("screen-pult-code-tab--visible"));
  next.drop(1011, "hub restart");
  await b.clock.advance(15000);
  assert.equal(b.env.sockets.length, 3, "the unexpected close is followed by a reconnect");
  assert.ok(b.logs().includes("hub ws closed code=1011 reason=hub restart"));
});
