// Makes the README's pictures: the pairing screen of an unlinked player, and of local mode the
// settings page with a local playlist and the display page playing an image with the operator's bar
// and menu open. The pages and the media
// renderer are the real ones; the service is the page tests' fake. Usage:
//   node display/web/tests/readme-screenshots.mjs [output folder, default docs/]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch, newPage, FakeService, SERVICE, WEB_DIR, until } from "./lib/browser.mjs";
import { serveLocal } from "./lib/local.mjs";

const out = path.resolve(process.argv[2] || path.join(WEB_DIR, "../../docs"));
fs.mkdirSync(out, { recursive: true });
const VIEW = { width: 800, height: 450 };

const POSTER = `<!doctype html><html><body style="margin:0;width:800px;height:450px;display:flex;align-items:center;
justify-content:center;flex-direction:column;background:#14325c;color:#fff;font-family:'DejaVu Sans',sans-serif">
<div style="font-size:54px;font-weight:700">Добро пожаловать</div>
<div style="font-size:26px;margin-top:14px;color:#ffd166">Фойе · сеанс в 19:30</div></body></html>`;

const browser = await launch();
try {
  // the picture the display plays, made by the browser itself
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvek-shots-"));
  const poster = path.join(tmp, "poster.png");
  {
    const context = await browser.newContext({ viewport: VIEW });
    const page = await context.newPage();
    await page.setContent(POSTER);
    await page.screenshot({ path: poster });
    await context.close();
  }

  // an unlinked player: the pairing QR on the display page
  {
    const fake = new FakeService();
    fake.json("GET", "/config/public", { linked: false, localMode: false, environment: "", buildEnvironment: "", productVersion: "4.3.29" });
    fake.json("GET", "/state", { playbackActive: true, planOk: false, inventoryOk: false });
    fake.json("GET", "/pairing/status", { state: "pending", qr: '{"k":"c2VjcmV0LWtleS1vZi10aGUtc2Vzc2lvbg","s":"5a1d7c2e-0d4e-4b8e-9a55-1b2c3d4e5f60"}' });
    fake.json("GET", "/config/window-layout", { mode: "fullscreen", localMode: false });
    fake.json("GET", "/devices/hub-screen-session", { enabled: false });
    const page = await newPage(browser, fake, { clock: false });
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(SERVICE + "/display/index.html");
    await until(() => page.isVisible("#link-qr-wrapper"), { message: "pairing QR" });
    await new Promise((r) => setTimeout(r, 300));
    await page.screenshot({ path: path.join(out, "pairing.png") });
    await page.context().close();
  }

  // settings: local mode on, a playlist of the poster, a video and a stream
  {
    const fake = new FakeService();
    serveLocal(fake, {
      localMode: true,
      startTime: "09:00",
      endTime: "23:00",
      items: [
        { mediaObjectId: "1", type: "image", name: "poster.png", filename: "poster.png", durationSec: 15 },
        { mediaObjectId: "2", type: "video", name: "trailer.mp4", filename: "trailer.mp4", durationSec: 10 },
        { mediaObjectId: "3", type: "stream", name: "https://cam.example/foyer/index.m3u8", filename: "https://cam.example/foyer/index.m3u8", streamUrl: "https://cam.example/foyer/index.m3u8", durationSec: 60 },
      ],
    });
    const page = await newPage(browser, fake, { clock: false });
    await page.setViewportSize({ width: 720, height: 540 });
    await page.goto(SERVICE + "/display/setup.html");
    await until(() => page.evaluate(() => document.getElementById("local-tab-dot").title === "Режим включён"));
    await page.screenshot({ path: path.join(out, "local-settings.png") });
    await page.context().close();
  }

  // the display page playing the poster, bar and menu shown
  {
    const fake = new FakeService({ realOutside: true });
    const plan = {
      version: 4,
      playlistId: "00000000-0000-4000-8000-000000000002",
      items: [{ index: 0, type: "image", mediaObjectId: "1", mediaId: "poster.png", localPath: "/var/lib/OrvekPlayer/cache/media/poster.png", durationSec: 15, config: {} }],
    };
    fake.json("GET", "/config/public", { linked: false, localMode: true, environment: "", buildEnvironment: "", productVersion: "4.3.29" });
    fake.json("GET", "/state", { playbackActive: true, planOk: true, inventoryOk: true });
    fake.json("GET", "/plan", plan);
    fake.json("GET", "/config/window-layout", { mode: "fullscreen", localMode: true });
    fake.on("GET", "/media/poster.png", () => ({ status: 200, contentType: "image/png", body: fs.readFileSync(poster) }));
    const page = await newPage(browser, fake, { clock: false });
    await page.setViewportSize(VIEW);
    await page.goto(SERVICE + "/display/index.html");
    await until(() => page.$eval("#playback-image", (i) => !i.classList.contains("hidden") && i.naturalWidth > 0), { message: "poster on screen" });
    await page.mouse.move(400, 200);
    await page.click("#player-top-bar-menu-btn");
    await new Promise((r) => setTimeout(r, 400));
    await page.screenshot({ path: path.join(out, "local-display.png") });
    await page.context().close();
  }
  fs.rmSync(tmp, { recursive: true, force: true });
  console.log("screenshots in " + out);
} finally {
  await browser.close();
}
