// The helpers every page shares: the service's address and quiet reports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, flush } from "../lib/dom.mjs";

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
