// A newcomer's first run: scripts/run.sh, build step included, on a machine with an X screen
// (Xvfb), must end with the display program started by the service, alive, and showing the player;
// Ctrl+C then ends the service and the display program it started.
// Runs in private network and process namespaces with its own 127.0.0.1:4700.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { scenarioTest } from "../lib/scenario.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../../..");

scenarioTest(
  "scripts/run.sh builds the service, its X helper and the display program, the service starts the display on the screen, and Ctrl+C ends both",
  {
    scenario: path.join(here, "first-run-scenario.mjs"),
    unshare: ["--net", "--pid", "--fork", "--mount-proc"],
    programs: [],
    timeout: 20 * 60 * 1000,
  },
  (result) => {
    process.stderr.write("first run, seconds from its start: " + JSON.stringify(result.seconds) + "\n");
    const program = path.join(repo, "build/display/orvek-player-display");
    assert.ok(
      result.runSh.some((l) => l.startsWith("run.sh: the service starts the display program on the screen")),
      "run.sh found the display program it built:\n" + result.runSh.join("\n")
    );
    assert.deepEqual(
      result.supervisor.slice(0, 2),
      ["supervisor: startup: spawning display", "supervisor: spawned display " + program],
      "the service's supervisor started the display program"
    );
    assert.deepEqual(result.x11Helper, { made: true, said: [] }, "run.sh made the X helper, so nothing is off");
    assert.equal(result.displayPrograms, 1, "one display program runs");
    assert.equal(result.displayAlive, true, "the display reports alive in /state");
    // the unlinked start screen's texts and button light about 1.6 % of it
    assert.ok(result.screen.lit > 0.005, "the screen is not black: " + JSON.stringify(result.screen));
    // Ctrl+C ends the service in order and then the display program it started, leaving nothing
    assert.deepEqual(result.stopped.left, [], "no display or web process left after Ctrl+C");
    assert.equal(result.stopped.exit, 0, "run.sh ends with the service's orderly stop");
    assert.equal(result.stopped.runSh.length, 1, "run.sh says it stops the display program");
  }
);
