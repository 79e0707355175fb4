import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, FakeClock, indexMarkup } from "../lib/dom.mjs";

function post(id, text, extra = {}) {
  return { post: { id, text, media_list: [], ...extra } };
}

// The newspaper module in a jsdom page with the display page's markup, a fake service and clock.
function setup(answer) {
  const fake = new FakeFetch();
  const clock = new FakeClock();
  const state = { answer };
  fake.fetch = ((inner) => (url, init) => {
    const u = new URL(String(url));
    if (u.pathname.startsWith("/newspaper/posts/")) {
      fake.log.push({ method: "GET", path: u.pathname, url: u.href, body: null });
      const a = state.answer(u);
      if (a === "fail") return Promise.reject(new TypeError("Failed to fetch"));
      return Promise.resolve(
        new Response(JSON.stringify(a.json), { status: a.status || 200, headers: { "Content-Type": "application/json", ...(a.headers || {}) } })
      );
    }
    return inner(url, init);
  })(fake.fetch);
  const window = makeWindow({
    html: indexMarkup(),
    fetch: fake,
    clock,
    scripts: ["display-log.js", "mo-registry.js", "audit.js", "qr.js", "mo/newspaper/newspaper-social.js", "mo/newspaper/newspaper.js"],
    // jsdom draws nothing; without this it reports every canvas use as not implemented
    before: (w) => (w.HTMLCanvasElement.prototype.getContext = () => null),
  });
  const spec = window.OrvekDisplayMo.get("newspaper");
  const done = [];
  const $ = (id) => window.document.getElementById(id);
  return {
    window,
    fake,
    clock,
    state,
    spec,
    done,
    $,
    start: (item) => spec.start(item, { serviceUrl: "http://127.0.0.1:4700", onDone: () => done.push(clock.now) }),
    ticker: () => ($("newspaper-marquee-outer").classList.contains("hidden") ? null : $("newspaper-marquee-text-a").textContent),
    offline: () => {
      const el = $("newspaper-offline");
      if (el.classList.contains("hidden")) return null;
      return el.classList.contains("newspaper-offline--badge") ? "badge" : "alone";
    },
    events: () => fake.bodies("POST", "/playback/newspaper-event"),
    settle: () => clock.advance(0),
  };
}

const news = (config = {}, extra = {}) => ({ index: 0, type: "newspaper", mediaObjectId: "mo-n", config: { widgetId: "w 1", ...config }, ...extra });

test("posts: text as text, pictures from the service or the web only, empty posts left out", async () => {
  const data = [
    post("a", "  first\n\n post  ", {
      media_list: [
        { id: "v", mime_type: "video/mp4", local_url: "/media/newspaper/w/v.mp4" },
        { id: "i", mime_type: "image/jpeg", local_url: "/media/newspaper/w/i.jpg", minio_url: "https://cdn/x.jpg" },
      ],
      channel: { name: "Chan", avatar_url: "javascript:alert(1)" },
    }),
    { post: { id: "b", mediaList: [{ id: "j", remoteUrl: "https://cdn.example/j.png" }] } },
    post("c", "", { media_list: [{ id: "k", local_url: "file:///etc/passwd" }] }),
    { post: "not an object" },
    post("d", "<script>alert(1)</script>"),
  ];
  const t = setup(() => ({ json: { data } }));
  t.start(news({ postTimeSec: 3 }));
  await t.settle();
  assert.equal(t.fake.log.find((r) => r.path.startsWith("/newspaper/"))?.url, "http://127.0.0.1:4700/newspaper/posts/w%201");
  assert.equal(t.ticker(), "first post");
  assert.equal(t.$("newspaper-post-image").getAttribute("src"), "http://127.0.0.1:4700/media/newspaper/w/i.jpg");
  assert.equal(t.$("newspaper-channel").textContent, "Chan");
  assert.equal(t.$("newspaper-logo").classList.contains("hidden"), true, "no logo from a script address");
  await t.clock.advance(3000);
  assert.equal(t.ticker(), null, "a post with only a picture has no ticker");
  assert.equal(t.$("newspaper-post-image").getAttribute("src"), "https://cdn.example/j.png");
  await t.clock.advance(3000);
  assert.equal(t.ticker(), "<script>alert(1)</script>", "post c had nothing showable and is left out");
  assert.equal(t.$("newspaper-stage").querySelectorAll("script").length, 0);
  assert.equal(t.$("newspaper-post-image").classList.contains("hidden"), true);
});

test("pictures: one the service could not keep shows from its cloud address, and without one when that fails", async () => {
  // As the service serves a post whose picture download failed: no local address, the cloud's.
  const data = [
    post("a", "dead picture", { media_list: [{ id: "d", minio_url: "posts/d.png", remote_url: "http://127.0.0.1:1/dead.png" }] }),
    post("b", "cached picture", { media_list: [{ id: "i", local_url: "/media/newspaper/w/i.png" }] }),
  ];
  const t = setup(() => ({ json: { data } }));
  t.start(news({ postTimeSec: 3 }));
  await t.settle();
  const img = t.$("newspaper-post-image");
  assert.equal(t.ticker(), "dead picture");
  assert.equal(img.getAttribute("src"), "http://127.0.0.1:1/dead.png");
  assert.equal(img.classList.contains("hidden"), false);
  img.dispatchEvent(new t.window.Event("error"));
  assert.equal(img.classList.contains("hidden"), true, "a picture that fails to load is not shown broken");
  assert.equal(t.ticker(), "dead picture", "the post itself stays");
  await t.clock.advance(3000);
  assert.equal(img.getAttribute("src"), "http://127.0.0.1:4700/media/newspaper/w/i.png");
  assert.equal(img.classList.contains("hidden"), false);
});

test("timing: each post for postTimeSec, the item for durationSec, and the next visit goes on from there", async () => {
  const data = [post("a", "A"), post("b", "B"), post("c", "C")];
  const t = setup(() => ({ json: { data } }));
  t.start(news({ postTimeSec: 2, limit: 3 }, { durationSec: 5 }));
  await t.settle();
  assert.equal(t.fake.log.find((r) => r.path.startsWith("/newspaper/")).url, "http://127.0.0.1:4700/newspaper/posts/w%201?size=3");
  const seen = [t.ticker()];
  for (const step of [2000, 2000]) {
    await t.clock.advance(step);
    seen.push(t.ticker());
  }
  assert.deepEqual(seen, ["A", "B", "C"]);
  await t.clock.advance(999);
  assert.deepEqual(t.done, []);
  await t.clock.advance(1);
  assert.equal(t.done.length, 1);
  assert.equal(t.$("newspaper-stage").classList.contains("hidden"), true);
  assert.equal(t.ticker(), null, "the stage is emptied");
  const finish = t.events().find((e) => e.event === "mo_finish");
  assert.deepEqual(
    { postIndex: finish.postIndex, postsTotal: finish.postsTotal, nextStartIndex: finish.nextStartIndex, reason: finish.reason },
    { postIndex: 2, postsTotal: 3, nextStartIndex: 0, reason: "duration" }
  );
  await t.clock.advance(60000);
  assert.equal(t.done.length, 1, "done once");

  // without durationSec: one round of the posts, from where the last visit stopped
  t.start(news({ postTimeSec: 2 }));
  await t.settle();
  assert.equal(t.ticker(), "A");
  assert.equal(t.events().filter((e) => e.event === "mo_start").pop().resumeIndex, 0);
  await t.clock.advance(2000);
  t.spec.stop(); // stopped by the loop mid-visit: no onDone, B counts as not finished
  assert.equal(t.done.length, 1);
  t.start(news({ postTimeSec: 2 }, { durationSec: 3 }));
  await t.settle();
  assert.equal(t.ticker(), "A", "a stopped visit does not move the position");
  await t.clock.advance(2000);
  await t.clock.advance(1000);
  assert.equal(t.done.length, 2);
  t.start(news({ postTimeSec: 2 }));
  await t.settle();
  assert.equal(t.ticker(), "C", "after A and B the next visit starts at C");
  // the rotation comes round: the list is read again
  const reads = t.fake.log.filter((r) => r.path.startsWith("/newspaper/")).length;
  await t.clock.advance(2000);
  assert.equal(t.ticker(), "A");
  assert.equal(t.fake.log.filter((r) => r.path.startsWith("/newspaper/")).length, reads + 1);
});

test("posts that cannot be read: the offline notice, over the posts read before when there are any", async () => {
  const data = [post("a", "A"), post("b", "B")];
  const t = setup(() => "fail");
  t.start(news({}, { durationSec: 30 }));
  await t.settle();
  assert.equal(t.offline(), "alone");
  assert.equal(t.ticker(), null);
  assert.equal(t.$("newspaper-stage").classList.contains("hidden"), false);
  await t.clock.advance(9999);
  assert.equal(t.done.length, 0);
  await t.clock.advance(1);
  assert.equal(t.done.length, 1, "an offline visit lasts 10 s at most");
  assert.equal(t.events().find((e) => e.event === "fetch_error").detail, "Failed to fetch");

  t.state.answer = () => ({ json: { data } });
  t.start(news());
  await t.settle();
  assert.equal(t.offline(), null);
  t.spec.stop();

  t.state.answer = () => ({ status: 502, json: { error: "x" } });
  t.start(news());
  await t.settle();
  assert.equal(t.offline(), "badge");
  assert.equal(t.ticker(), "A");

  // posts the service served from its cache are no reason for the notice
  t.state.answer = () => ({ json: { data }, headers: { "X-Orvek-Posts-Source": "cache" } });
  t.start(news());
  await t.settle();
  assert.equal(t.offline(), null);

  // an answer without posts ends the item after a short hold
  t.state.answer = () => ({ json: { data: [] } });
  const before = t.done.length;
  t.start(news());
  await t.settle();
  await t.clock.advance(2000);
  assert.equal(t.done.length, before + 1);
});

test("a newspaper without a widget cannot start; stop is safe when idle", async () => {
  const t = setup(() => ({ json: { data: [] } }));
  t.spec.stop();
  t.spec.stop();
  assert.throws(() => t.start({ type: "newspaper", config: { widgetId: "  " } }), /widgetId missing/);
  assert.equal(t.$("newspaper-stage").classList.contains("hidden"), true);
  t.start(news({ widgetId: "", widget_id: "w2" }));
  await t.settle();
  assert.ok(t.fake.log.some((r) => r.path === "/newspaper/posts/w2"));
});
