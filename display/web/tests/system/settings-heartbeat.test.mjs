// The display program left on the settings page is not restarted by the service's watchdog: the
// settings page posts the display's heartbeat as the display page does. Runs in private network
// and process namespaces with its own 127.0.0.1:4700.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN } from "../lib/service.mjs";
import { scenarioTest } from "../lib/scenario.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

scenarioTest(
  "a display program on the settings page keeps posting its heartbeat and is not restarted past the supervisor's window",
  {
    scenario: path.join(here, "settings-heartbeat-scenario.mjs"),
    unshare: ["--net", "--pid", "--fork", "--mount-proc"],
    programs: [SERVICE_BIN, DISPLAY_BIN],
    timeout: 480000,
  },
  (result) => {
    const seen = JSON.stringify(result);
    assert.ok(result.beats * 30 >= 105, "heartbeats spanning 90 s and a pass: " + seen);
    assert.equal(result.pids.length, 1, seen);
    assert.deepEqual(result.pidsAfter, result.pids, "the same display process: " + seen);
    assert.deepEqual(result.supervisor.map((l) => l.replace(/ \/.*$/, "")), ["supervisor: startup: spawning display", "supervisor: spawned display"], seen);
    assert.equal(result.alive, true, seen);
  }
);
