// The real display program (WebKitGTK) under Xvfb shows the pairing QR of an unlinked player and
// drops it once the pairing completed at the fake cloud's devices hub links the player. Runs in a
// private network namespace with its own 127.0.0.1:4700, which needs root; it holds the port's lock
// all the same, so a second run on the machine waits for it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN, requireBuilt, machineSkip } from "../lib/service.mjs";
import { FAKECLOUD_BIN } from "../lib/fakecloud.mjs";
import { takePortLock } from "../lib/port-lock.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const UNSHARE = ["--net"];
const skip = machineSkip(UNSHARE);

let release = null;
before(async () => {
  if (!skip) release = await takePortLock({ onWait: (m) => process.stderr.write(m + "\n") });
}, { timeout: 30 * 60 * 1000 });
after(async () => release && (await release()));

test("the display program shows the pairing QR and drops it once the player is linked", { skip, timeout: 300000 }, () => {
  requireBuilt(SERVICE_BIN, DISPLAY_BIN, FAKECLOUD_BIN);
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
