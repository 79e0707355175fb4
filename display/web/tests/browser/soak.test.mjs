// Memory over a long run: the real renderer and modules through 10,000 advances of the loop, and the
// remote-control bridge through 1,000 replaced hub connections with join codes and emoji, with the
// JS heap, DOM and listeners measured after a warm-up and after each third. Items last a few
// milliseconds, so the run is as fast as the page can load the next picture. (The few KiB a third
// still adds are the browser's record of the test's network requests, kept for the inspector
// that drives it: a heap snapshot diff shows nothing of the page's own growing.)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, FakeService, SERVICE } from "../lib/browser.mjs";
import { serveDisplay } from "../lib/fixtures.mjs";
import { serveMedia, serveCursors, serveNewspaper, mediaItem } from "../lib/media.mjs";

const ADVANCES = Number(process.env.ORVEK_SOAK_ADVANCES || 10000);
const WARMUP = Math.min(1000, Math.floor(ADVANCES / 10));
const RECONNECTS = Number(process.env.ORVEK_SOAK_RECONNECTS || 1000);

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

test(`the JS heap stays flat over ${ADVANCES} advances and ${RECONNECTS} hub reconnects`, { timeout: 30 * 60 * 1000 }, async () => {
  const fake = new FakeService({ realOutside: true });
  const short = { durationSec: 0.005 };
  const plan = {
    version: 4,
    playlistId: "pl-soak",
    items: [
      mediaItem(0, "image", "red.png", short),
      mediaItem(1, "image", "green.png", short),
      {
        index: 2,
        type: "playlist",
        mediaObjectId: "mo-list",
        config: { items_count: 1 },
        nestedItems: [mediaItem(0, "image", "blue.png", short), mediaItem(1, "image", "red.png", short)],
      },
      { index: 3, type: "newspaper", mediaObjectId: "mo-news", config: { widgetId: "w1", postTimeSec: 0.005 }, durationSec: 0.01 },
    ],
  };
  const svc = serveDisplay(fake, { plan });
  svc.hub = { enabled: true, wsUrl: "wss://hub.test/ws?role=screen" };
  serveMedia(fake, { cache: true });
  serveCursors(fake);
  serveNewspaper(fake);
  const page = await newPage(browser, fake, { clock: false });
  // Reports go nowhere and are only counted in the page, so a run of thousands of items is not
  // spent on the route's round trips; what is measured is the page, not the transport.
  await page.addInitScript(() => {
    if (window !== window.top) return;
    const real = window.fetch.bind(window);
    window.__shows = 0;
    window.fetch = (url, init) => {
      const u = new URL(String(url), location.href);
      const method = ((init && init.method) || "GET").toUpperCase();
      if (method !== "GET" && u.origin === "http://127.0.0.1:4700") {
        if (u.pathname === "/playback/event") window.__shows++;
        return Promise.resolve(new Response(u.pathname.startsWith("/state/") ? '{"status":"ok"}' : null, { status: u.pathname.startsWith("/state/") ? 200 : 204 }));
      }
      return real(url, init);
    };
  });
  // The devices hub, answered in the test: pings get their pong, the test pushes the rest.
  const hub = { connections: 0, current: null };
  await page.routeWebSocket(/^wss:\/\/hub\.test\//, (ws) => {
    hub.connections++;
    hub.current = ws;
    ws.onMessage((m) => {
      if (String(m).includes('"devices.ping"')) ws.send(JSON.stringify({ type: "devices.pong" }));
    });
  });
  // Replaces the connection again and again, with a join code now and then and an emoji each time.
  async function driveHub(count) {
    for (let i = 0; i < count; i++) {
      const before = hub.connections;
      await page.evaluate(() => window.OrvekScreenPult.reconnect());
      while (hub.connections === before) await new Promise((r) => setTimeout(r, 5));
      const ws = hub.current;
      if (i === 0) ws.send(JSON.stringify({ type: "screen.caps_changed", caps: "emoji_only", on_air_media: { id: "mo-soak" } }));
      if (i % 50 === 0) ws.send(JSON.stringify({ type: "screen.show_code", code: String(100000 + i), display_sec: 1 }));
      ws.send(JSON.stringify({ type: "emoji", emoji: "🎉" }));
      if (i % 100 === 0) ws.send("not json");
    }
  }

  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.goto(SERVICE + "/display/index.html");

  async function runTo(n) {
    await page.waitForFunction((count) => window.__shows >= count, n, { polling: 200, timeout: 0 });
    fake.log.length = 0;
  }

  // The loop keeps running while it is measured, so one sample may catch a newspaper page or a
  // picture being swapped in; the least of a few samples is the page between items, which a leak
  // still raises.
  async function measure() {
    const samples = [];
    for (let i = 0; i < 6; i++) {
      await cdp.send("HeapProfiler.collectGarbage");
      await cdp.send("HeapProfiler.collectGarbage");
      const heap = await cdp.send("Runtime.getHeapUsage");
      const { metrics } = await cdp.send("Performance.getMetrics");
      const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
      samples.push({ heap: heap.usedSize, nodes: m.Nodes, listeners: m.JSEventListeners, documents: m.Documents });
      await new Promise((r) => setTimeout(r, 40));
    }
    const least = (key) => Math.min(...samples.map((x) => x[key]));
    return { heap: least("heap"), nodes: least("nodes"), listeners: least("listeners"), documents: least("documents") };
  }

  await runTo(WARMUP);
  const warm = await measure();
  const started = Date.now();
  const points = [];
  const driving = driveHub(RECONNECTS);
  for (let i = 1; i <= 3; i++) {
    await runTo(WARMUP + Math.round(((ADVANCES - WARMUP) * i) / 3));
    if (i === 3) {
      await driving;
      // the last join code and bubbles leave the screen before the last measure
      await new Promise((r) => setTimeout(r, 6500));
    }
    points.push(await measure());
  }
  const end = points[points.length - 1];
  const kib = (bytes) => (bytes / 1024).toFixed(0) + " KiB";
  console.log(
    `soak: ${ADVANCES} advances in ${Math.round((Date.now() - started) / 1000)} s; JS heap ${kib(warm.heap)} after ${WARMUP}, then ` +
      points.map((p) => kib(p.heap)).join(", ") +
      ` at each third; DOM nodes ${warm.nodes} → ${end.nodes}; listeners ${warm.listeners} → ${end.listeners}; documents ${warm.documents} → ${end.documents}; ` +
      `hub connections ${hub.connections}`
  );
  // flat: no third of the run adds more than a small, fixed amount
  let last = warm.heap;
  for (const p of points) {
    assert.ok(p.heap - last < 512 * 1024, `heap grew ${kib(p.heap - last)} in a third of the run`);
    last = p.heap;
  }
  assert.ok(end.nodes <= warm.nodes + 50, "DOM nodes " + warm.nodes + " → " + end.nodes);
  assert.ok(end.listeners <= warm.listeners + 20, "listeners " + warm.listeners + " → " + end.listeners);
  assert.ok(hub.connections > RECONNECTS, "hub connections " + hub.connections);
  assert.equal(await page.$$eval(".screen-pult-emoji-bubble", (l) => l.length), 0, "every bubble left");
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});
