// Launches Debian's Chromium through playwright-core and routes every request: the fixed service
// address goes to an in-test fake, the stored copy of the pages to the folder on disk, anything
// else is refused and recorded, so no request leaves the machine.
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const FIXTURES_DIR = path.resolve(WEB_DIR, "tests/fixtures");
export const SERVICE = "http://127.0.0.1:4700";
// Stands in for the display program's own scheme: another loopback origin, answered by the route.
export const STORED = "http://127.0.0.1:4701";

const CHROMIUM = process.env.ORVEK_CHROMIUM || "/usr/bin/chromium";

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webm": "video/webm",
  ".ts": "video/mp2t",
  ".m3u8": "application/vnd.apple.mpegurl",
  ".json": "application/json",
};

// With `loopback` the browser may reach 127.0.0.1 itself (a test in a private network namespace
// that talks to a real service); else every request must be answered by a route of the test.
export async function launch({ loopback = false } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--no-first-run",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-default-apps",
      "--disable-extensions",
      // nothing resolves by name, so nothing can be fetched from outside even by mistake
      loopback ? "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" : "--host-resolver-rules=MAP * ~NOTFOUND",
      // pages answered by a route count as public; with `loopback` they may still reach a peer on
      // 127.0.0.1 (the fake hub's WebSocket), as the real pages on the service's origin do
      ...(loopback ? ["--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests"] : []),
    ],
  });
}

// Where a page file is looked up: test fixtures replace the outside renderer scripts, so the
// loop's contract is exercised without real media whatever the folder holds; with `real` the
// folder's own renderer and modules are served.
function pageFile(rel, real = false) {
  const clean = path.posix.normalize("/" + rel).slice(1);
  if (clean.startsWith("tests/")) return null;
  const bases = real ? [WEB_DIR] : [path.join(FIXTURES_DIR, "web"), WEB_DIR];
  for (const base of bases) {
    const file = path.join(base, clean);
    if (!file.startsWith(base + path.sep)) return null;
    if (fs.existsSync(file) && fs.statSync(file).isFile()) return file;
  }
  return null;
}

export function staticAnswer(rel, real = false) {
  const file = pageFile(rel || "index.html", real);
  if (!file) return { status: 404, contentType: "text/plain", body: "404 page not found" };
  return {
    status: 200,
    contentType: MIME[path.extname(file)] || "application/octet-stream",
    body: fs.readFileSync(file),
  };
}

// A fake of the local service: a table of handlers by "METHOD /path", a request log with bodies,
// and a switch that makes it look down (connection refused).
export class FakeService {
  // realOutside: serve the folder's own renderer and media-object scripts instead of the stand-ins.
  constructor({ realOutside = false } = {}) {
    this.realOutside = realOutside;
    this.prefixes = [];
    this.handlers = new Map();
    this.log = [];
    this.down = false;
    this.foreign = [];
  }

  on(method, route, handler) {
    this.handlers.set(method + " " + route, handler);
    return this;
  }

  // Handles every path under a prefix (checked after the exact routes).
  prefix(method, route, handler) {
    this.prefixes.push({ method, route, handler });
    return this;
  }

  // Answers a fixed JSON record (or a function of the request giving one).
  json(method, route, value, status = 200) {
    return this.on(method, route, (req) => ({
      status,
      json: typeof value === "function" ? value(req) : value,
    }));
  }

  requests(method, route) {
    return this.log.filter((r) => r.method === method && r.path === route);
  }

  bodies(method, route) {
    return this.requests(method, route).map((r) => r.body);
  }

  async attach(context) {
    await context.route("**/*", async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      if (url.protocol === "data:" || url.protocol === "blob:") return route.fallback();
      const origin = url.origin;
      if (origin === SERVICE) return this.#serve(route, request, url);
      if (origin === STORED) return route.fulfill(staticAnswer(url.pathname.slice(1), this.realOutside));
      this.foreign.push(request.url());
      return route.abort("blockedbyclient");
    });
  }

  async #serve(route, request, url) {
    const method = request.method();
    const origin = request.headers()["origin"];
    const cors = origin
      ? {
          "Access-Control-Allow-Origin": origin,
          "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
          "Access-Control-Allow-Headers": "Content-Type",
          Vary: "Origin",
        }
      : {};
    if (method === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    let body = null;
    const raw = request.postData();
    if (raw != null) {
      try {
        body = JSON.parse(raw);
      } catch {
        body = raw;
      }
    }
    const entry = { method, path: url.pathname, query: url.searchParams, origin: origin || null, body, at: Date.now() };
    this.log.push(entry);
    if (this.down) return route.abort("connectionrefused");
    if (method === "GET" && url.pathname.startsWith("/display/")) {
      const answer = staticAnswer(url.pathname.slice("/display/".length), this.realOutside);
      return route.fulfill({ ...answer, headers: cors });
    }
    let handler = this.handlers.get(method + " " + url.pathname);
    if (!handler) {
      const p = this.prefixes.find((x) => x.method === method && url.pathname.startsWith(x.route));
      if (p) handler = p.handler;
    }
    if (!handler) {
      const fallback = method === "POST" ? { status: 204 } : { status: 404, json: { error: "not found" } };
      return this.#reply(route, fallback, cors);
    }
    const answer = await handler(entry);
    if (answer === "abort") return route.abort("connectionrefused");
    return this.#reply(route, answer || { status: 204 }, cors);
  }

  #reply(route, answer, cors) {
    const headers = { ...cors, ...(answer.headers || {}) };
    if (answer.json !== undefined) {
      return route.fulfill({
        status: answer.status || 200,
        headers,
        contentType: "application/json",
        body: JSON.stringify(answer.json),
      });
    }
    return route.fulfill({
      status: answer.status || 200,
      headers,
      contentType: answer.contentType || "text/plain",
      body: answer.body || "",
    });
  }
}

// Polls a condition in real time (for answers that travel through the route) with a generous bound.
export async function until(fn, { timeout = 15000, step = 20, message = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + message);
    await new Promise((r) => setTimeout(r, step));
  }
}

// Moves the page's fake clock in small steps, letting routed answers arrive between them, until
// the condition holds. Answers the virtual time that passed.
export async function stepUntil(page, cond, { step = 100, max = 120000, message = "condition" } = {}) {
  let passed = 0;
  for (;;) {
    if (await cond()) return passed;
    if (passed >= max) throw new Error(`not reached within ${max} ms of page time: ${message}`);
    await page.clock.runFor(step);
    passed += step;
    await new Promise((r) => setTimeout(r, 5));
  }
}

// clock: "paused" (a fake clock the test moves), "running" (fake, but moving with real time, for
// real media) or false (none).
export async function newPage(browser, fake, { clockAt = Date.UTC(2026, 5, 15, 9, 0, 0), clock = "paused" } = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  await fake.attach(context);
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on("pageerror", (e) => page.consoleErrors.push(String(e)));
  if (clock) await page.clock.install({ time: clockAt });
  if (clock === "paused") {
    // the installed clock runs until paused: on a loaded machine it may be past the mark already
    for (let ahead = 1000; ; ahead *= 4) {
      const now = await page.evaluate(() => Date.now());
      try {
        await page.clock.pauseAt(Math.max(clockAt + 1000, now + ahead));
        break;
      } catch (e) {
        if (ahead > 600000 || !/past/.test(String(e))) throw e;
      }
    }
  }
  return page;
}
