// The settings, about and monitoring pages in Chromium against the real service: the local-mode
// switch with queued uploads, the saved playlist and window size as the service stores them, and
// the validation texts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import fs from "node:fs";
import { launch, SERVICE, until } from "../lib/browser.mjs";
import { MEDIA_DIR } from "../lib/media.mjs";
import { SERVICE_BIN, requireBuilt, freePort, startService, requireRoutesOfNewService, tempDir, pageOnService, callService } from "../lib/service.mjs";

const SETTINGS_ROUTES = [
  ["GET", "/display/setup.html"],
  ["GET", "/config/public"],
  ["GET", "/config/window-layout"],
  ["GET", "/local/editor"],
  ["POST", "/local/enable"],
  ["PUT", "/local/schedule"],
  ["PUT", "/local/playlist"],
  ["POST", "/local/media"],
];

let browser;
before(async () => {
  requireBuilt(SERVICE_BIN);
  browser = await launch();
});
after(async () => browser && (await browser.close()));

async function withService(routes, fn) {
  await requireRoutesOfNewService(routes);
  const dir = tempDir("orvek-p3-settings-");
  const svc = await startService({ addr: "127.0.0.1:" + (await freePort()), dataDir: dir });
  try {
    await fn(svc);
  } finally {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("the settings page switches the real service to local mode with two queued files and edits what it stored", { timeout: 120000 }, async () => {
  await withService(SETTINGS_ROUTES, async (svc) => {
    const { page } = await pageOnService(browser, svc);
    const text = (sel) => page.textContent(sel);
    const button = () => page.$eval("#local-save-btn", (b) => ({ text: b.textContent, disabled: b.disabled }));
    await page.goto(SERVICE + "/display/setup.html");
    await until(async () => (await button()).text === "Включить локальный режим", { message: "the page loaded" });
    assert.equal((await button()).disabled, false);

    // local mode is off: the panels ignore the mouse, the keyboard reaches them
    await page.focus("#media-add-btn");
    await page.keyboard.press("Enter");
    const chooser = page.waitForEvent("filechooser");
    await page.focus("#media-add-file");
    await page.keyboard.press("Enter");
    await (await chooser).setFiles([path.join(MEDIA_DIR, "red.png"), path.join(MEDIA_DIR, "orange.webm")]);
    await until(async () => (await page.locator(".settings__playlist-item--pending").count()) === 2, { message: "two queued rows" });
    assert.equal(await text("#settings-success"), "Файл в очереди — нажмите «Сохранить и включить»");

    await page.click("#local-save-btn");
    await until(async () => (await text("#settings-success")) === "Сохранено" || (await text("#settings-error")) !== "", { message: "save" });
    assert.equal(await text("#settings-error"), "");
    assert.equal(await text("#settings-success"), "Сохранено");
    const editor = await callService(svc.base, "GET", "/local/editor");
    assert.equal(editor.mode, "local");
    assert.deepEqual(
      editor.items.map((r) => [r.type, r.filename, r.durationSec]),
      [
        ["image", "red.png", 10],
        ["video", "orange.webm", 10],
      ]
    );
    assert.deepEqual(editor.mediaFiles.slice().sort(), ["orange.webm", "red.png"]);
    const plan = await callService(svc.base, "GET", "/plan");
    assert.equal(plan.items.length, 2);
    assert.deepEqual(await button(), { text: "Сохранить", disabled: true });
    assert.equal(await page.locator(".settings__playlist-item--pending").count(), 0);

    // the button follows the changes
    const duration = page.locator("#playlist-list .settings__item-duration input").first();
    await duration.fill("3");
    assert.equal((await button()).disabled, false);
    await duration.fill("10");
    assert.equal((await button()).disabled, true);

    // the page's own checks, before anything is sent
    await page.click("[data-local-tab=settings]");
    await page.fill("#schedule-end", "7");
    await page.click("#local-save-btn");
    await until(async () => (await text("#settings-error")) === "Укажите расписание: часы и минуты");
    await page.fill("#schedule-end", "2330");
    await page.check("#window-mode-fixed");
    await page.fill("#window-width", "");
    await page.click("#local-save-btn");
    await until(async () => (await text("#settings-error")) === "Укажите ширину и высоту окна");
    await page.click("[data-local-tab=playlist]");
    await page.click("#media-add-btn");
    await page.click("#media-add-stream");
    await page.fill("#stream-url", "http://cam.example/live.m3u8");
    await page.click("#stream-form button[type=submit]");
    assert.equal(await text("#settings-error"), "Укажите адрес потока по HTTPS");
    await page.click("#stream-cancel-btn");

    // a new duration, hours and window size reach the service
    await duration.fill("3");
    await page.click("[data-local-tab=settings]");
    await page.fill("#window-width", "1280.6");
    await page.fill("#window-height", "720");
    await page.click("#local-save-btn");
    await until(async () => (await text("#settings-success")) === "Сохранено", { message: "second save" });
    const after = await callService(svc.base, "GET", "/local/editor");
    assert.equal(after.endTime, "23:30");
    assert.equal(after.items[0].durationSec, 3);
    const layout = await callService(svc.base, "GET", "/config/window-layout");
    assert.deepEqual([layout.mode, layout.width, layout.height], ["fixed", 1281, 720]);
    assert.equal(await page.inputValue("#window-width"), "1281");
    assert.deepEqual(await button(), { text: "Сохранить", disabled: true });
    assert.equal(await page.$eval("#local-tab-dot", (d) => d.title), "Режим включён");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test("about and monitoring pages on the real service: component list, and no monitoring in a production build", { timeout: 60000 }, async () => {
  await withService([["GET", "/display/about.html"], ["GET", "/config/public"], ["GET", "/config/component-manifest"]], async (svc) => {
    const { page } = await pageOnService(browser, svc);
    await page.goto(SERVICE + "/display/about.html");
    await until(async () => (await page.textContent("#about-version")) !== "Загрузка…");
    const cfg = await callService(svc.base, "GET", "/config/public");
    const manifest = await callService(svc.base, "GET", "/config/component-manifest");
    assert.notEqual(await page.textContent("#about-version"), "Сервис недоступен");
    const lines = await page.$$eval("#about-components li", (l) => l.map((e) => e.textContent));
    const service = manifest.components.find((c) => c.id === "orvek-player:service");
    assert.equal(lines[0], service.name + " " + service.version);
    assert.equal(lines.length, manifest.components.length);
    assert.equal(await page.textContent("#about-device-id"), cfg.deviceId || "—");
    assert.equal(await page.isVisible("#about-player-section"), false, "an unlinked player has no player id");

    // no build configuration: a production build, whose monitoring page leads back at once
    assert.notEqual(cfg.monitoringAvailable, true);
    await page.goto(SERVICE + "/display/monitoring.html");
    await until(() => page.url().endsWith("/display/index.html"), { message: "back to the display page" });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
