// The helpers every page shares: the service's address, quiet reports and the QR renderer's loader.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, FakeClock, flush } from "../lib/dom.mjs";

test("the service address is one constant, and a given base loses its trailing slashes", () => {
  const window = makeWindow({ scripts: ["setup.js"] });
  const S = window.OrvekService;
  assert.equal(S.BASE, "http://127.0.0.1:4700");
  assert.equal(window.OrvekDisplay.SERVICE, S.BASE);
  const bases = [
    [undefined, S.BASE],
    [null, S.BASE],
    ["", S.BASE],
    ["  ", S.BASE],
    [{}, S.BASE],
    ["///", S.BASE],
    [" http://127.0.0.1:4711// ", "http://127.0.0.1:4711"],
    ["http://127.0.0.1:4700", "http://127.0.0.1:4700"],
  ];
  for (const [given, want] of bases) assert.equal(S.base(given), want, JSON.stringify(given));
});

test("a quiet post sends JSON and neither a refused nor a throwing fetch reaches the caller", async () => {
  const fake = new FakeFetch();
  const window = makeWindow({ fetch: fake });
  const S = window.OrvekService;
  S.postQuietly(S.BASE + "/display/log", { a: 1 });
  await flush();
  const [sent] = fake.requests("POST", "/display/log");
  assert.deepEqual(sent.body, { a: 1 });
  assert.equal(sent.init.credentials, "omit");
  assert.equal(sent.init.method, "POST");
  assert.equal(sent.init.headers["Content-Type"], "application/json");

  let unhandled = 0;
  const count = () => unhandled++;
  process.on("unhandledRejection", count);
  try {
    fake.down = true;
    S.postQuietly(S.BASE + "/display/log", { b: 2 });
    window.fetch = () => {
      throw new TypeError("fetch is not a function");
    };
    S.postQuietly(S.BASE + "/display/log", { c: 3 });
    await flush();
    await flush();
  } finally {
    process.off("unhandledRejection", count);
  }
  assert.equal(unhandled, 0);
  assert.equal(fake.requests("POST", "/display/log").length, 2);
});

function qrWindow() {
  const window = makeWindow({ scripts: ["qr.js"] });
  const renderer = () => window.document.head.querySelectorAll('script[src="vendor/qr-code-styling.js"]');
  return { window, Q: window.OrvekQr, renderer };
}

async function outcome(promise) {
  try {
    await promise;
    return "ok";
  } catch (e) {
    return e.message;
  }
}

test("the QR renderer is asked for once; a failed load is remembered, not tried again", async () => {
  const failed = qrWindow();
  const first = failed.Q.load();
  const second = failed.Q.load();
  assert.equal(failed.renderer().length, 1);
  failed.renderer()[0].dispatchEvent(new failed.window.Event("error"));
  assert.equal(await outcome(first), "failed to load vendor/qr-code-styling.js");
  assert.equal(await outcome(second), "failed to load vendor/qr-code-styling.js");
  assert.equal(await outcome(failed.Q.load()), "failed to load vendor/qr-code-styling.js");
  assert.equal(failed.renderer().length, 1);

  const empty = qrWindow();
  const load = empty.Q.load();
  empty.renderer()[0].dispatchEvent(new empty.window.Event("load"));
  assert.equal(await outcome(load), "QRCodeStyling missing in vendor/qr-code-styling.js");
});

test("a QR painter draws its size and replaces the host's content with each new text", async () => {
  const { window, Q, renderer } = qrWindow();
  const made = [];
  const load = Q.load();
  window.QRCodeStyling = class {
    constructor(options) {
      this.options = options;
      made.push(this);
    }
    update(options) {
      this.options = options;
    }
    append(host) {
      const svg = window.document.createElement("svg");
      svg.setAttribute("data", this.options.data);
      host.appendChild(svg);
    }
  };
  renderer()[0].dispatchEvent(new window.Event("load"));
  assert.equal(await outcome(load), "ok");
  assert.equal(await outcome(Q.load()), "ok");

  const host = window.document.createElement("div");
  host.textContent = "old";
  const painter = Q.painter(240);
  painter.paint(host, "https://a.example/1");
  painter.paint(host, "https://a.example/2");
  assert.equal(made.length, 1);
  assert.equal(made[0].options.width, 240);
  assert.equal(made[0].options.height, 240);
  assert.equal(made[0].options.backgroundOptions.color, "transparent");
  assert.equal(host.innerHTML, '<svg data="https://a.example/2"></svg>');
  Q.painter(320).paint(host, "x");
  assert.equal(made.length, 2);
  assert.equal(made[1].options.width, 320);
});

test("a request with a time limit is aborted when the service accepts and never answers", async () => {
  const clock = new FakeClock();
  const window = makeWindow({ clock });
  let signal = null;
  // a fetch that answers only through its abort signal
  window.fetch = (url, init) =>
    new Promise((_, reject) => {
      signal = init.signal;
      init.signal.addEventListener("abort", () => reject(new Error("aborted")));
    });
  const S = window.OrvekService;
  let outcome = null;
  S.fetchWithin(S.BASE + "/state", { method: "GET" }, 10000, (res) => res.json()).then(
    () => (outcome = "answered"),
    (e) => (outcome = e.message)
  );
  await clock.advance(9999);
  assert.equal(outcome, null);
  assert.equal(signal.aborted, false);
  await clock.advance(1);
  assert.equal(outcome, "aborted");

  // an answer in time lifts the limit
  const fake = new FakeFetch();
  fake.json("GET", "/state", { playbackActive: true });
  window.fetch = fake.fetch;
  const got = await S.fetchWithin(S.BASE + "/state", { method: "GET" }, 10000, (res) => res.json());
  assert.deepEqual({ ...got }, { playbackActive: true });
  assert.equal(clock.pending(), 0, "no timer left behind");
});
