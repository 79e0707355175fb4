// The real media-object modules in Chromium: a nested playlist keeping its position in the
// service, a newspaper drawing cloud text as text, an attraction kept away from the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until, stepUntil } from "../lib/browser.mjs";
import { serveDisplay } from "../lib/fixtures.mjs";
import { serveMedia, serveStreamProxy, serveCursors, serveNewspaper, serveAttraction, mediaItem } from "../lib/media.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const shown = (fake) => fake.bodies("POST", "/playback/event").map((b) => b.mediaObjectId);
const logs = (fake, tag) => fake.bodies("POST", "/display/log").filter((b) => !tag || b.tag === tag).map((b) => b.message);

test("a nested playlist plays its items, reports them and resumes at its stored position after a reload", async () => {
  const fake = new FakeService({ realOutside: true });
  const nested = [
    mediaItem(0, "image", "green.png", { durationSec: 1 }),
    mediaItem(1, "video", "orange.webm"),
    mediaItem(2, "image", "blue.png", { durationSec: 1 }),
  ];
  const plan = {
    version: 4,
    playlistId: "pl-nested",
    items: [
      mediaItem(0, "image", "red.png", { durationSec: 1 }),
      { index: 1, type: "playlist", mediaObjectId: "mo-list", config: { sourcePlaylistId: "src-1", items_count: 2 }, audit: { enabled: true }, nestedItems: nested },
    ],
  };
  serveDisplay(fake, { plan });
  serveMedia(fake);
  serveStreamProxy(fake);
  const cursors = serveCursors(fake);
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");

  const red = "mo-0-red.png";
  const [green, orange, blue] = nested.map((n) => n.mediaObjectId);
  // images advance only as the test moves the page's clock; the video plays to its end meanwhile
  await stepUntil(page, () => shown(fake).length >= 4, { max: 60000, message: "one visit" });
  assert.deepEqual(shown(fake).slice(0, 4), [red, green, orange, red], "two nested items per visit, no show of the playlist itself");
  assert.deepEqual(
    fake.bodies("POST", "/playback/event").slice(1, 3),
    [
      { mediaObjectId: green, type: "image", index: 0 },
      { mediaObjectId: orange, type: "video", index: 1 },
    ]
  );
  // the position is kept under the nested playlist's own id: the next item to play
  assert.deepEqual(cursors, { "src-1": { index: 2 } });
  assert.deepEqual(fake.bodies("POST", "/audit/event").map((b) => b.mediaObjectId), ["mo-list"]);

  await page.reload();
  const before = shown(fake).length;
  await stepUntil(page, () => shown(fake).length >= before + 3, { max: 60000, message: "a visit after the reload" });
  assert.deepEqual(shown(fake).slice(before, before + 3), [red, blue, green], "resumed at the stored position, wrapping round");
  assert.deepEqual(cursors, { "src-1": { index: 1 } });
  assert.deepEqual(logs(fake).filter((m) => /fail/.test(m)), []);
  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});

test("newspaper posts are drawn as text, with their picture from the service; failing posts show the offline notice", async () => {
  const fake = new FakeService({ realOutside: true });
  const item = { index: 0, type: "newspaper", mediaObjectId: "mo-news", config: { widgetId: "w1", postTimeSec: 2 }, audit: { enabled: true } };
  const s = serveDisplay(fake, { plan: { version: 4, playlistId: "pl-news", items: [item] } });
  serveMedia(fake);
  const posts = serveNewspaper(fake);
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");

  await until(() => page.isVisible("#newspaper-marquee-text-a"), { message: "first post" });
  assert.equal(
    await page.textContent("#newspaper-marquee-text-a"),
    '<img src=x onerror="window.__xss=1"> Привет, <b>мир</b>',
    "the post's text exactly as it came"
  );
  assert.equal(await page.textContent("#newspaper-marquee-text-b"), await page.textContent("#newspaper-marquee-text-a"));
  assert.equal(await page.$$eval("#newspaper-stage img, #newspaper-stage b, #newspaper-stage i", (els) => els.length), 2, "no element made from post text");
  assert.equal(await page.textContent("#newspaper-channel"), "<i>Канал</i>");
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await until(() => page.$eval("#newspaper-post-image", (i) => i.complete && i.naturalWidth > 0));
  assert.equal(await page.getAttribute("#newspaper-post-image", "src"), SERVICE + "/media/newspaper/w1/green.png");
  assert.equal(await page.textContent('[data-value="likes"]'), "5");
  assert.equal(await page.textContent('[data-value="comments"]'), "2");
  await until(() => page.isVisible("#newspaper-qr-host svg"), { message: "QR of the post's link" });
  assert.equal(await page.isVisible("#newspaper-offline"), false);
  assert.deepEqual(fake.requests("GET", "/newspaper/posts/w1").length, 1);

  // the second post after postTimeSec; the third has nothing to show and is left out
  await stepUntil(page, async () => (await page.textContent("#newspaper-marquee-text-a")) === "Второй пост", { max: 2500 });
  assert.equal(await page.isHidden("#newspaper-post-image"), true);
  // the page posts its events as it goes: the last may still be on its way
  await until(() => fake.bodies("POST", "/playback/newspaper-event").length >= 5, { message: "five events" });
  await until(() => fake.bodies("POST", "/audit/event").length >= 3, { message: "three audit events" });
  const events = fake.bodies("POST", "/playback/newspaper-event");
  assert.deepEqual(
    events.map((e) => e.event),
    ["mo_start", "posts_loaded", "post_show", "post_advance", "post_show"]
  );
  assert.deepEqual(
    fake.bodies("POST", "/audit/event").map((b) => [b.kind, b.extensions]),
    [
      ["newspaper_post", {}],
      ["newspaper_post", { post_id: "p1", widget_id: "w1" }],
      ["newspaper_post", { post_id: "p2", widget_id: "w1" }],
    ]
  );

  // one round of two posts is the item's time; the loop starts it again and now the posts fail
  posts.posts = { status: 502, json: { error: "player api error" } };
  await stepUntil(page, () => page.isVisible("#newspaper-offline"), { max: 5000, message: "offline notice" });
  assert.equal((await page.textContent("#newspaper-offline")).trim(), "Нет связи с сервером");
  // the posts read before stay on screen under the notice
  assert.equal(await page.textContent("#newspaper-marquee-text-a"), '<img src=x onerror="window.__xss=1"> Привет, <b>мир</b>');
  assert.equal(await page.$eval("#newspaper-offline", (e) => e.classList.contains("newspaper-offline--badge")), true);

  // a fresh page has nothing read before: the notice stands alone
  const page2 = await newPage(browser, fake);
  await page2.goto(SERVICE + "/display/index.html");
  await until(() => page2.isVisible("#newspaper-offline"), { message: "offline notice alone" });
  assert.equal(await page2.isVisible("#newspaper-marquee"), false);
  assert.equal(await page2.$eval("#newspaper-offline", (e) => e.classList.contains("newspaper-offline--badge")), false);
  assert.ok(fake.bodies("POST", "/playback/newspaper-event").some((e) => e.event === "fetch_error" && e.detail === "posts HTTP 502"));
  void s;
  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
  await page2.context().close();
});

test("an attraction runs sandboxed: no native command, no parent page, no service; after its slot the loop moves on", async () => {
  const fake = new FakeService({ realOutside: true });
  const plan = {
    version: 4,
    playlistId: "pl-game",
    items: [
      { index: 0, type: "attraction", mediaObjectId: "mo-game", localPath: "/cache/attractions/probe-game", config: { attractionId: "probe-game" }, audit: {} },
      mediaItem(1, "image", "red.png", { durationSec: 30 }),
    ],
  };
  serveDisplay(fake, { plan });
  serveMedia(fake);
  serveAttraction(fake, "probe-game");
  // the slot ends only when the test moves the page's clock
  const page = await newPage(browser, fake);
  // the display program's bridge, present in the top page only (as the native shell injects it)
  await page.addInitScript(() => {
    if (window !== window.top) return;
    window.__invoked = [];
    const invoke = (cmd, args) => {
      window.__invoked.push(cmd);
      return Promise.resolve(null);
    };
    window.OrvekNative = { core: { invoke }, window: { getCurrent: () => ({ startDragging: () => Promise.resolve() }) } };
    window.OrvekNativeInternal = { invoke };
  });
  await page.goto(SERVICE + "/display/index.html");

  await until(() => page.$("iframe.attraction-stage__frame"), { message: "attraction frame" });
  assert.equal(await page.getAttribute("iframe.attraction-stage__frame", "sandbox"), "allow-scripts");
  const probe = await until(() => fake.bodies("POST", "/attraction/log").find((b) => b.event === "probe"), { message: "probe report" });
  assert.equal(probe.attractionId, "probe-game");
  const probed = JSON.parse(probe.message);
  assert.match(probed.nativeChannel, /^(blocked|refused)$/);
  delete probed.nativeChannel;
  assert.deepEqual(probed, {
    parentDocument: "blocked",
    parentGlobals: "blocked",
    topNative: "blocked",
    ownNative: "blocked",
    storage: "blocked",
    cookie: "blocked",
    serviceFetch: "blocked",
  });
  assert.deepEqual(fake.requests("POST", "/runtime/stop"), []);
  await until(() => fake.requests("POST", "/attraction/attempt").length === 1, { message: "attempt report" });
  assert.deepEqual(fake.bodies("POST", "/attraction/attempt"), [
    { outcome: "win", score: 3, bg: SERVICE + "/attraction/probe-game/assets/assets/bg.png" },
  ]);
  // the game drew into its own frame: the package's background and its brand title as text
  const frame = page.frames().find((f) => f.url().endsWith("/mo/attraction/host.html"));
  assert.ok(frame, "host frame");
  assert.equal(await frame.textContent("#attraction-brand"), "<b>Игра</b>");
  await until(() => frame.$eval("#attraction-background img", (i) => i.complete && i.naturalWidth > 0), { message: "background" });
  assert.ok(fake.requests("GET", "/attraction/probe-game/script/main.js").length === 1);

  // the manifest's slot is 2 s; then the game hears the end, the frame goes and the image follows
  await page.clock.runFor(1900);
  await new Promise((r) => setTimeout(r, 200));
  assert.ok(await page.$(".attraction-stage"), "still in its slot");
  await stepUntil(page, () => shown(fake).includes("mo-1-red.png"), { max: 2000, message: "next item after the slot" });
  assert.ok(fake.bodies("POST", "/attraction/log").some((b) => b.event === "stop"), "the game was told");
  assert.equal(await page.$(".attraction-stage"), null, "frame removed");
  assert.deepEqual(await page.evaluate(() => window.__invoked), []);
  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});
