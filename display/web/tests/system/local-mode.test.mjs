// Local mode from end to end: the real service starts the real display program on Xvfb, the
// settings page switches the player to local mode with an image and a video, the screen plays
// them in a loop and every show reaches the service; after a restart of the service it goes on
// from the cache. Runs in private network and process namespaces with its own 127.0.0.1:4700.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN } from "../lib/service.mjs";
import { scenarioTest } from "../lib/scenario.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

scenarioTest(
  "local mode end to end: settings page, supervised display program, shows on screen and in the service, restart from cache, display restart",
  {
    scenario: path.join(here, "local-mode-scenario.mjs"),
    unshare: ["--net", "--pid", "--fork", "--mount-proc"],
    programs: [SERVICE_BIN, DISPLAY_BIN],
    timeout: 600000,
  },
  (result) => {
    // the supervisor's lines name a display program that was started again meanwhile
    const supervisor = "; supervisor: " + JSON.stringify(result.supervisor);
    assert.deepEqual(result.rounds[0], ["image 1", "video 2", "image 1", "video 2"], "two rounds" + supervisor);
    assert.deepEqual(result.rounds[1], ["image 1", "video 2"], "an image and a video show after the restart" + supervisor);
    assert.deepEqual(result.colours, ["red", "orange", "red", "orange"]);
    assert.deepEqual(result.restart, { status: 202, replaced: true }, "POST /display/restart replaces the display process");
    assert.deepEqual(result.config, { mode: "local", playerId: "", token: "" });
  }
);
