// Cloud mode from end to end in the real display program (WebKitGTK) under Xvfb, against the real
// service and the fake cloud: pairing QR, pairing at the devices hub, a playlist of an image and a
// video downloaded and played, the on-air reports, the sync report and the logs at the cloud, and
// the QR again once the cloud refuses the player's token. Runs in private network and process
// namespaces: its own 127.0.0.1:4700, and a display program that a supervising service elsewhere on
// the machine (another test, a player in use) does not count as its own and stop.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SERVICE_BIN, DISPLAY_BIN } from "../lib/service.mjs";
import { FAKECLOUD_BIN } from "../lib/fakecloud.mjs";
import { scenarioTest } from "../lib/scenario.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

scenarioTest(
  "cloud mode end to end: pairing QR, pairing, playlist downloaded and played, reports and logs at the cloud, QR again after a 401",
  {
    scenario: path.join(here, "cloud-mode-xvfb-scenario.mjs"),
    unshare: ["--net", "--pid", "--fork", "--mount-proc"],
    programs: [SERVICE_BIN, DISPLAY_BIN, FAKECLOUD_BIN],
    timeout: 420000,
  },
  (result) => {
    process.stderr.write("cloud mode scenario, seconds from its start: " + JSON.stringify(result.seconds) + "\n");

    // the unlinked screen's QR carries the service's pairing text, and goes once the player is linked
    assert.ok(result.qr);
    assert.equal(result.screenQr, result.qr);
    assert.equal(result.linked, true);
    assert.equal(result.afterLink, "no QR");

    // both items were downloaded from the cloud's storage and shown, and went on air
    assert.deepEqual([...new Set(result.downloads)].sort(), ["/files/orange.webm", "/files/red.png"]);
    assert.deepEqual(result.screens, ["red", "orange"]);
    assert.ok(result.onAir.includes("mo-image") && result.onAir.includes("mo-video"), JSON.stringify(result.onAir));
    assert.ok(result.syncReports.length >= 1);
    for (const r of result.syncReports) assert.deepEqual(r, { linked: true, errors: [] });

    // the logs went up under the player's identity
    assert.deepEqual(result.logs.players, ["p-7"]);
    assert.deepEqual(result.logs.packages, ["logs"]);
    assert.deepEqual(result.logs.entryPlayers, ["p-7"]);
    // they tell of the downloads and of the shows
    for (const line of [
      "[media:download] done: m-red.png",
      "[media:download] done: m-orange.webm",
      "[playback] show 1/2 image mo=mo-image file=m-red.png",
      "[playback] show 2/2 video mo=mo-video file=m-orange.webm",
    ]) {
      assert.ok(result.logs.messages.some((m) => m.startsWith(line)), line + " in " + JSON.stringify(result.logs.messages));
    }

    // the refused token unlinked the player, and the screen shows the new session's QR
    assert.equal(result.unlinked, true);
    assert.ok(result.newQr && result.newQr !== result.qr);
    assert.equal(result.screenQrAfterUnlink, result.newQr);
    assert.deepEqual(result.apiAfterUnlink, []);
  }
);
