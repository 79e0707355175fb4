// A jsdom window with the page scripts loaded, a fake service behind fetch and a fake clock, so
// timers and polls run in virtual time.
import { JSDOM } from "jsdom";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const SERVICE = "http://127.0.0.1:4700";

export function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

export class FakeClock {
  constructor(start = Date.UTC(2026, 5, 15, 9, 0, 0)) {
    this.now = start;
    this.timers = new Map();
    this.nextId = 1;
  }

  install(window) {
    const clock = this;
    window.setTimeout = (fn, ms = 0, ...args) => clock.#add(fn, ms, args, false);
    window.setInterval = (fn, ms = 0, ...args) => clock.#add(fn, ms, args, true);
    window.clearTimeout = (id) => clock.timers.delete(id);
    window.clearInterval = (id) => clock.timers.delete(id);
    const RealDate = window.Date;
    class FakeDate extends RealDate {
      constructor(...args) {
        if (args.length === 0) super(clock.now);
        else super(...args);
      }
      static now() {
        return clock.now;
      }
    }
    window.Date = FakeDate;
  }

  #add(fn, ms, args, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, args, due: this.now + delay, every: repeat ? Math.max(1, delay) : 0 });
    return id;
  }

  pending() {
    return this.timers.size;
  }

  // Runs every timer that falls due within ms, in order, settling promise chains after each.
  async advance(ms) {
    const target = this.now + ms;
    await flush();
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, t] of this.timers) {
        if (t.due <= target && (next === null || t.due < next.due || (t.due === next.due && id < nextId))) {
          next = t;
          nextId = id;
        }
      }
      if (!next) break;
      this.now = Math.max(this.now, next.due);
      if (next.every) next.due += next.every;
      else this.timers.delete(nextId);
      next.fn(...next.args);
      await flush();
    }
    this.now = target;
    await flush();
  }
}

// Answers fetch from a table of "METHOD /path" handlers and records every request.
export class FakeFetch {
  constructor() {
    this.handlers = new Map();
    this.log = [];
    this.down = false;
    this.held = [];
  }

  on(method, route, handler) {
    this.handlers.set(method + " " + route, handler);
    return this;
  }

  json(method, route, value, status = 200) {
    return this.on(method, route, () => ({ status, json: typeof value === "function" ? value() : value }));
  }

  requests(method, route) {
    return this.log.filter((r) => r.method === method && r.path === route);
  }

  bodies(method, route) {
    return this.requests(method, route).map((r) => r.body);
  }

  fetch = (url, init = {}) => {
    const u = new URL(String(url), SERVICE);
    const method = (init.method || "GET").toUpperCase();
    let body = init.body;
    if (typeof body === "string") {
      try {
        body = JSON.parse(body);
      } catch {
        // keep the text
      }
    }
    const entry = { method, path: u.pathname, url: u.href, origin: u.origin, body, init };
    this.log.push(entry);
    if (this.down) return Promise.reject(new TypeError("Failed to fetch"));
    const handler = this.handlers.get(method + " " + u.pathname);
    const answer = handler ? handler(entry) : method === "GET" ? { status: 404, body: "404 page not found" } : { status: 204 };
    return Promise.resolve(answer).then((a) => {
      if (a === "fail") throw new TypeError("Failed to fetch");
      if (a && typeof a.then === "function") return a;
      return toResponse(a);
    });
  };

  // A handler answer that stays open until the test releases it.
  hold() {
    let release;
    const p = new Promise((resolve) => (release = resolve));
    this.held.push(release);
    return p.then(toResponse);
  }
}

function toResponse(a) {
  if (!a) return new Response(null, { status: 204 });
  const status = a.status || 200;
  const nullBody = status === 204 || status === 304;
  if (a.json !== undefined) {
    return new Response(nullBody ? null : JSON.stringify(a.json), {
      status,
      headers: { "Content-Type": "application/json" },
    });
  }
  return new Response(nullBody ? null : a.body == null ? "" : String(a.body), { status });
}

export function readWebFile(rel) {
  return fs.readFileSync(path.join(WEB_DIR, rel), "utf8");
}

// Builds a window, installs the fakes, then runs the named page scripts in order, after service.js,
// which every page loads first.
export function makeWindow({ html, scripts = [], fetch, clock, url = SERVICE + "/display/index.html", before } = {}) {
  const dom = new JSDOM(html || "<!doctype html><html><head></head><body></body></html>", {
    url,
    runScripts: "outside-only",
    pretendToBeVisual: true,
  });
  const { window } = dom;
  window.fetch = fetch ? fetch.fetch : () => Promise.reject(new TypeError("Failed to fetch"));
  if (clock) clock.install(window);
  window.console.warn = () => {};
  if (before) before(window);
  for (const s of ["service.js", ...scripts]) window.eval(readWebFile(s));
  return window;
}

// The display page's own markup (scripts stripped), so page scripts find their elements.
export function indexMarkup() {
  return readWebFile("index.html").replace(/<script[\s\S]*?<\/script>/g, "");
}
