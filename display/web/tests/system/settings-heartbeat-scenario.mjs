// Run by settings-heartbeat.test.mjs as the first process of private network and process
// namespaces (its own 127.0.0.1:4700; every process started here ends with it). The real service
// supervises the real display program on Xvfb, and the display window goes from the display page
// straight to the settings page and stays there, as when an operator opens the settings and
// works in them. For longer than the supervisor's heartbeat window and a watchdog pass after it,
// the service must see the settings page's heartbeats and leave the display program alone. Prints
// one JSON line with what it saw. With ORVEK_E2E_SHOTS set to a folder, the screen is saved there.
import fs from "node:fs";
import path from "node:path";
import { grabScreen, savePng, startXvfb, displayProgramPids, supervisedDisplayFolder } from "../lib/xvfb.mjs";
import { startService, requireRoutesOfNewService, tempDir, waitFor, callService } from "../lib/service.mjs";

const ROUTES = [
  ["GET", "/display/index.html"],
  ["GET", "/display/setup.html"],
  ["GET", "/state"],
  ["POST", "/display/heartbeat"],
];
// The supervisor restarts a display whose last heartbeat is 90 s old; its passes come every 15 s.
const WINDOW_SEC = 90;
const PASS_SEC = 15;

const dir = tempDir("orvek-settings-heartbeat-");
const shots = process.env.ORVEK_E2E_SHOTS || "";
const procs = [];
const result = { error: null, beats: 0, spanSec: 0, pids: [], pidsAfter: [], supervisor: [], alive: null };
let svc = null;

try {
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const display = await startXvfb(procs);
  // The display page of this copy moves on to the settings at once, as its start overlay's
  // "Настройки" button does.
  const launcher = supervisedDisplayFolder(dir, {
    replace: { "index.html": '<!doctype html><script>window.location.href = "setup.html";</script>\n' },
  });
  await requireRoutesOfNewService(ROUTES);
  svc = await startService({ addr: "127.0.0.1:4700", dataDir: path.join(dir, "data"), display: launcher, supervisor: true, env: { DISPLAY: display } });

  // Only the settings page can post here: the display page of this folder posts nothing.
  const age = async () => (await callService(svc.base, "GET", "/state")).heartbeatAgeSec;
  await waitFor(async () => (await age()) !== null, { timeout: 120000, step: 500, message: "a heartbeat from the settings page" });
  const first = Date.now();
  result.pids = displayProgramPids();

  // Each new heartbeat puts the age back; count them until they span the window and one pass more.
  let last = await age();
  await waitFor(
    async () => {
      const now = await age();
      if (now !== null && now < last) result.beats++;
      last = now;
      result.spanSec = Math.round((Date.now() - first) / 1000);
      // a watchdog pass that acts logs a line; a healthy one logs nothing
      if (/supervisor: watchdog:/.test(svc.log())) return true;
      return result.beats * 30 >= WINDOW_SEC + PASS_SEC;
    },
    { timeout: 300000, step: 1000, message: "heartbeats spanning the supervisor's window" }
  );
  result.pidsAfter = displayProgramPids();
  result.alive = (await callService(svc.base, "GET", "/state")).displayAlive;
  result.supervisor = svc.log().match(/supervisor: .*/g) || [];
  if (shots) {
    const shot = await grabScreen(display);
    if (shot) savePng(shot, path.join(shots, "settings-heartbeat.png"));
  }
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
  if (svc) result.error += "\nservice log:\n" + svc.log().slice(-4000);
} finally {
  if (svc) await svc.stop();
  for (const p of procs) {
    try {
      process.kill(-p.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(result));
  process.exit(0);
}
