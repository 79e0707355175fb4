// Run by local-mode.test.mjs as the first process of private network and process namespaces, so
// the fixed service address 127.0.0.1:4700 is free, nothing can reach a cloud, and every process
// started here ends with it. The real service, with its display supervisor, starts the real
// display program on Xvfb; the settings page (in Chromium) switches the player to local mode with
// an image and a video; the screen must then show both in turn, again after the service is
// restarted, and again after the service restarts the display program. Prints one JSON line with
// what it saw. With ORVEK_E2E_SHOTS set to a folder, the settings page and the screen are saved
// there as PNG files.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { grabScreen, pixelAt, savePng, displayProgramPids, supervisedDisplayFolder } from "../lib/xvfb.mjs";
import { launch } from "../lib/browser.mjs";
import { MEDIA_DIR } from "../lib/media.mjs";
import { startService, requireRoutesOfNewService, tempDir, waitFor, callService } from "../lib/service.mjs";

const ROUTES = [
  ["GET", "/display/index.html"],
  ["GET", "/display/setup.html"],
  ["GET", "/config/public"],
  ["GET", "/state"],
  ["GET", "/plan"],
  ["GET", "/local/editor"],
  ["POST", "/local/enable"],
  ["PUT", "/local/playlist"],
  ["PUT", "/local/schedule"],
  ["POST", "/local/media"],
  ["POST", "/display/heartbeat"],
  ["POST", "/playback/event"],
];
const SCREEN = { width: 1280, height: 720 };

const dir = tempDir("orvek-p3-local-");
const shots = process.env.ORVEK_E2E_SHOTS || "";
const procs = [];
const result = { error: null, shows: [], rounds: [], colours: [], restart: null, config: null, supervisor: [] };
let svc = null;
let browser = null;

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    procs.push(x);
    let num = "";
    x.stdio[3].on("data", (d) => {
      num += d;
      if (num.includes("\n")) resolve(":" + num.trim());
    });
    x.once("exit", () => reject(new Error("Xvfb ended")));
  });
}

// The fixtures are solid colours: red.png and orange.webm.
function colourName([r, g, b]) {
  if (r > 200 && g < 70 && b < 70) return "red";
  if (r > 200 && g > 120 && g < 200 && b < 70) return "orange";
  return "other";
}

// Waits for the screen's middle to show each colour of the sequence in turn.
async function watchScreen(display, sequence, tag) {
  const seen = [];
  for (const want of sequence) {
    await waitFor(
      async () => {
        const shot = await grabScreen(display);
        if (!shot) return false;
        const name = colourName(pixelAt(shot, SCREEN.width / 2, SCREEN.height / 2));
        if (name !== want) return false;
        if (shots) savePng(shot, path.join(shots, `display-${tag}-${want}.png`));
        return true;
      },
      { timeout: 60000, step: 150, message: `${want} on the screen (${tag})` }
    );
    seen.push(want);
  }
  return seen;
}

// Shows the service logged for /playback/event, from the given log offset on.
function shows(from = 0) {
  return [...svc.log().slice(from).matchAll(/\[media:playlist\] Show (\d+)\/\d+: (\w+)/g)].map((m) => m[2] + " " + m[1]);
}

// How many rounds of the playlist `list` holds: an image show followed at once by a video show.
function rounds(list) {
  return list.filter((show, i) => i > 0 && list[i - 1] === "image 1" && show === "video 2").length;
}

// What the service's display supervisor logged, from the given log offset on.
function supervisorLines(from = 0) {
  return svc.log().slice(from).match(/supervisor: .*/g) || [];
}

async function settingsPage() {
  browser = await launch({ loopback: true });
  const context = await browser.newContext({ viewport: { width: 900, height: 640 } });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  const success = () => page.textContent("#settings-success");
  const failure = () => page.textContent("#settings-error");
  await page.goto(svc.base + "/display/setup.html");
  await waitFor(async () => (await page.textContent("#local-save-btn")) === "Включить локальный режим", { message: "settings page" });

  // local mode is off: the files wait in the list until the save switches it on
  await page.focus("#media-add-btn");
  await page.keyboard.press("Enter");
  const chooser = page.waitForEvent("filechooser");
  await page.focus("#media-add-file");
  await page.keyboard.press("Enter");
  await (await chooser).setFiles([path.join(MEDIA_DIR, "red.png"), path.join(MEDIA_DIR, "orange.webm")]);
  await waitFor(async () => (await page.locator(".settings__playlist-item--pending").count()) === 2, { message: "queued files" });
  await page.click("#local-save-btn");
  await waitFor(async () => (await success()) === "Сохранено" || (await failure()) !== "", { message: "first save" });
  if (await failure()) throw new Error("first save: " + (await failure()));

  await waitFor(async () => (await page.$eval("#local-save-btn", (b) => b.disabled && b.textContent === "Сохранить")), { message: "saved" });
  if (shots) await page.screenshot({ path: path.join(shots, "settings.png") });
  if (page.errors.length) throw new Error("settings page errors: " + page.errors.join("; "));
  await browser.close();
  browser = null;
}

try {
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const display = await startXvfb();
  const launcher = supervisedDisplayFolder(dir);
  const start = () =>
    startService({ addr: "127.0.0.1:4700", dataDir: path.join(dir, "data"), display: launcher, supervisor: true, env: { DISPLAY: display } });
  await requireRoutesOfNewService(ROUTES);
  svc = await start();
  await waitFor(() => /supervisor: /.test(svc.log()), {
    timeout: 30000,
    message: 'the display supervisor: no "supervisor: " line in the service log within 30 s',
  });
  await waitFor(async () => (await callService(svc.base, "GET", "/state")).heartbeatAgeSec !== null, {
    timeout: 120000,
    step: 500,
    message: "a heartbeat of the display program the supervisor started",
  });
  await settingsPage();
  // The page's default hours (08:00 to 22:00) leave the screen black at night: the playlist plays
  // within its hours only, so these hold whenever the test runs.
  await callService(svc.base, "PUT", "/local/schedule", { startTime: "00:00", endTime: "23:59" });

  // two rounds of the playlist, each show reported, and both on the screen
  await waitFor(() => rounds(shows()) >= 2, { timeout: 120000, step: 500, message: "two rounds of shows" });
  result.colours.push(...(await watchScreen(display, ["red", "orange"], "first")));
  result.shows.push(shows());
  result.rounds.push(rounds(shows()));
  // A display program that is replaced starts its loop again from the first item.
  result.supervisor.push(...supervisorLines());

  // restarted service: the display goes on from the service's cache, with no cloud anywhere
  await svc.stop();
  const offset = svc.log().length;
  svc = await start();
  await waitFor(() => rounds(shows(offset)) >= 1, { timeout: 120000, step: 500, message: "a round after the restart" });
  result.colours.push(...(await watchScreen(display, ["red", "orange"], "restarted")));
  result.shows.push(shows(offset));
  result.rounds.push(rounds(shows(offset)));
  result.supervisor.push(...supervisorLines(offset));

  // a display restart asked of the service replaces the display process, and the screen plays on
  const before = displayProgramPids();
  const answer = await fetch(svc.base + "/display/restart", { method: "POST" });
  const restartOffset = svc.log().length;
  await waitFor(() => displayProgramPids().length > 0 && !displayProgramPids().some((p) => before.includes(p)), {
    timeout: 60000,
    step: 250,
    message: "a new display process",
  });
  await waitFor(() => shows(restartOffset).length >= 2, { timeout: 120000, step: 500, message: "shows after the display restart" });
  result.restart = { status: answer.status, replaced: before.length > 0 };
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, "data", "config.json"), "utf8"));
  result.config = { mode: cfg.mode || "", playerId: cfg.playerId || "", token: cfg.token ? "set" : "" };
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
  if (svc) result.error += "\nservice log:\n" + svc.log().slice(-4000) + "\nservice output:\n" + svc.output().slice(-2000);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (svc) await svc.stop();
  for (const p of procs) p.kill("SIGKILL");
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(result));
  // the display program and anything else started here end with this namespace
  process.exit(0);
}
