// An end-to-end test whose scenario runs as a program of its own in private namespaces (a network
// namespace at least, so the fixed service address 127.0.0.1:4700 is its own; with --pid its
// processes end with it) and prints one JSON line with what it saw as its last output. Namespaces
// need root; the test holds the port's lock all the same, so a second run on the machine waits.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { machineSkip, requireBuilt } from "./service.mjs";
import { takePortLock } from "./port-lock.mjs";

// Declares the test `name`: runs `scenario` (a file) under `unshare` (its namespace arguments) and
// hands the scenario's result to `check`, once its error is known to be null. `programs` must be
// built; the whole run gets `timeout` ms.
export function scenarioTest(name, { scenario, unshare, programs, timeout }, check) {
  const skip = machineSkip(unshare);
  // Taken before the test's own time starts: another run may hold the port for minutes.
  let release = null;
  before(async () => {
    if (!skip) release = await takePortLock({ onWait: (m) => process.stderr.write(m + "\n") });
  }, { timeout: 30 * 60 * 1000 });
  after(async () => release && (await release()));

  test(name, { skip, timeout }, () => {
    requireBuilt(...programs);
    const run = spawnSync(
      "unshare",
      [...unshare, "--", "sh", "-c", 'ip link set lo up && exec "$0" "$1"', process.execPath, scenario],
      { encoding: "utf8", timeout: timeout - 20000, env: process.env, maxBuffer: 64 * 1024 * 1024 }
    );
    const line = (run.stdout || "").trim().split("\n").pop();
    let result;
    try {
      result = JSON.parse(line);
    } catch {
      assert.fail("no result from the scenario: " + (run.stderr || "").slice(-4000) + (run.stdout || "").slice(-4000));
    }
    assert.equal(result.error, null, result.error);
    check(result);
  });
}
