// The display page in Chromium against the real service in local mode: the pages, the plan, the
// media and the stream proxy all come from the service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, SERVICE, until } from "../lib/browser.mjs";
import {
  SERVICE_BIN,
  PLAYBACK_ROUTES,
  requireBuilt,
  freePort,
  startService,
  startStreamSource,
  localPlaylist,
  requireRoutes,
  tempDir,
  pageOnService as libPageOnService,
} from "../lib/service.mjs";
import fs from "node:fs";

let browser;
before(async () => {
  requireBuilt(SERVICE_BIN);
  browser = await launch();
});
after(async () => browser && (await browser.close()));

// The display page on the real service; `shows` are the show reports it sent.
async function pageOnService(svc) {
  const { page, seen } = await libPageOnService(browser, svc);
  return { page, seen, shows: () => seen.filter((r) => r.method === "POST" && r.path === "/playback/event").map((r) => JSON.parse(r.body)) };
}

test("an image and a WebM video play in a loop from the real service and report each show", { timeout: 120000 }, async () => {
  const dir = tempDir("orvek-p2-svc-");
  const svc = await startService({ addr: "127.0.0.1:" + (await freePort()), dataDir: dir });
  try {
    await requireRoutes(svc.base, PLAYBACK_ROUTES);
    await localPlaylist(svc.base, {
      files: ["red.png", "orange.webm"],
      rows: [
        { mediaObjectId: "", type: "image", filename: "red.png", durationSec: 5 },
        { mediaObjectId: "", type: "video", filename: "orange.webm", durationSec: 1 },
      ],
    });
    const { page, shows } = await pageOnService(svc);
    await page.goto(SERVICE + "/display/index.html");
    await until(() => shows().length >= 5, { timeout: 60000, message: "two rounds" });
    assert.deepEqual(shows().slice(0, 5).map((s) => [s.type, s.index]), [
      ["image", 0],
      ["video", 1],
      ["image", 0],
      ["video", 1],
      ["image", 0],
    ]);
    assert.ok(await page.$eval("#playback-image", (i) => i.currentSrc.endsWith("/media/red.png") && i.naturalWidth > 0));
    // local mode writes the cloud event log lines to the service log as well
    await until(() => /\[media:playlist\] Show 2\/2: video/.test(svc.log()), { message: "show lines in the service log" });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("an HLS stream on loopback plays through the service's stream proxy and advances after its time", { timeout: 120000 }, async () => {
  const dir = tempDir("orvek-p2-hls-");
  const source = await startStreamSource(dir);
  // the proxy must trust the source's certificate (its built-in fetch and its curl fallback)
  const svc = await startService({
    addr: "127.0.0.1:" + (await freePort()),
    dataDir: dir,
    env: { SSL_CERT_FILE: source.caFile, CURL_CA_BUNDLE: source.caFile },
  });
  try {
    await requireRoutes(svc.base, [...PLAYBACK_ROUTES, ["GET", "/stream/fetch"]]);
    await localPlaylist(svc.base, {
      files: ["red.png"],
      rows: [
        { mediaObjectId: "", type: "stream", streamUrl: source.base + "hls/index.m3u8", durationSec: 4 },
        { mediaObjectId: "", type: "image", filename: "red.png", durationSec: 2 },
      ],
    });
    const { page, seen, shows } = await pageOnService(svc);
    await page.goto(SERVICE + "/display/index.html");
    await until(() => page.$eval("#playback-video", (v) => v.readyState >= 2 && !v.classList.contains("playback-media--buffering")), {
      timeout: 30000,
      message: "the stream's first frame",
    });
    await until(() => shows().length >= 2, { timeout: 30000, message: "the image after the stream" });
    assert.deepEqual(shows().slice(0, 2).map((s) => s.type), ["stream", "image"]);
    const proxied = seen.filter((r) => r.path === "/stream/fetch").length;
    assert.ok(proxied >= 3, "playlist and segments through the proxy: " + proxied);
    assert.ok(source.requests.includes("hls/seg0.ts"), "the source served the segments: " + source.requests);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await svc.stop();
    await source.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
