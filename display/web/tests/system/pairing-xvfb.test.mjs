// The real display program (WebKitGTK) under Xvfb shows the pairing QR of an unlinked player and
// drops it once the pairing completed at the fake cloud's devices hub links the player. Needs root
// (for a private network namespace with its own 127.0.0.1:4700); skipped until the programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN, executable } from "../lib/service.mjs";
import { FAKECLOUD_BIN } from "../lib/fakecloud.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const missing = [SERVICE_BIN, DISPLAY_BIN, FAKECLOUD_BIN].filter((f) => !executable(f));
const skip =
  missing.length > 0
    ? "not built: " + missing.join(", ")
    : process.getuid && process.getuid() !== 0
      ? "needs root for a private network namespace"
      : false;

test("the display program shows the pairing QR and drops it once the player is linked", { skip, timeout: 300000 }, () => {
  const run = spawnSync(
    "unshare",
    ["--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$1"', process.execPath, path.join(here, "pairing-xvfb-scenario.mjs")],
    { encoding: "utf8", timeout: 280000, env: process.env }
  );
  const line = (run.stdout || "").trim().split("\n").pop();
  let result;
  try {
    result = JSON.parse(line);
  } catch {
    assert.fail("no result from the scenario: " + (run.stderr || "") + (run.stdout || ""));
  }
  assert.equal(result.error, null, result.error);
  assert.ok(result.qr);
  assert.equal(result.screenQr, result.qr, "the screen's QR carries the service's pairing text");
  assert.equal(result.linked, true);
  assert.equal(result.afterLink, "no QR");
});
