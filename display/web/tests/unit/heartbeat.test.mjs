// The heartbeat every page in the display window posts, so the service's watchdog keeps a display
// that stands on the settings or another menu page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, FakeClock, flush } from "../lib/dom.mjs";

test("loading the heartbeat posts {processId: 0} at once and every 30 s, and tells its listeners how each went", async () => {
  const fake = new FakeFetch();
  const clock = new FakeClock();
  const window = makeWindow({ fetch: fake, clock, scripts: ["heartbeat.js"] });
  const seen = [];
  window.OrvekHeartbeat.onResult((r) => seen.push({ ...r }));
  window.OrvekHeartbeat.onResult(() => {
    throw new Error("a faulty listener");
  });
  await flush();
  assert.equal(fake.requests("POST", "/display/heartbeat").length, 1, "one at once");

  await clock.advance(29999);
  assert.equal(fake.requests("POST", "/display/heartbeat").length, 1, "none before 30 s");
  await clock.advance(1);
  fake.on("POST", "/display/heartbeat", () => ({ status: 503 }));
  await clock.advance(30000);
  fake.down = true;
  await clock.advance(30000);
  // 100 minutes more: the timer keeps going whatever the answers were
  fake.down = false;
  fake.handlers.delete("POST /display/heartbeat");
  await clock.advance(100 * 60000);

  const sent = fake.requests("POST", "/display/heartbeat");
  assert.equal(sent.length, 4 + 200);
  for (const r of sent) {
    assert.equal(r.url, "http://127.0.0.1:4700/display/heartbeat");
    assert.deepEqual(r.body, { processId: 0 });
    assert.equal(r.init.headers["Content-Type"], "application/json");
    assert.equal(r.init.credentials, "omit");
  }
  assert.deepEqual(seen.slice(0, 4), [
    { ok: true, status: 204 },
    { ok: true, status: 204 },
    { ok: false, status: 503 },
    { ok: false, error: "Failed to fetch" },
  ]);
  assert.equal(seen.length, sent.length);
});
