// Run by first-run.test.mjs as the first process of private network and process namespaces, so
// the fixed service address 127.0.0.1:4700 is its own, nothing can reach a cloud, and every process
// started here ends with it. A newcomer's first run as the README gives it: with an X server (Xvfb)
// and DISPLAY set, scripts/run.sh builds the programs in build/ and starts the service, whose
// supervisor starts the display program on the screen. The service, its X helper and the display
// program are moved out of build/ first (CI's own build made them), so run.sh's build step has to
// make them; they are put back when it did not. Prints one JSON line with what it saw. With ORVEK_E2E_SHOTS set to a folder,
// the screen is saved there as first-run.png.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { WEB_DIR } from "../lib/browser.mjs";
import { grabScreen, savePng, startXvfb, displayProgramPids, processesWhere } from "../lib/xvfb.mjs";
import { tempDir, waitFor, callService } from "../lib/service.mjs";

const REPO = path.resolve(WEB_DIR, "../..");
const BUILD = path.join(REPO, "build");
const DISPLAY_PROGRAM = path.join(BUILD, "display/orvek-player-display");
const SERVICE_PROGRAM = path.join(BUILD, "service/cmd/orvek-player-service/orvek-player-service");
const X11_HELPER = path.join(BUILD, "service/cmd/orvek-player-service/orvek-player-x11ctl");
const BASE = "http://127.0.0.1:4700";

const dir = tempDir("orvek-first-run-");
const shots = process.env.ORVEK_E2E_SHOTS || "";
const procs = [];
const result = { error: null, runSh: [], supervisor: [], x11Helper: null, displayPrograms: 0, displayAlive: false, screen: null, stopped: null, seconds: {} };
const started = Date.now();
const mark = (name) => (result.seconds[name] = Math.round((Date.now() - started) / 100) / 10);
let run = null;
let output = "";

// Moves the built programs aside; the returned function puts back each one the run did not make.
function moveAside(files) {
  const moved = files.filter((f) => fs.existsSync(f));
  for (const f of moved) fs.renameSync(f, f + ".before-first-run");
  return () => {
    for (const f of moved) {
      if (fs.existsSync(f)) fs.rmSync(f + ".before-first-run", { force: true });
      else fs.renameSync(f + ".before-first-run", f);
    }
  };
}

// The display program's processes and the web processes it started, by program name.
function leftOver(program) {
  return processesWhere((exe) => exe === program || path.basename(exe).startsWith("WebKit"))
    .map((p) => path.basename(p.exe))
    .sort();
}

function serviceLog() {
  try {
    return fs.readFileSync(path.join(dir, "data", "state", "service.log"), "utf8");
  } catch {
    return "";
  }
}

// The share of the screen's pixels that something drew: clearly brighter than the black of an empty
// screen and of the pages' near-black backgrounds.
function litShare(shot) {
  let lit = 0;
  for (let i = 0; i < shot.rgba.length; i += 4) {
    if (Math.max(shot.rgba[i], shot.rgba[i + 1], shot.rgba[i + 2]) > 64) lit++;
  }
  return lit / (shot.width * shot.height);
}

const putBack = moveAside([DISPLAY_PROGRAM, SERVICE_PROGRAM, X11_HELPER]);
try {
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const display = await startXvfb(procs);
  const home = path.join(dir, "home");
  fs.mkdirSync(home);
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CACHE_HOME: home, XDG_DATA_HOME: home, XDG_CONFIG_HOME: home };
  delete env.ORVEK_NO_SUPERVISOR;
  // A data folder of this run's own in place of run-data/ (arguments after run.sh go to the service).
  // A process group of its own, as a console's foreground job has, for the Ctrl+C at the end.
  run = spawn("bash", [path.join(REPO, "scripts/run.sh"), "-data-dir", path.join(dir, "data")], {
    cwd: REPO,
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  run.stdout.on("data", (d) => (output += d));
  run.stderr.on("data", (d) => (output += d));
  const ended = new Promise((resolve) => run.once("exit", (code) => resolve(code)));

  // Building may take long where nothing was built before; in CI only the two programs are linked.
  for (const end = Date.now() + 15 * 60 * 1000; ; ) {
    if (run.exitCode !== null || run.signalCode !== null) throw new Error("scripts/run.sh ended with " + (run.exitCode ?? run.signalCode) + ":\n" + output.slice(-4000));
    if ((await fetch(BASE + "/healthz").catch(() => null))?.ok) break;
    if (Date.now() > end) throw new Error("no answer on " + BASE + "/healthz after scripts/run.sh:\n" + output.slice(-4000));
    await new Promise((r) => setTimeout(r, 500));
  }
  mark("service");
  result.runSh = output.split("\n").filter((l) => l.startsWith("run.sh: "));

  try {
    await waitFor(async () => (await callService(BASE, "GET", "/state")).displayAlive === true, {
      timeout: 120000,
      step: 500,
      message: "displayAlive in /state",
    });
    result.displayAlive = true;
    mark("alive");
  } catch (e) {
    result.displayAlive = String(e.message);
  }
  result.supervisor = serviceLog()
    .split("\n")
    .map((l) => l.replace(/^\S+ \S+ /, ""))
    .filter((l) => l.startsWith("supervisor: "));
  result.displayPrograms = fs.existsSync(DISPLAY_PROGRAM) ? displayProgramPids().length : 0;
  result.x11Helper = {
    made: fs.existsSync(X11_HELPER),
    said: serviceLog()
      .split("\n")
      .filter((l) => l.includes(" x11 helper: ")),
  };

  // The page draws soon after its first heartbeat; black all along means nothing showed.
  let shot = null;
  let share = 0;
  await waitFor(
    async () => {
      shot = await grabScreen(display);
      share = shot ? litShare(shot) : 0;
      return share > 0.005;
    },
    { timeout: 30000, step: 500, message: "a screen that is not black" }
  ).catch(() => {});
  result.screen = { width: shot?.width ?? 0, height: shot?.height ?? 0, lit: Math.round(share * 10000) / 10000 };
  if (shots && shot) savePng(shot, path.join(shots, "first-run.png"));
  mark("screen");

  // Ctrl+C: SIGINT to the console's foreground group, run.sh and the service in it. The console
  // run ends with the display program its service started, web processes and all.
  process.kill(-run.pid, "SIGINT");
  const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r("still running after 60 s"), 60000))]);
  mark("stopped");
  const program = fs.existsSync(DISPLAY_PROGRAM) ? fs.realpathSync(DISPLAY_PROGRAM) : DISPLAY_PROGRAM;
  let left = [];
  await waitFor(
    () => {
      left = leftOver(program);
      return left.length === 0;
    },
    { timeout: 10000, step: 200, message: "no display process left" }
  ).catch(() => {});
  result.stopped = { exit: code, left, runSh: output.split("\n").filter((l) => l.startsWith("run.sh: stopping")) };
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
} finally {
  if (run && run.exitCode === null && run.signalCode === null) {
    try {
      process.kill(-run.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  for (const p of procs) {
    try {
      process.kill(-p.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  putBack();
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
process.exit(0);
