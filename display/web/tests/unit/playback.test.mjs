import { test } from "node:test";
import assert from "node:assert/strict";
import { makeLoop, planOf, item, threeItemPlan } from "../lib/loop.mjs";
import { flush } from "../lib/dom.mjs";

const MIN = 60 * 1000;

test("a three-item plan cycles 1→2→3→1 and reports each show with its plan index", async () => {
  const L = makeLoop();
  L.P.start();
  await L.settle();
  assert.deepEqual(L.plays(), ["mo-0-image"]);
  await L.finish();
  await L.finish();
  await L.finish();
  assert.deepEqual(L.plays(), ["mo-0-image", "mo-1-video", "mo-2-stream", "mo-0-image"]);
  assert.deepEqual(
    L.shows().map((s) => [s.index, s.type]),
    [
      [0, "image"],
      [1, "video"],
      [2, "stream"],
      [0, "image"],
    ]
  );
  const info = L.logs("INFO");
  assert.deepEqual(info.slice(0, 3), ["start", "plan loaded items=3", "show 1/3 image mo=mo-0-ima file=a.png"]);
  assert.ok(info.includes("advance from 3/3"));
  assert.deepEqual(L.labels.slice(0, 3), ["image · a.png", "video · b.mp4", "stream · index.m3u8"]);
  assert.equal(L.media.created, 1, "one renderer for the page's life");
  assert.equal(L.media.serviceUrl, "http://127.0.0.1:4700");
  assert.ok(L.window.document.body.classList.contains("playback-active"));
});

test("an unchanged plan never restarts the item on screen; a changed item restarts at the first", async () => {
  const L = makeLoop();
  L.P.start();
  await L.settle();
  await L.finish(); // item 2 on screen
  await L.clock.advance(5 * 20000);
  assert.equal(L.fake.requests("GET", "/plan").length, 6);
  assert.deepEqual(L.plays(), ["mo-0-image", "mo-1-video"]);

  // type, local path and plan index alone are not part of the fingerprint
  const same = threeItemPlan();
  same.items[1].localPath = "media/other.mp4";
  same.items[2].index = 7;
  L.state.plan = same;
  await L.clock.advance(20000);
  assert.deepEqual(L.plays(), ["mo-0-image", "mo-1-video"]);

  for (const change of [(p) => (p.items[2].config = { stream: "x" }), (p) => (p.items[0].mediaUpdatedAt = "2026-06-15T08:00:00Z")]) {
    const next = JSON.parse(JSON.stringify(L.state.plan));
    change(next);
    L.state.plan = next;
    const before = L.plays().length;
    await L.clock.advance(20000);
    assert.deepEqual(L.plays().slice(before), ["mo-0-image"]);
  }
  assert.equal(L.logs("INFO").filter((m) => m === "plan loaded items=3").length, 3);
});

test("a loop whose item never advances is restarted after 12 minutes", async () => {
  const L = makeLoop();
  assert.equal(L.P.ensurePlaying(), "started");
  await L.settle();
  await L.clock.advance(11 * MIN);
  assert.equal(L.P.isStale(), false);
  assert.equal(L.P.ensurePlaying(), "ok");
  await L.clock.advance(1 * MIN + 1000);
  assert.equal(L.P.isStale(), true);
  assert.equal(L.P.ensurePlaying(), "restarted");
  await L.settle();
  assert.ok(L.logs("WARNING").includes("ensurePlaying: stale 721s (limit 720s) → restart"), L.logs("WARNING").join("\n"));
  assert.deepEqual(L.plays(), ["mo-0-image", "mo-0-image"]);
  assert.equal(L.P.ensurePlaying({ maxIdleMs: 1000 }), "ok");
  await L.clock.advance(1001);
  assert.equal(L.P.ensurePlaying({ maxIdleMs: 1000 }), "restarted");
});

test("a plan answer that arrives after stop is dropped, so the next start shows the plan", async () => {
  const L = makeLoop();
  let release;
  L.fake.on("GET", "/plan", () => new Promise((r) => (release = () => r({ json: threeItemPlan() }))));
  L.P.start();
  await flush();
  L.P.stop();
  release();
  await L.settle();
  assert.deepEqual(L.plays(), []);
  L.fake.json("GET", "/plan", threeItemPlan());
  L.P.start();
  await L.settle();
  assert.deepEqual(L.plays(), ["mo-0-image"]);
  assert.deepEqual(L.logs("INFO"), ["start", "stop", "start", "plan loaded items=3", "show 1/3 image mo=mo-0-ima file=a.png"]);
});

test("stop clears the stage and every module, and forgets the position", async () => {
  const stops = [];
  const mod = (type) => () => ({ type, start: () => {}, stop: () => stops.push(type) });
  const L = makeLoop({ modules: [mod("newspaper"), mod("attraction"), mod("playlist")] });
  L.P.start();
  await L.settle();
  const doc = L.window.document;
  const alt = doc.createElement("video");
  alt.id = "playback-video-alt";
  doc.getElementById("playback-stage").appendChild(alt);
  doc.getElementById("playback-stage").classList.add("playback-stage--twin");
  doc.getElementById("playback-image").setAttribute("src", "http://127.0.0.1:4700/media/a.png");
  L.P.stop();
  assert.equal(L.P.isRunning(), false);
  assert.deepEqual(stops, ["newspaper", "attraction", "playlist"]);
  assert.equal(doc.getElementById("playback-video-alt"), null);
  assert.equal(doc.getElementById("playback-image").hasAttribute("src"), false);
  for (const id of ["playback-stage", "playback-video", "playback-image", "playback-empty"]) {
    assert.ok(doc.getElementById(id).classList.contains("hidden"), id);
  }
  assert.equal(doc.body.classList.contains("playback-active"), false);
  assert.equal(L.labels.at(-1), "");
  assert.equal(L.clock.pending(), 0, "no timer is left behind");
});

test("a plan whose items all fail leaves the page idle and retries at the next poll", async (t) => {
  const cases = [
    // the report precedes every hand-over, so a play call that throws comes after it
    { name: "renderer throws", setup: (L) => (L.media.throwFor = () => true), want: "render fail image: cannot play mo-0-image", shown: 3 },
    { name: "renderer missing", renderer: false, want: "render fail image: OrvekDisplayMedia not loaded" },
    { name: "no module registered", plan: planOf([item(0, "newspaper"), item(1, "attraction"), item(2, "playlist")]), want: "render fail newspaper: module not loaded" },
    // an item that ends at once was shown (and reported), but a round of them must not spin
    { name: "renderer finishes at once", setup: (L) => (L.media.finishNow = true), want: null, shown: 3 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const L = makeLoop({ renderer: c.renderer !== false, plan: c.plan });
      if (c.setup) c.setup(L);
      L.P.start();
      await L.settle();
      const errorsAfterFirstRound = L.logs("ERROR");
      assert.equal(errorsAfterFirstRound.length, c.want ? 3 : 0);
      if (c.want) assert.equal(errorsAfterFirstRound[0], c.want);
      assert.equal(L.emptyText(), "Нет контента для воспроизведения");
      assert.equal(L.clock.pending(), 1, "only the plan poll is left");
      assert.equal(L.shows().length, c.shown || 0, "only items handed over are reported");
      const logCount = L.logs().length;
      await L.clock.advance(19999);
      assert.equal(L.logs().length, logCount, "idle between polls");
      await L.clock.advance(1);
      assert.equal(L.logs("ERROR").length, c.want ? 6 : 0, "one more round at the poll");
      assert.equal(L.P.isRunning(), true);
      assert.equal(L.P.isStale(), false);
    });
  }
});

test("show and audit reports go out before the hand-over", async () => {
  const atStart = [];
  const audited = () => planOf([item(0, "image", { audit: { enabled: true } }), item(1, "newspaper", { audit: { enabled: true } })]);
  const newspaper = (w) => ({
    type: "newspaper",
    start(it) {
      atStart.push([it.mediaObjectId, L.shows().length, L.fake.requests("POST", "/audit/event").length]);
    },
  });
  const L = makeLoop({ plan: audited(), modules: [newspaper] });
  L.media.throwFor = (it) => {
    atStart.push([it.mediaObjectId, L.shows().length, L.fake.requests("POST", "/audit/event").length]);
    return false;
  };
  L.P.start();
  await L.settle();
  await L.finish();
  assert.deepEqual(atStart, [
    ["mo-0-image", 1, 1],
    ["mo-1-newspaper", 2, 2],
  ]);
});

test("a long plan of failing items neither recurses nor spins", async () => {
  const many = planOf(Array.from({ length: 3000 }, (_, i) => item(i, "image")));
  const L = makeLoop({ plan: many });
  L.media.throwFor = () => true;
  L.P.start();
  await L.settle();
  assert.equal(L.plays().length, 3000);
  assert.equal(L.emptyText(), "Нет контента для воспроизведения");
  await L.clock.advance(20000);
  assert.equal(L.plays().length, 2 * 3000);
});

test("one failing item among good ones is skipped and logged at most once per poll", async () => {
  const L = makeLoop();
  L.media.throwFor = (it) => it.type === "video";
  L.P.start();
  await L.settle();
  for (let round = 0; round < 5; round++) {
    await L.finish(); // image done -> video fails -> stream
    await L.settle();
    await L.finish(); // stream done -> image
  }
  assert.equal(L.plays().filter((id) => id === "mo-1-video").length, 5);
  assert.deepEqual(L.logs("ERROR"), ["render fail video: cannot play mo-1-video"]);
  // each item is reported as it is handed over, the failing one too
  assert.deepEqual([...new Set(L.shows().map((s) => s.index))], [0, 1, 2]);
  await L.clock.advance(20000);
  await L.finish();
  await L.settle();
  assert.equal(L.logs("ERROR").length, 2);
});

test("modules play composite items; a playlist sends no show event of its own", async () => {
  const started = [];
  let done;
  const playlist = (w) => ({
    type: "playlist",
    start(it, ctx) {
      started.push([it.type, typeof ctx.elements === "function" ? ctx.elements().videoEl.id : null, ctx.serviceUrl]);
      done = ctx.onDone;
    },
    stop() {},
    notifyCurrentOnAir() {
      started.push(["again"]);
    },
  });
  const newspaper = () => ({
    type: "newspaper",
    start(it, ctx) {
      started.push([it.type, ctx.elements === undefined ? "no-elements" : "elements", ctx.serviceUrl]);
      done = ctx.onDone;
    },
  });
  const plan = planOf([item(0, "playlist", { audit: { enabled: true } }), item(1, "newspaper", { audit: { enabled: true } })]);
  const L = makeLoop({ plan, modules: [playlist, newspaper] });
  L.P.start();
  await L.settle();
  L.P.notifyCurrentOnAir();
  const first = done;
  first();
  await flush();
  first(); // a second call of an old onDone changes nothing
  await flush();
  assert.deepEqual(started, [
    ["playlist", "playback-video", "http://127.0.0.1:4700"],
    ["again"],
    ["newspaper", "no-elements", "http://127.0.0.1:4700"],
  ]);
  assert.deepEqual(L.shows(), [{ mediaObjectId: "mo-1-newspaper", type: "newspaper", index: 1 }]);
  assert.deepEqual(
    L.fake.bodies("POST", "/audit/event").map((b) => b.kind),
    ["playlist", "newspaper_post"]
  );
  assert.ok(L.window.document.getElementById("playback-stage").classList.contains("hidden"));
  assert.deepEqual(L.labels.slice(0, 2), ["playlist", "newspaper"]);
  L.P.notifyCurrentOnAir();
  assert.equal(L.shows().length, 2, "the item on screen is reported again");
});

test("empty states: no readable plan, no playable item, date ranges", async () => {
  const L = makeLoop();
  L.state.planStatus = 503;
  L.P.start();
  await L.settle();
  assert.equal(L.emptyText(), "Ожидание плейлиста...");
  assert.ok(L.logs("WARNING").includes("Ожидание плейлиста..."));

  // date ranges are local calendar days, compared as text
  const ymd = (t) => {
    const d = new Date(t);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  };
  const today = ymd(L.clock.now);
  const yesterday = ymd(L.clock.now - 24 * 3600 * 1000);
  const lastMonth = ymd(L.clock.now - 30 * 24 * 3600 * 1000);
  L.state.planStatus = 200;
  L.state.plan = planOf([item(0, "image", { showRanges: [{ from: lastMonth, to: yesterday }] }), item(1, "widget")]);
  await L.clock.advance(20000);
  assert.equal(L.emptyText(), "Нет контента для воспроизведения");
  assert.deepEqual(L.plays(), []);

  L.state.plan = planOf([
    item(0, "image", { showRanges: [{ from: lastMonth, to: yesterday }, { from: today, to: today }] }),
  ]);
  await L.clock.advance(20000);
  assert.deepEqual(L.plays(), ["mo-0-image"]);
  assert.equal(L.emptyText(), null);

  // a failed poll keeps the items playing
  L.state.planStatus = 500;
  await L.clock.advance(20000);
  assert.equal(L.emptyText(), null);
  assert.deepEqual(L.plays(), ["mo-0-image"]);
});

test("fingerprint and media labels", () => {
  const { P } = makeLoop();
  assert.equal(P.fingerprint(null), "");
  assert.equal(P.fingerprint({ items: "x" }), "");
  const nested = {
    playlistId: "p",
    items: [
      { mediaObjectId: "a", durationSec: 5, config: { k: 1 }, showRanges: [] },
      {
        mediaObjectId: "b",
        mediaObjectUpdatedAt: "t1",
        mediaUpdatedAt: "t2",
        config: {},
        showRanges: [{ from: "2026-01-01", to: "2026-12-31" }],
        nestedItems: [{ mediaObjectId: "n1", type: "image", config: { d: 2 } }, { mediaObjectId: "n2", type: "video" }],
      },
    ],
  };
  assert.equal(
    P.fingerprint(nested),
    'p|2|a|||5|{"k":1}||;b|t1|t2||{}|[{"from":"2026-01-01","to":"2026-12-31"}]|n1|image|{"d":2}|||,n2|video||||'
  );
  const labels = [
    [{ type: "attraction", config: { attractionId: "maze" }, name: "Лабиринт" }, "attraction · maze"],
    [{ type: "attraction", name: "Лабиринт" }, "attraction · Лабиринт"],
    [{ type: "attraction" }, "attraction · attraction"],
    [{ type: "image", localPath: "C:\\media\\a.png" }, "image · a.png"],
    [{ type: "stream", streamUrl: "https://cam.example/" }, "stream · cam.example"],
    [{ type: "stream", config: { stream: "https://cam.example/a/b/" } }, "stream · b"],
    [{ type: "stream", streamUrl: "not a url/feed" }, "stream · feed"],
    [{ type: "stream" }, "stream"],
    [{ type: "video" }, "video"],
    [null, ""],
  ];
  for (const [it, want] of labels) assert.equal(P.mediaLabel(it), want, JSON.stringify(it));
});
