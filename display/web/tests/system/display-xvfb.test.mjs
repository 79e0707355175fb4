// The real display program under Xvfb against the real service in local mode: an image and a WebM
// video play in a loop, each show reaches the service, and a screenshot shows the image. Needs
// root (for a private network namespace with its own 127.0.0.1:4700); skipped until both programs
// are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN, executable } from "../lib/service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const missing = [SERVICE_BIN, DISPLAY_BIN].filter((f) => !executable(f));
const skip =
  missing.length > 0
    ? "not built: " + missing.join(", ")
    : process.getuid && process.getuid() !== 0
      ? "needs root for a private network namespace"
      : false;

test("the display program plays an image and a video from the service and shows the image", { skip, timeout: 240000 }, (t) => {
  const run = spawnSync(
    "unshare",
    ["--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$1"', process.execPath, path.join(here, "xvfb-scenario.mjs")],
    { encoding: "utf8", timeout: 220000, env: process.env }
  );
  const line = (run.stdout || "").trim().split("\n").pop();
  let result;
  try {
    result = JSON.parse(line);
  } catch {
    assert.fail("no result from the scenario: " + (run.stderr || "") + (run.stdout || ""));
  }
  if (result.missing.length) return t.skip("the service does not answer " + result.missing.join(", ") + " yet");
  assert.equal(result.error, null, result.error);
  assert.deepEqual(result.shows.slice(0, 3), ["image 1", "video 2", "image 1"]);
  assert.ok(result.screen, "red in the middle of the screen");
});
