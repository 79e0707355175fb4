// Local mode from end to end: the real service starts the real display program on Xvfb, the
// settings page switches the player to local mode with an image and a video, the screen plays
// them in a loop and every show reaches the service; after a restart of the service it goes on
// from the cache. Runs in private network and process namespaces, which need root; it holds the
// lock of 127.0.0.1:4700 all the same, so a second run on the machine waits for it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN, requireBuilt, machineSkip } from "../lib/service.mjs";
import { takePortLock } from "../lib/port-lock.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const UNSHARE = ["--net", "--pid", "--fork", "--mount-proc"];
const skip = machineSkip(UNSHARE);

// Taken before the test's own time starts: another run may hold the port for minutes.
let release = null;
before(async () => {
  if (!skip) release = await takePortLock({ onWait: (m) => process.stderr.write(m + "\n") });
}, { timeout: 30 * 60 * 1000 });
after(async () => release && (await release()));

test("local mode end to end: settings page, supervised display program, shows on screen and in the service, restart from cache, display restart", { skip, timeout: 600000 }, () => {
  requireBuilt(SERVICE_BIN, DISPLAY_BIN);
  const run = spawnSync(
    "unshare",
    [...UNSHARE, "--", "sh", "-c", 'ip link set lo up && exec "$0" "$1"', process.execPath, path.join(here, "local-mode-scenario.mjs")],
    { encoding: "utf8", timeout: 580000, env: process.env, maxBuffer: 64 * 1024 * 1024 }
  );
  const line = (run.stdout || "").trim().split("\n").pop();
  let result;
  try {
    result = JSON.parse(line);
  } catch {
    assert.fail("no result from the scenario: " + (run.stderr || "").slice(-4000) + (run.stdout || "").slice(-4000));
  }
  assert.equal(result.error, null, result.error);
  assert.deepEqual(result.rounds[0], ["image 1", "video 2", "image 1", "video 2"]);
  assert.deepEqual(result.rounds[1], ["image 1", "video 2"], "an image and a video show after the restart");
  assert.deepEqual(result.colours, ["red", "orange", "red", "orange"]);
  assert.deepEqual(result.restart, { status: 202, replaced: true }, "POST /display/restart replaces the display process");
  assert.deepEqual(result.config, { mode: "local", playerId: "", token: "" });
});
