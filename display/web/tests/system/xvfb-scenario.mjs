// Run by display-xvfb.test.mjs inside a private network namespace (so the fixed service address
// 127.0.0.1:4700 is free): the real service in local mode, Xvfb and the real display program.
// Prints one JSON line with what it saw.
import fs from "node:fs";
import path from "node:path";
import { PLAYBACK_ROUTES, startService, localPlaylist, requireRoutes, tempDir, waitFor } from "../lib/service.mjs";
import { startXvfb, startDisplayProgram, grabScreen, pixelAt } from "../lib/xvfb.mjs";

const dir = tempDir("orvek-p2-xvfb-");
const procs = [];
const result = { shows: [], screen: null, error: null };

let svc = null;
let stderr = "";
try {
  svc = await startService({ addr: "127.0.0.1:4700", dataDir: path.join(dir, "data") });
  await requireRoutes(svc.base, PLAYBACK_ROUTES);
  await localPlaylist(svc.base, {
    files: ["red.png", "orange.webm"],
    rows: [
      { mediaObjectId: "", type: "image", filename: "red.png", durationSec: 5 },
      { mediaObjectId: "", type: "video", filename: "orange.webm", durationSec: 1 },
    ],
  });
  const display = await startXvfb(procs);
  startDisplayProgram(display, dir, procs, (d) => (stderr += d));
  const shows = () => [...svc.log().matchAll(/\[media:playlist\] Show (\d+)\/\d+: (\w+)/g)].map((m) => m[2] + " " + m[1]);
  await waitFor(() => shows().length >= 3, { timeout: 90000, step: 250, message: "three shows" });
  // the image is on screen for 5 s of each round: look for its colour in the middle of the screen
  result.screen = await waitFor(
    async () => {
      const shot = await grabScreen(display);
      const px = shot && pixelAt(shot, shot.width >> 1, shot.height >> 1);
      return px && px[0] > 200 && px[1] < 60 && px[2] < 60 ? px : null;
    },
    { timeout: 30000, step: 200, message: "the red image on the screen" }
  ).catch((e) => (result.error = e.message));
  result.shows = shows();
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
} finally {
  if (result.error) {
    result.error += "\ndisplay: " + stderr.slice(-2000) + (svc ? "\nservice: " + svc.output().slice(-2000) + svc.log().slice(-2000) : "");
  }
  for (const p of procs.reverse()) {
    try {
      process.kill(-p.pid, "SIGKILL");
    } catch {}
  }
  if (svc) await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(result));
}
