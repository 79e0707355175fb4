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
    // The shows keep the playlist's order, each video right after an image: a display program that the
    // supervisor replaced starts again from the image, and one that went on through the service's
    // restart may have been on the video when the service came back. The supervisor's lines name a
    // display program that was started again meanwhile.
    const supervisor = "; supervisor: " + JSON.stringify(result.supervisor);
    const inOrder = (list, from) => list.every((show, i) => i < from || show === "image 1" || (show === "video 2" && list[i - 1] === "image 1"));
    const [first, restarted] = result.shows;
    assert.ok(inOrder(first, 0) && result.rounds[0] >= 2, "two rounds: " + JSON.stringify(first) + supervisor);
    assert.ok(inOrder(restarted, 1) && result.rounds[1] >= 1, "a round after the restart: " + JSON.stringify(restarted) + supervisor);
    assert.deepEqual(result.colours, ["red", "orange", "red", "orange"]);
    assert.deepEqual(result.restart, { status: 202, replaced: true }, "POST /display/restart replaces the display process");
    assert.deepEqual(result.config, { mode: "local", playerId: "", token: "" });
  }
);
