// The real service for end-to-end page tests: found in the build folder, started on a loopback
// port with a temporary data folder, switched to local mode with a playlist of fixture media, and
// a stream source over HTTPS on loopback for its stream proxy.
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { WEB_DIR } from "./browser.mjs";
import { MEDIA_DIR } from "./media.mjs";

const REPO = path.resolve(WEB_DIR, "../..");
// The programs of the build folder; ORVEK_SERVICE_BIN names a service program built elsewhere (the
// test script's sanitizer build).
const BUILD = process.env.ORVEK_BUILD_DIR || path.join(REPO, "build");
export const SERVICE_BIN = process.env.ORVEK_SERVICE_BIN || path.join(BUILD, "service/cmd/orvek-player-service/orvek-player-service");
export const DISPLAY_BIN = path.join(BUILD, "display/orvek-player-display");

export function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The programs an end-to-end test starts must be built: a test that finds one missing fails.
export function requireBuilt(...files) {
  const missing = files.filter((f) => !executable(f));
  if (missing.length) throw new Error("not built: " + missing.join(", "));
}

function onPath(name) {
  return (process.env.PATH || "").split(":").some((dir) => dir && executable(path.join(dir, name)));
}

// Why this machine cannot run a scenario in private namespaces on Xvfb (`unshareArgs` as the
// scenario passes them to unshare), or false when it can. Only the machine is a reason to skip.
export function machineSkip(unshareArgs) {
  if (process.getuid && process.getuid() !== 0) return "needs root for private namespaces (" + unshareArgs.join(" ") + ")";
  if (!onPath("Xvfb")) return "Xvfb is not installed";
  const probe = spawnSync("unshare", [...unshareArgs, "--", "true"], { encoding: "utf8" });
  if (probe.status === 0) return false;
  const why = (probe.stderr || probe.error || "").toString().trim();
  // Refused (EPERM, EACCES): the machine's policy. Any other failure is the test's, and fails it.
  if (/Operation not permitted|Permission denied/.test(why))
    return "this machine refuses private namespaces: unshare " + unshareArgs.join(" ") + ": " + why;
  return false;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(fn, { timeout = 20000, step = 100, message = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + message);
    await new Promise((r) => setTimeout(r, step));
  }
}

// An HTTPS server on loopback that serves the media fixtures (the HLS stream under /hls/), with a
// certificate made for this run; `caFile` is what the service must trust.
export async function startStreamSource(dir) {
  const key = path.join(dir, "stream-key.pem");
  const cert = path.join(dir, "stream-cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const requests = [];
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "https://127.0.0.1").pathname).replace(/^\/+/, "");
    requests.push(rel);
    const file = path.join(MEDIA_DIR, rel);
    if (rel.includes("..") || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      return res.end();
    }
    const type = rel.endsWith(".m3u8") ? "application/vnd.apple.mpegurl" : rel.endsWith(".ts") ? "video/mp2t" : "application/octet-stream";
    res.writeHead(200, { "Content-Type": type });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `https://127.0.0.1:${server.address().port}/`, caFile: cert, requests, close: () => new Promise((r) => server.close(r)) };
}

// Starts the service on addr with its own data folder; the display web folder it serves is this
// one unless `display` names another display path. With `supervisor` the service starts and
// watches the display program itself. Resolves once /healthz answers.
// `bin` runs another copy of the program (one with a build configuration beside it).
export async function startService({ addr, dataDir, env = {}, display = WEB_DIR, supervisor = false, bin = SERVICE_BIN }) {
  const baseEnv = { ...process.env };
  if (supervisor) delete baseEnv.ORVEK_NO_SUPERVISOR;
  else baseEnv.ORVEK_NO_SUPERVISOR = "1";
  const proc = spawn(bin, ["-addr", addr, "-data-dir", dataDir, "-display", display], {
    env: { ...baseEnv, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const base = "http://" + addr;
  try {
    await waitFor(async () => (await fetch(base + "/healthz")).ok, { message: "the service's health route" });
  } catch (e) {
    proc.kill("SIGKILL");
    throw new Error(e.message + "\n" + output);
  }
  return {
    base,
    proc,
    output: () => output,
    log: () => {
      try {
        return fs.readFileSync(path.join(dataDir, "state", "service.log"), "utf8");
      } catch {
        return "";
      }
    },
    stop: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve();
        proc.once("exit", resolve);
        proc.kill("SIGTERM");
        setTimeout(() => proc.kill("SIGKILL"), 10000).unref();
      }),
  };
}

// The routes the playback tests need. A route that is not there answers 404 or 405 whatever is
// asked; a test that meets one fails and names it.
export const PLAYBACK_ROUTES = [
  ["GET", "/display/index.html"],
  ["GET", "/config/public"],
  ["GET", "/state"],
  ["GET", "/plan"],
  ["GET", "/local/editor"],
  ["POST", "/playback/event"],
];

export async function missingRoutes(base, routes) {
  const missing = [];
  for (const [method, route] of routes) {
    const init = { method };
    if (method !== "GET") {
      init.headers = { "Content-Type": "application/json" };
      init.body = "{}";
    }
    const res = await fetch(base + route, init).catch(() => null);
    if (!res || res.status === 404 || res.status === 405) missing.push(method + " " + route);
  }
  return missing;
}

// Fails, naming them, when the service lacks any of the routes.
export async function requireRoutes(base, routes) {
  const missing = await missingRoutes(base, routes);
  if (missing.length) throw new Error("the service does not answer " + missing.join(", "));
}

function hm(d) {
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

async function call(base, method, route, body) {
  const init = { method, headers: {} };
  if (body instanceof FormData) init.body = body;
  else if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + route, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: HTTP ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Local mode with playing hours around now, the given media uploaded and the rows as the playlist.
export async function localPlaylist(base, { files = [], rows }) {
  const now = new Date();
  const start = new Date(now.getTime() - 3600 * 1000);
  const end = new Date(now.getTime() + 3600 * 1000);
  const sameDay = start.getDate() === now.getDate() && end.getDate() === now.getDate();
  const hours = sameDay ? { startTime: hm(start), endTime: hm(end) } : { startTime: "00:00", endTime: "23:59" };
  await call(base, "POST", "/local/enable", hours);
  for (const name of files) {
    const form = new FormData();
    form.append("file", new Blob([fs.readFileSync(path.join(MEDIA_DIR, name))]), name);
    await call(base, "POST", "/local/media", form);
  }
  return call(base, "PUT", "/local/playlist", { items: rows });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A browser page whose fixed service address reaches the real service at svc.base (the service's
// own address too); anything else is refused. Every request is recorded in `seen`.
export async function pageOnService(browser, svc, { viewport = { width: 800, height: 600 } } = {}) {
  const SERVICE = "http://127.0.0.1:4700";
  const context = await browser.newContext({ viewport });
  const real = new URL(svc.base).origin;
  const seen = [];
  await context.route("**/*", async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.protocol === "data:" || url.protocol === "blob:") return route.fallback();
    if (url.origin !== SERVICE && url.origin !== real) return route.abort("blockedbyclient");
    const headers = { ...req.headers() };
    if (headers.origin === SERVICE) headers.origin = real;
    seen.push({ method: req.method(), path: url.pathname, body: req.postData() });
    try {
      const response = await route.fetch({ url: real + url.pathname + url.search, headers });
      // The service allowed the origin it was shown; the browser checks the page's own.
      const answered = response.headers();
      if (answered["access-control-allow-origin"] === real) answered["access-control-allow-origin"] = SERVICE;
      await route.fulfill({ response, headers: answered });
    } catch {
      // the service is gone, or the page closed while its request was on the way
      await route.abort("connectionrefused").catch(() => {});
    }
  });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  return { page, seen };
}

// One call to the service, answering the decoded JSON body (or null); a status outside 2xx fails.
export async function callService(base, method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + route, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: HTTP ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Fails, naming them, when this build of the service lacks any of the routes, asked of a throwaway
// instance with its own data folder (asking sends the changing routes a body, which would change
// the player).
export async function requireRoutesOfNewService(routes) {
  const dir = tempDir("orvek-probe-");
  const svc = await startService({ addr: "127.0.0.1:" + (await freePort()), dataDir: dir });
  try {
    await requireRoutes(svc.base, routes);
  } finally {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
