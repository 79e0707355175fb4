// The real media renderer in Chromium: images, videos and an HLS stream through the stream proxy,
// played by the display page's loop from the fixture media.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE, until, stepUntil } from "../lib/browser.mjs";
import { serveDisplay, UNLINKED } from "../lib/fixtures.mjs";
import { serveMedia, serveStreamProxy, mediaItem, STREAM_HOST } from "../lib/media.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

// Records, at every animation frame of the display page, what the stage shows on top: an image
// or a video with a picture, or nothing. A hand-over that shows black for one frame shows up here.
function recordStage() {
  if (window !== window.top) return;
  const seen = (window.__stage = []);
  // What an element shows: an image keeps its picture while its next one loads, a video its
  // frame while it seeks; neither shows anything before its first picture.
  const pictures = new WeakMap();
  function picture(e) {
    if (e.tagName === "IMG") {
      if (e.complete && e.naturalWidth) pictures.set(e, "img:" + e.currentSrc.split("/").pop());
      else if (!e.getAttribute("src")) pictures.delete(e);
    } else if (e.readyState >= 2) {
      pictures.set(e, e.src.startsWith("blob:") ? "video:stream" : "video:" + e.src.split("/").pop());
    } else if (!e.getAttribute("src")) pictures.delete(e);
    return pictures.get(e) || "black";
  }
  function sig() {
    const st = document.getElementById("playback-stage");
    if (!st || st.classList.contains("hidden")) return "hidden";
    const all = [...st.querySelectorAll("video,img")];
    const labels = all.map(picture);
    const shown = all.filter((e) => !e.classList.contains("hidden") && !e.classList.contains("playback-media--buffering"));
    const top = shown[shown.length - 1];
    return top ? labels[all.indexOf(top)] : "black";
  }
  function tick() {
    const s = sig();
    if (!seen.length || seen[seen.length - 1] !== s) seen.push(s);
    requestAnimationFrame(tick);
  }
  requestAnimationFrame(tick);
}

const shows = (fake) => fake.bodies("POST", "/playback/event").map((b) => b.index);
const logs = (fake, tag) => fake.bodies("POST", "/display/log").filter((b) => !tag || b.tag === tag).map((b) => b.message);

test("images, videos and an HLS stream play in turn with no black between them", async () => {
  const fake = new FakeService({ realOutside: true });
  const plan = {
    version: 4,
    playlistId: "pl-media",
    items: [
      mediaItem(0, "image", "red.png", { durationSec: 1 }),
      mediaItem(1, "image", "green.png", { durationSec: 1 }),
      mediaItem(2, "video", "orange.webm"),
      mediaItem(3, "video", "cyan.webm"),
      { index: 4, type: "stream", mediaObjectId: "mo-4-live", streamUrl: STREAM_HOST + "hls/index.m3u8", durationSec: 8, config: {}, audit: {} },
      mediaItem(5, "image", "blue.png", { durationSec: 600 }),
    ],
  };
  serveDisplay(fake, { plan });
  serveMedia(fake);
  serveStreamProxy(fake);
  const page = await newPage(browser, fake, { clock: false });
  await page.addInitScript(recordStage);
  await page.goto(SERVICE + "/display/index.html");

  // the last item stays long, so the page is quiet when it is looked at
  await until(() => shows(fake).length >= 6, { timeout: 40000, message: "one round" });
  assert.deepEqual(shows(fake), [0, 1, 2, 3, 4, 5]);
  await until(() => page.evaluate(() => window.__stage[window.__stage.length - 1] === "img:blue.png"), { timeout: 15000 });

  const stage = await page.evaluate(() => window.__stage);
  const played = stage.slice(stage.indexOf("img:red.png"));
  assert.deepEqual(
    played,
    ["img:red.png", "img:green.png", "video:orange.webm", "video:cyan.webm", "video:stream", "img:blue.png"],
    "every hand-over goes straight from one picture to the next: " + stage.join(" ")
  );

  // the stream went through the proxy: its playlist and both segments
  const fetched = fake.requests("GET", "/stream/fetch").map((r) => r.query.get("url"));
  for (const part of ["hls/index.m3u8", "hls/seg0.ts", "hls/seg1.ts"]) assert.ok(fetched.includes(STREAM_HOST + part), part);

  // after the video-to-video hand-overs one video element is left, with the page's id, stopped
  // behind the image
  const videos = await page.evaluate(() =>
    [...document.querySelectorAll("#playback-stage video")].map((v) => ({ id: v.id, cls: v.className, muted: v.muted, src: v.getAttribute("src") }))
  );
  assert.deepEqual(videos, [{ id: "playback-video", cls: "playback-media hidden playback-media--buffering", muted: true, src: null }]);
  assert.equal(await page.$eval("#playback-stage", (s) => s.classList.contains("playback-stage--twin")), false);

  assert.deepEqual(logs(fake).filter((m) => /fail/.test(m)), []);
  assert.deepEqual(page.consoleErrors, []);
  assert.deepEqual(fake.foreign, []);
  await page.context().close();
});

test("a broken item holds the screen briefly and moves on; it never spins", async () => {
  const fake = new FakeService({ realOutside: true });
  const plan = {
    version: 4,
    playlistId: "pl-broken",
    items: [
      mediaItem(0, "image", "red.png", { durationSec: 5 }),
      mediaItem(1, "image", "missing.png", { durationSec: 5 }),
      mediaItem(2, "video", "missing.webm"),
      { index: 3, type: "stream", mediaObjectId: "mo-3", streamUrl: "https://elsewhere.test/live.m3u8", durationSec: 30, config: {}, audit: {} },
    ],
  };
  serveDisplay(fake, { plan });
  serveMedia(fake);
  serveStreamProxy(fake);
  const page = await newPage(browser, fake);
  await page.goto(SERVICE + "/display/index.html");
  await until(() => shows(fake).length === 1);

  for (const [index, tag, text] of [
    [1, "image", "image fail missing.png: load failed"],
    [2, "video", "video fail missing.webm: media error"],
    [3, "stream", "stream fail https://elsewhere.test/live.m3u8: hls networkError manifestLoadError"],
  ]) {
    await stepUntil(page, () => shows(fake).length === index + 1, { max: 10000, message: "item " + index });
    // a stream player retries on its own clock before it gives up
    await stepUntil(page, () => logs(fake, tag).some((m) => m.startsWith(text)), { max: 30000, message: text });
    // held, not skipped: nothing else starts until the hold is over
    await page.clock.runFor(1500);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(shows(fake).length, index + 1, "still holding item " + index);
  }
  await stepUntil(page, () => shows(fake).length === 5, { max: 2000, message: "round again" });
  assert.deepEqual(shows(fake), [0, 1, 2, 3, 0]);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

// Drives one renderer directly on the display page's stage; the page's loop is taken away so its
// gate never clears the stage meanwhile.
async function bareStage(clock) {
  const fake = new FakeService({ realOutside: true });
  serveDisplay(fake, { cfg: UNLINKED, plan: { version: 4, items: [] } });
  serveMedia(fake);
  const page = await newPage(browser, fake, { clock });
  await page.goto(SERVICE + "/display/index.html");
  await page.evaluate(() => {
    window.OrvekPlayback = null;
    window.__adv = [];
    window.__r = window.OrvekDisplayMedia.createRenderer({
      serviceUrl: "http://127.0.0.1:4700",
      onAdvance: () => window.__adv.push(Date.now()),
    });
    window.__els = () => ({ videoEl: document.getElementById("playback-video"), imageEl: document.getElementById("playback-image") });
    document.getElementById("playback-stage").classList.remove("hidden");
  });
  return { fake, page, advances: () => page.evaluate(() => window.__adv.length) };
}

test("the renderer's contract: one advance per item, none after clearing or stopping, stop safe at any time", async () => {
  const { page, advances } = await bareStage("paused");
  const item = (file, extra) => ({ index: 0, type: "image", mediaObjectId: "mo-" + file, localPath: "C:\\cache\\media\\" + file, ...extra });

  // stop while idle, twice
  await page.evaluate(() => {
    window.__r.stop(window.__els());
    window.__r.stop(window.__els());
  });

  // an image stays for its duration (10 s without one) and advances exactly once
  await page.evaluate((it) => window.__r.playImage(it, window.__els()), item("red.png"));
  await until(() => page.$eval("#playback-image", (i) => !i.classList.contains("hidden") && i.naturalWidth > 0));
  await page.clock.runFor(9900);
  assert.equal(await advances(), 0);
  await page.clock.runFor(200);
  await until(async () => (await advances()) === 1);
  await page.clock.runFor(60000);
  assert.equal(await advances(), 1, "exactly once");

  // a second play replaces the first: only the second advances
  await page.evaluate((its) => {
    window.__r.playImage(its[0], window.__els());
    window.__r.playImage(its[1], window.__els());
  }, [item("green.png", { durationSec: 2 }), item("blue.png", { durationSec: 4 })]);
  await until(() => page.$eval("#playback-image", (i) => i.currentSrc.endsWith("blue.png") && !i.classList.contains("hidden")));
  await page.clock.runFor(3000);
  assert.equal(await advances(), 1);
  await page.clock.runFor(1100);
  await until(async () => (await advances()) === 2);

  // cleared handlers: the picture stays, the item never advances
  await page.evaluate((it) => window.__r.playImage(it, window.__els()), item("red.png", { durationSec: 1 }));
  await until(() => page.$eval("#playback-image", (i) => i.currentSrc.endsWith("red.png")));
  await page.evaluate(() => window.__r.clearMediaHandlers(window.__els()));
  await page.clock.runFor(5000);
  assert.equal(await advances(), 2);
  assert.equal(await page.$eval("#playback-image", (i) => !i.classList.contains("hidden")), true);

  // stop while an item plays: nothing advances later and the stage is clean
  await page.evaluate((it) => window.__r.playImage(it, window.__els()), item("green.png", { durationSec: 1 }));
  await page.evaluate(() => window.__r.stop(window.__els()));
  await page.evaluate(() => window.__r.stop(window.__els()));
  await page.clock.runFor(5000);
  assert.equal(await advances(), 2);
  assert.equal(await page.$eval("#playback-image", (i) => i.classList.contains("hidden") && !i.hasAttribute("src")), true);
  assert.equal(await page.$eval("#playback-video", (v) => v.classList.contains("playback-media--buffering")), true);

  // an item without a file cannot start: the call throws and nothing advances later
  const thrown = await page.evaluate(() => {
    try {
      window.__r.playVideo({ type: "video", localPath: "" }, window.__els());
      return null;
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(thrown, "local path missing");
  await page.clock.runFor(60000);
  assert.equal(await advances(), 2);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("a video stays hidden until its first frame and plays again until its item's time is reached", async () => {
  // the page's clock stands still while the video plays: its passes cannot reach the item's time
  // until the test moves the clock
  const { page, advances } = await bareStage("paused");
  await page.evaluate(() => {
    const v = document.getElementById("playback-video");
    window.__loaded = null;
    window.__ends = 0;
    v.addEventListener("loadeddata", () => {
      if (window.__loaded === null) window.__loaded = v.classList.contains("playback-media--buffering");
    });
    v.addEventListener("ended", () => window.__ends++);
  });
  await page.evaluate(() =>
    window.__r.playVideo({ type: "video", mediaObjectId: "mo-v", localPath: "/cache/orange.webm", durationSec: 2.5 }, window.__els())
  );
  await until(() => page.$eval("#playback-video", (v) => !v.classList.contains("playback-media--buffering") && v.readyState >= 2));
  assert.equal(await page.evaluate(() => window.__loaded), true, "buffering until the first frame was there");
  await until(() => page.evaluate(() => window.__ends >= 2), { timeout: 20000, message: "two passes" });
  assert.equal(await advances(), 0, "a pass shorter than the item's time starts again");
  const ends = await page.evaluate(() => window.__ends);
  await page.clock.runFor(2500);
  await until(async () => (await advances()) === 1, { timeout: 20000, message: "the end of the pass after the item's time" });
  assert.ok((await page.evaluate(() => window.__ends)) > ends, "ends at the end of a pass, not in the middle");
  await page.context().close();
});
