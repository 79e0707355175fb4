import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, FakeClock, indexMarkup, flush } from "../lib/dom.mjs";

// The playlist module in a jsdom page, with a test renderer, a fake service and a fake clock.
function setup({ cursors = {}, cursorStatus = 200, throwFor = () => false } = {}) {
  const fake = new FakeFetch();
  const clock = new FakeClock();
  const doc = { ...cursors };
  fake.on("GET", "/state/nested-playlist-cursors", () => (cursorStatus === 200 ? { json: doc } : { status: cursorStatus }));
  fake.on("PUT", "/state/nested-playlist-cursors", (req) => {
    doc[req.body.mediaObjectId] = { index: req.body.index };
    return { json: { status: "ok" } };
  });
  const media = { plays: [], stops: 0, clears: 0, onAdvance: null };
  const window = makeWindow({
    html: indexMarkup(),
    fetch: fake,
    clock,
    scripts: ["display-log.js", "mo-registry.js", "audit.js", "mo/playlist/playlist.js"],
    before: (w) => {
      w.OrvekDisplayMedia = {
        createRenderer(opts) {
          media.onAdvance = opts.onAdvance;
          const play = (it) => {
            if (throwFor(it)) throw new Error("cannot play " + it.mediaObjectId);
            media.plays.push(it.mediaObjectId);
          };
          return {
            playImage: play,
            playVideo: play,
            playStream: (it) => (play(it), Promise.resolve()),
            clearMediaHandlers: () => media.clears++,
            stop: () => media.stops++,
          };
        },
      };
    },
  });
  const spec = window.OrvekDisplayMo.get("playlist");
  const done = [];
  return {
    window,
    fake,
    clock,
    doc,
    media,
    spec,
    done,
    ctx: () => ({
      serviceUrl: "http://127.0.0.1:4700",
      onDone: () => done.push(clock.now),
      elements: () => ({ videoEl: window.document.getElementById("playback-video"), imageEl: window.document.getElementById("playback-image") }),
    }),
    shows: () => fake.bodies("POST", "/playback/event").map((b) => b.mediaObjectId),
    // the renderer says the nested item on screen is over
    finish: async () => {
      media.onAdvance();
      await flush();
    },
    settle: () => clock.advance(0),
  };
}

function listItem(n, config = {}) {
  const nestedItems = [];
  for (let i = 0; i < n; i++) nestedItems.push({ index: i, type: "image", mediaObjectId: "n" + i, localPath: `/m/${i}.png`, durationSec: 5 });
  return { index: 3, type: "playlist", mediaObjectId: "mo-list", config: { sourcePlaylistId: "src", ...config }, nestedItems };
}

test("each visit plays the next items_count nested items and keeps the position in the service", async () => {
  const t = setup();
  const item = listItem(3, { items_count: 2 });
  const visits = [];
  for (let v = 0; v < 3; v++) {
    const before = t.media.plays.length;
    t.spec.start(item, t.ctx());
    await t.settle();
    await t.finish();
    await t.finish();
    await t.settle();
    visits.push(t.media.plays.slice(before));
    assert.equal(t.done.length, v + 1, "one onDone per visit");
  }
  assert.deepEqual(visits, [
    ["n0", "n1"],
    ["n2", "n0"],
    ["n1", "n2"],
  ]);
  assert.deepEqual(t.fake.bodies("PUT", "/state/nested-playlist-cursors").map((b) => [b.mediaObjectId, b.index]), [
    ["src", 1],
    ["src", 2],
    ["src", 0],
    ["src", 1],
    ["src", 2],
    ["src", 0],
  ]);
  assert.deepEqual(t.shows(), ["n0", "n1", "n2", "n0", "n1", "n2"]);
  assert.deepEqual(
    t.fake.bodies("POST", "/playback/event")[1],
    { mediaObjectId: "n1", type: "image", index: 1 },
    "nested items report their own index"
  );
});

test("the cursor key and the starting position", async () => {
  const keys = [
    [{ sourcePlaylistId: " src-a " }, "src-a"],
    [{ sourcePlaylistId: "", source_playlist_id: "src-b" }, "src-b"],
    [{ sourcePlaylistId: null }, "mo-list"],
  ];
  for (const [config, key] of keys) {
    const t = setup();
    const item = listItem(2);
    item.config = config;
    t.spec.start(item, t.ctx());
    await t.settle();
    assert.equal(t.fake.bodies("PUT", "/state/nested-playlist-cursors")[0].mediaObjectId, key, JSON.stringify(config));
  }

  // stored positions: beyond the list wraps, a bad one starts at the first item
  for (const [stored, first] of [
    [{ src: { index: 5 } }, "n2"],
    [{ src: { index: -1 } }, "n0"],
    [{ src: { index: "x" } }, "n0"],
    [{ other: { index: 2 } }, "n0"],
  ]) {
    const t = setup({ cursors: stored });
    t.spec.start(listItem(3), t.ctx());
    await t.settle();
    assert.deepEqual(t.media.plays, [first], JSON.stringify(stored));
  }

  // the service cannot be read: the page goes on from the position it wrote last
  const t = setup();
  t.spec.start(listItem(3), t.ctx());
  await t.settle();
  await t.finish();
  await t.settle();
  t.fake.down = true;
  t.spec.start(listItem(3), t.ctx());
  await t.settle();
  assert.deepEqual(t.media.plays, ["n0", "n1"]);
});

test("nested items out of their dates or of unknown types are passed over; none playable cannot start", async () => {
  const t = setup();
  const item = listItem(4, { items_count: 2 });
  item.nestedItems[0].showRanges = [{ from: "2026-06-16", to: "2026-07-01" }]; // starts tomorrow
  item.nestedItems[1].type = "html";
  item.nestedItems[3].showRanges = [{ from: "2026-06-15", to: "2026-06-15" }]; // today only
  t.spec.start(item, t.ctx());
  await t.settle();
  await t.finish();
  await t.settle();
  assert.deepEqual(t.media.plays, ["n2", "n3"]);

  const none = listItem(2);
  none.nestedItems.forEach((n) => (n.showRanges = [{ from: "2026-01-01", to: "2026-06-14" }]));
  assert.throws(() => t.spec.start(none, t.ctx()), /no playable nested items/);
  assert.throws(() => t.spec.start({ type: "playlist", config: {} }, t.ctx()), /no playable nested items/);
});

test("failing nested items never spin: the next one is tried, a whole round of failures ends the visit after a hold", async () => {
  const t = setup({ throwFor: (it) => it.mediaObjectId !== "n2" });
  t.spec.start(listItem(3, { items_count: 1 }), t.ctx());
  await t.settle();
  assert.deepEqual(t.media.plays, ["n2"], "n0 and n1 failed, n2 plays");
  assert.deepEqual(t.shows(), ["n2"], "only a started item is reported");

  const all = setup({ throwFor: () => true });
  all.spec.start(listItem(3), all.ctx());
  await all.settle();
  assert.equal(all.done.length, 0, "not handed back at once");
  await all.clock.advance(1999);
  assert.equal(all.done.length, 0);
  await all.clock.advance(1);
  assert.equal(all.done.length, 1);
  const fails = all.fake.bodies("POST", "/display/log").filter((b) => b.level === "ERROR");
  assert.equal(fails.length, 3);
  assert.equal(fails[0].message, "render fail image: cannot play n0");
  assert.equal(all.clock.pending(), 0, "nothing left scheduled");
});

test("newspaper and attraction items go to their modules; only their current onDone counts", async () => {
  const t = setup();
  const calls = [];
  const news = { type: "newspaper", start: (it, ctx) => calls.push({ it, ctx }), stop: () => calls.push("stop") };
  t.window.OrvekDisplayMo.register(news);
  const item = listItem(2, { items_count: 2 });
  item.nestedItems[0] = { index: 0, type: "newspaper", mediaObjectId: "news", config: { widgetId: "w" } };
  t.spec.start(item, t.ctx());
  await t.settle();
  assert.equal(calls.length, 1);
  assert.equal(calls[0].ctx.serviceUrl, "http://127.0.0.1:4700");
  assert.equal(t.window.document.getElementById("playback-stage").classList.contains("hidden"), true, "stage hidden behind the module");
  const firstDone = calls[0].ctx.onDone;
  firstDone();
  await t.settle();
  assert.deepEqual(t.media.plays, ["n1"]);
  firstDone(); // a second call, and one from an item that is over, are ignored
  await t.settle();
  assert.deepEqual(t.media.plays, ["n1"]);
  assert.equal(t.done.length, 0);
  await t.finish();
  await t.settle();
  assert.equal(t.done.length, 1);

  // a module that finishes while it starts could not start
  const quick = setup();
  quick.window.OrvekDisplayMo.register({ type: "attraction", start: (it, ctx) => ctx.onDone() });
  const item2 = listItem(2, { items_count: 1 });
  item2.nestedItems[0] = { index: 0, type: "attraction", mediaObjectId: "game", config: { attractionId: "g" } };
  quick.spec.start(item2, quick.ctx());
  await quick.settle();
  assert.deepEqual(quick.media.plays, ["n1"]);
  assert.deepEqual(quick.shows(), ["n1"]);
});

test("stop is safe when idle and ends a visit without handing back; the item on air can be reported again", async () => {
  const t = setup();
  t.spec.stop();
  t.spec.stop();
  assert.equal(t.media.stops, 0);
  t.spec.notifyCurrentOnAir();
  assert.deepEqual(t.shows(), []);

  t.spec.start(listItem(3), t.ctx());
  await t.settle();
  t.spec.notifyCurrentOnAir();
  await flush();
  assert.deepEqual(t.shows(), ["n0", "n0"]);
  t.spec.stop();
  t.spec.stop();
  assert.equal(t.media.stops, 1);
  await t.finish();
  await t.clock.advance(60000);
  assert.equal(t.done.length, 0);
  assert.deepEqual(t.media.plays, ["n0"]);
  t.spec.notifyCurrentOnAir();
  assert.deepEqual(t.shows(), ["n0", "n0"]);
});
