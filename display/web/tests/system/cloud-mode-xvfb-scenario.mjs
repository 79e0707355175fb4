// Run by cloud-mode-xvfb.test.mjs inside a private network namespace (so the fixed service address
// 127.0.0.1:4700 is free): the fake cloud, a non-production copy of the service pointed at its
// devices hub, Xvfb and the real display program, through a player's life in cloud mode. The
// unlinked screen shows its pairing QR; the pairing is completed at the hub; the player fetches a
// playlist of a red image and an orange video, downloads both from the fake's file storage and
// plays them; the cloud receives the on-air reports, the sync report and, asked by a task, the
// logs; the cloud then refuses the player's token (401) and the screen shows a new QR. What is on
// the screen is read from screenshots. Prints one JSON line with what it saw; with ORVEK_E2E_SHOTS
// set to a folder, the screenshots are saved there.
import fs from "node:fs";
import path from "node:path";
import { SERVICE_BIN, startService, tempDir, waitFor, callService } from "../lib/service.mjs";
import { MEDIA_DIR } from "../lib/media.mjs";
import { startXvfb, startDisplayProgram, grabScreen, pixelAt, screenQr, savePng } from "../lib/xvfb.mjs";
import { startFakeCloud } from "../lib/fakecloud.mjs";

const PLAYER = "p-7";
const API = "/v1/players/" + PLAYER;
const dir = tempDir("orvek-cloud-mode-");
const shots = process.env.ORVEK_E2E_SHOTS || "";
const procs = [];
const result = {
  error: null,
  qr: null,
  screenQr: null,
  linked: false,
  afterLink: "unseen",
  downloads: [],
  screens: [],
  onAir: [],
  syncReports: [],
  logs: null,
  unlinked: null,
  newQr: null,
  screenQrAfterUnlink: null,
  apiAfterUnlink: null,
  seconds: {},
};
const started = Date.now();
const mark = (name) => (result.seconds[name] = Math.round((Date.now() - started) / 100) / 10);

// The fixtures are solid colours: red.png and orange.webm.
function colourName([r, g, b]) {
  if (r > 200 && g < 70 && b < 70) return "red";
  if (r > 200 && g > 120 && g < 200 && b < 70) return "orange";
  return "other";
}

function keep(shot, name) {
  if (shots && shot) savePng(shot, path.join(shots, name + ".png"));
}

// Waits for the screen to show the QR code whose text `want` answers (called with the text read).
async function waitForScreenQr(display, want, message, name) {
  return waitFor(
    async () => {
      const shot = await grabScreen(display);
      const text = screenQr(shot);
      if (!text || !(await want(text))) return null;
      keep(shot, name);
      return text;
    },
    { timeout: 90000, step: 500, message }
  );
}

async function pendingQr(svc, not = null) {
  return waitFor(
    async () => {
      const s = await callService(svc.base, "GET", "/pairing/status");
      return s && s.state === "pending" && s.qr !== not ? s.qr : null;
    },
    { timeout: 60000, step: 200, message: "a pending pairing session" }
  );
}

const journal = async (cloud, method, route) => (await cloud.requests()).filter((r) => r.method === method && r.path === route);

let svc = null;
let cloud = null;
let stderr = "";
let displayEnd = "";
try {
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin);
  const program = path.join(bin, "orvek-player-service");
  fs.copyFileSync(SERVICE_BIN, program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(bin, "build-config.json"), JSON.stringify({ environment: "dev" }));

  cloud = await startFakeCloud({ files: MEDIA_DIR });
  await cloud.control("PUT", "/token", { token: "tok-e2e" });
  // one slot that is always on, playing PL
  await cloud.control("PUT", "/player", {
    id: PLAYER,
    name: "Hall",
    schedule_slots: [
      { id: "s", playlist_id: "PL", effective_from_date: "", effective_to_date: null, start_time: "", end_time: "", recurrence: "", days_of_week: [], z: 1 },
    ],
  });
  await cloud.control("PUT", "/playlists/PL", {
    id: "PL",
    name: "Hall",
    media_objects: [
      { id: "mo-image", type: "image", duration: 4, media: { id: "m-red", minio_url: cloud.base + "/files/red.png", mime_type: "image/png" } },
      { id: "mo-video", type: "video", media: { id: "m-orange", minio_url: cloud.base + "/files/orange.webm", mime_type: "video/webm" } },
    ],
  });

  svc = await startService({ addr: "127.0.0.1:4700", dataDir: path.join(dir, "data"), bin: program, env: { ORVEK_TEST_HUB_URL: cloud.base } });
  result.qr = await pendingQr(svc);
  const display = await startXvfb(procs);
  // A display program that ends here leaves whatever it drew last, and the waits below time out;
  // the error then says when and how it ended.
  startDisplayProgram(display, dir, procs, (d) => (stderr += d)).once("exit", (code, signal) => {
    displayEnd = `the display program ended at ${Math.round((Date.now() - started) / 100) / 10} s (${signal || "exit " + code})`;
  });
  result.screenQr = await waitForScreenQr(display, (text) => text === result.qr, "the pairing QR on the screen", "1-pairing-qr");
  mark("qr");

  await cloud.control("POST", "/hub/sessions/latest/complete", {
    project_domain: "example.test",
    environment: "stage",
    player_api_base_url: cloud.base + "/v1/",
    player_id: PLAYER,
    player_name: "Hall",
    player_token: "tok-e2e",
  });
  result.linked = await waitFor(async () => (await callService(svc.base, "GET", "/config/public")).linked === true, {
    timeout: 30000,
    step: 200,
    message: "linked",
  });
  mark("linked");

  // the QR leaves the screen, and the playlist's image and video take turns on it
  for (const want of ["red", "orange"]) {
    await waitFor(
      async () => {
        const shot = await grabScreen(display);
        if (!shot || screenQr(shot) !== null) return false;
        result.afterLink = "no QR";
        if (colourName(pixelAt(shot, shot.width >> 1, shot.height >> 1)) !== want) return false;
        keep(shot, "2-playing-" + want);
        return true;
      },
      { timeout: 90000, step: 150, message: want + " on the screen" }
    );
    result.screens.push(want);
  }
  mark("played");
  result.downloads = (await cloud.requests()).filter((r) => r.method === "GET" && r.path.startsWith("/files/")).map((r) => r.path);

  // each item that went on air was reported, and every full cycle sent its report
  result.onAir = await waitFor(
    async () => {
      const ids = (await journal(cloud, "POST", API + "/on-air/")).map((r) => JSON.parse(r.body).media_object_id);
      return ids.includes("mo-image") && ids.includes("mo-video") ? ids : null;
    },
    { timeout: 30000, step: 250, message: "on-air reports of both items" }
  );
  result.syncReports = await waitFor(async () => {
    const reports = await cloud.control("GET", "/reports");
    return reports.length ? reports.map((r) => ({ linked: r.health && r.health.linked, errors: r.errors })) : null;
  }, { timeout: 30000, step: 250, message: "a sync report" });

  // The cloud asks for the logs, and unlinks the player while they go up: the task's
  // acknowledgement is refused for the token.
  await cloud.control("POST", "/script", {
    method: "POST",
    path: API + "/tasks/t-logs/ack/",
    status: 401,
    body: { detail: "Invalid token." },
  });
  await cloud.control("POST", "/tasks", { id: "t-logs", kind: "ingest.upload", payload: { packages: ["logs"] } });
  // the next sync cycle takes the task, up to a minute away: it sends what the log buffer holds and
  // meets the 401, which unlinks the player
  result.unlinked = await waitFor(async () => (await callService(svc.base, "GET", "/config/public")).linked === false, {
    timeout: 150000,
    step: 250,
    message: "unlinked after the 401",
  });
  mark("unlinked");
  const seenAtUnlink = (await cloud.requests()).length;
  // the log lines since the link: what the flush at the link sent and what the task sent
  const batches = await cloud.control("GET", "/ingest");
  const entries = batches.flatMap((b) => b.lines.map((l) => JSON.parse(l)));
  result.logs = {
    players: [...new Set(batches.map((b) => b.player_id))],
    packages: [...new Set(batches.map((b) => b.manifest.package))],
    entryPlayers: [...new Set(entries.map((e) => e.metadata && e.metadata.player_id))],
    messages: entries.map((e) => e.message),
  };
  result.newQr = await pendingQr(svc, result.qr);
  mark("new-session");
  result.screenQrAfterUnlink = await waitForScreenQr(
    display,
    async (text) => text !== result.qr && text === (await callService(svc.base, "GET", "/pairing/status")).qr,
    "the new pairing QR on the screen",
    "3-unlinked-qr"
  );
  mark("qr-again");
  // an unlinked player asks nothing more of the player API with its old token
  result.apiAfterUnlink = (await cloud.requests())
    .slice(seenAtUnlink)
    .filter((r) => r.path.startsWith("/v1/"))
    .map((r) => r.method + " " + r.path);
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
} finally {
  if (result.error) {
    result.error += (displayEnd ? "\n" + displayEnd : "") + "\ndisplay: " + stderr.slice(-2000) + (svc ? "\nservice output: " + svc.output().slice(-1000) + "\nservice log: " + svc.log().slice(-4000) : "");
  }
  for (const p of procs.reverse()) {
    try {
      process.kill(-p.pid, "SIGKILL");
    } catch {}
  }
  if (svc) await svc.stop();
  if (cloud) await cloud.stop();
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(result));
}
