// The real display program under Xvfb against the real service in local mode: an image and a WebM
// video play in a loop, each show reaches the service, and a screenshot shows the image. Runs in a
// private network namespace with its own 127.0.0.1:4700, which needs root; it holds the port's
// lock all the same, so a second run on the machine waits for it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN, requireBuilt, machineSkip } from "../lib/service.mjs";
import { takePortLock } from "../lib/port-lock.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const UNSHARE = ["--net"];
const skip = machineSkip(UNSHARE);

// Taken before the test's own time starts: another run may hold the port for minutes.
let release = null;
before(async () => {
  if (!skip) release = await takePortLock({ onWait: (m) => process.stderr.write(m + "\n") });
}, { timeout: 30 * 60 * 1000 });
after(async () => release && (await release()));

test("the display program plays an image and a video from the service and shows the image", { skip, timeout: 240000 }, () => {
  requireBuilt(SERVICE_BIN, DISPLAY_BIN);
  const run = spawnSync(
    "unshare",
    [...UNSHARE, "--", "sh", "-c", 'ip link set lo up && exec "$0" "$1"', process.execPath, path.join(here, "xvfb-scenario.mjs")],
    { encoding: "utf8", timeout: 220000, env: process.env }
  );
  const line = (run.stdout || "").trim().split("\n").pop();
  let result;
  try {
    result = JSON.parse(line);
  } catch {
    assert.fail("no result from the scenario: " + (run.stderr || "") + (run.stdout || ""));
  }
  assert.equal(result.error, null, result.error);
  assert.deepEqual(result.shows.slice(0, 3), ["image 1", "video 2", "image 1"]);
  assert.ok(result.screen, "red in the middle of the screen");
});
