// The real display program under Xvfb against the real service in local mode: an image and a WebM
// video play in a loop, each show reaches the service, and a screenshot shows the image. Runs in
// private network and process namespaces: its own 127.0.0.1:4700, and a display program that a
// supervising service elsewhere on the machine does not count as its own and stop.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN } from "../lib/service.mjs";
import { scenarioTest } from "../lib/scenario.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

scenarioTest(
  "the display program plays an image and a video from the service and shows the image",
  { scenario: path.join(here, "xvfb-scenario.mjs"), unshare: ["--net", "--pid", "--fork", "--mount-proc"], programs: [SERVICE_BIN, DISPLAY_BIN], timeout: 240000 },
  (result) => {
    assert.deepEqual(result.shows.slice(0, 3), ["image 1", "video 2", "image 1"]);
    assert.ok(result.screen, "red in the middle of the screen");
  }
);
