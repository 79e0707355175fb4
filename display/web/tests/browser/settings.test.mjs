// The settings page in Chromium against a fake of the service's local-mode routes: queued files
// and the switch to local mode, the save button, validation, the playlist editor, the native
// file commands and the page's address.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launch, newPage, FakeService, SERVICE, until } from "../lib/browser.mjs";
import { MEDIA_DIR } from "../lib/media.mjs";
import { serveLocal, installBridge } from "../lib/local.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const ROWS = [
  { mediaObjectId: "m1", type: "image", name: "red.png", filename: "red.png", durationSec: 5 },
  { mediaObjectId: "m2", type: "video", name: "orange.webm", filename: "orange.webm", durationSec: 10 },
  { mediaObjectId: "m3", type: "stream", name: "https://cam.example/live/index.m3u8", filename: "https://cam.example/live/index.m3u8", streamUrl: "https://cam.example/live/index.m3u8", durationSec: 60 },
  { mediaObjectId: "m4", type: "image", name: "blue.png", filename: "blue.png", durationSec: 7 },
];

// Every settings page a test opens must have run without a script error.
const opened = [];
afterEach(() => {
  for (const page of opened.splice(0)) assert.deepEqual(page.consoleErrors, []);
});

async function settingsPage(fake, { query = "", bridge = null } = {}) {
  const page = await newPage(browser, fake, { clock: false });
  opened.push(page);
  if (bridge) await page.addInitScript(installBridge, bridge);
  await page.goto(SERVICE + "/display/setup.html" + query);
  await until(() => page.evaluate(() => !document.getElementById("local-tab-dot").title.startsWith("Загрузка")), { message: "loaded" });
  return page;
}

const text = (page, sel) => page.textContent(sel);
const saveBtn = (page) => page.$eval("#local-save-btn", (b) => ({ text: b.textContent, disabled: b.disabled }));
const labels = (page) => page.$$eval("#playlist-list .settings__item-name", (l) => l.map((e) => e.textContent));
const success = (page) => text(page, "#settings-success");
const error = (page) => text(page, "#settings-error");

// The local panels ignore the mouse while local mode is off; the keyboard still reaches them.
async function press(page, selector) {
  await page.focus(selector);
  await page.keyboard.press("Enter");
}

test("with local mode off two chosen files queue; saving switches local mode on, uploads both and stores the playlist", async () => {
  const fake = new FakeService();
  const s = serveLocal(fake, { localMode: false });
  const page = await settingsPage(fake);

  assert.deepEqual(await saveBtn(page), { text: "Включить локальный режим", disabled: false });
  assert.equal(await page.$eval("#local-tab-dot", (d) => d.title), "Режим не включён");
  assert.equal(await page.$eval("#local-panel-playlist", (p) => getComputedStyle(p).pointerEvents), "none");
  assert.equal(new URL(page.url()).search, "?tab=local&view=playlist");

  await press(page, "#media-add-btn");
  const chooser = page.waitForEvent("filechooser");
  await press(page, "#media-add-file");
  await (await chooser).setFiles([path.join(MEDIA_DIR, "red.png"), path.join(MEDIA_DIR, "orange.webm")]);
  await until(async () => (await labels(page)).length === 2, { message: "two queued rows" });
  assert.equal(await success(page), "Файл в очереди — нажмите «Сохранить и включить»");
  assert.equal(await page.$$eval(".settings__playlist-item--pending", (l) => l.length), 2);
  assert.equal(fake.requests("POST", "/local/media").length, 0, "nothing uploaded while local mode is off");

  const before = fake.log.length;
  await page.click("#local-save-btn");
  await until(async () => (await success(page)) === "Сохранено", { message: "saved" });
  const after = () => fake.log.slice(before).map((r) => r.method + " " + r.path);
  assert.deepEqual(
    after().filter((r) => !/ \/(display|config\/window-layout)/.test(r)),
    // the second read of the configuration is the cloud tab's, reloaded once local mode is on
    ["POST /local/enable", "POST /local/media", "POST /local/media", "PUT /local/playlist", "GET /config/public", "GET /config/public"]
  );
  // the new layout is asked for at once
  await until(() => after().lastIndexOf("GET /config/window-layout") > after().indexOf("PUT /local/playlist"), { message: "layout refresh" });
  assert.deepEqual(fake.bodies("POST", "/local/enable"), [{ startTime: "08:00", endTime: "22:00", screenResolution: "" }]);
  assert.deepEqual(fake.bodies("PUT", "/local/playlist"), [
    {
      items: [
        { mediaObjectId: "", type: "image", name: "red.png", filename: "red.png", durationSec: 10 },
        { mediaObjectId: "", type: "video", name: "orange.webm", filename: "orange.webm", durationSec: 10 },
      ],
    },
  ]);
  assert.deepEqual(await labels(page), ["red.png", "orange.webm"]);
  assert.equal(await page.$$eval(".settings__playlist-item--pending", (l) => l.length), 0);
  assert.deepEqual(await saveBtn(page), { text: "Сохранить", disabled: true });
  assert.equal(await page.$eval("#local-tab-dot", (d) => d.title), "Режим включён");
  assert.equal(await page.$eval("#local-panel-playlist", (p) => getComputedStyle(p).pointerEvents), "auto");
  assert.equal(s.localMode, true);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

// The display's web engine sends a click to the node that the press and the release still share; a
// press whose node has left the page by the release clicks nothing. Chromium clicks the button all
// the same, so the page notes, for each real press and release, where the display would click.
function noteDisplayClicks() {
  const under = (e) => {
    const at = document.caretRangeFromPoint(e.clientX, e.clientY);
    return at ? at.startContainer : e.target;
  };
  let pressed = null;
  window.__displayClicks = [];
  document.addEventListener("mousedown", (e) => (pressed = under(e)), true);
  document.addEventListener(
    "mouseup",
    (e) => {
      const released = under(e);
      let shared = pressed;
      while (shared && !shared.contains(released)) shared = shared.parentNode;
      const target = shared && shared.nodeType !== Node.ELEMENT_NODE ? shared.parentElement : shared;
      window.__displayClicks.push(target ? target.id || target.nodeName : null);
    },
    true
  );
}

test("after typing into a field, the first click on the save button acts, as the display would click it", async () => {
  const fake = new FakeService();
  const s = serveLocal(fake, { localMode: false });
  const page = await settingsPage(fake, { query: "?tab=local" });
  await page.evaluate(noteDisplayClicks);
  const clicks = () => page.evaluate(() => window.__displayClicks.splice(0));

  // "Настройки" with the mouse, then the keyboard into the first field; the panel ignores the mouse
  await page.locator("[data-local-tab=settings]").click();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "schedule-start");
  await page.keyboard.type("1000");
  await clicks();
  await page.locator("#local-save-btn").click({ delay: 150 });
  assert.deepEqual(await clicks(), ["local-save-btn"], "the display would click nothing: the button's text was replaced under the press");
  await until(async () => (await success(page)) === "Сохранено", { message: "local mode on" });
  assert.deepEqual(fake.bodies("POST", "/local/enable"), [{ startTime: "10:00", endTime: "22:00", screenResolution: "" }]);
  assert.equal(s.localMode, true);

  // with local mode on: the end of the hours typed in, then "Сохранить" at once
  await page.focus("#schedule-start");
  await page.keyboard.press("Tab");
  await page.keyboard.type("2130");
  await page.locator("#local-save-btn").click();
  assert.deepEqual(await clicks(), ["local-save-btn"]);
  await until(() => fake.requests("PUT", "/local/schedule").length === 1, { message: "schedule saved" });
  assert.deepEqual(fake.bodies("PUT", "/local/schedule"), [{ startTime: "10:00", endTime: "21:30", screenResolution: "" }]);
  await page.context().close();
});

test("the save button follows the dirty snapshot, and bad times, sizes and stream addresses are refused with the page's texts", async () => {
  const fake = new FakeService();
  const s = serveLocal(fake, { localMode: true, items: ROWS, startTime: "09:00", endTime: "21:00" });
  const page = await settingsPage(fake);
  assert.deepEqual(await saveBtn(page), { text: "Сохранить", disabled: true });

  // a duration changed and changed back leaves nothing to save
  const duration = page.locator("#playlist-list .settings__item-duration input").first();
  await duration.fill("12");
  assert.equal((await saveBtn(page)).disabled, false);
  await duration.fill("5");
  assert.equal((await saveBtn(page)).disabled, true);

  // the stream label: 45 characters and "..." beyond 48
  assert.equal((await labels(page))[2], "https://cam.example/live/index.m3u8");
  await page.click("#media-add-btn");
  await page.click("#media-add-stream");
  assert.equal(await page.evaluate(() => document.activeElement.id), "stream-url");
  await page.fill("#stream-url", "http://cam.example/live.m3u8");
  await page.click("#stream-form button[type=submit]");
  assert.equal(await error(page), "Укажите адрес потока по HTTPS");
  const long = "https://streams.example/a/very/long/path/to/index.m3u8"; // 54 characters
  await page.fill("#stream-url", long);
  await page.fill("#stream-duration", "0");
  await page.click("#stream-form button[type=submit]");
  assert.equal(await success(page), "Поток добавлен — нажмите «Сохранить»");
  assert.equal(await error(page), "");
  assert.equal((await labels(page))[4], long.slice(0, 45) + "...");
  assert.equal(await page.isVisible("#stream-form"), false);

  // a 0 typed into a stream row is saved as 10
  await page.locator("#playlist-list .settings__item-duration input").nth(2).fill("0");

  await page.click("[data-local-tab=settings]");
  assert.equal(new URL(page.url()).searchParams.get("view"), "settings");
  await page.fill("#schedule-start", "7");
  await page.click("#local-save-btn");
  await until(async () => (await error(page)) === "Укажите расписание: часы и минуты");
  await page.fill("#schedule-start", "0930");
  assert.equal(await page.inputValue("#schedule-start"), "09:30");

  await page.check("#window-mode-fixed");
  assert.equal(await page.isVisible("#window-fixed-fields"), true);
  await page.fill("#window-width", "");
  await page.click("#local-save-btn");
  await until(async () => (await error(page)) === "Укажите ширину и высоту окна");
  await page.fill("#window-width", "1280.6");
  await page.click("#local-save-btn");
  await until(async () => (await success(page)) === "Сохранено");

  assert.deepEqual(fake.bodies("PUT", "/local/schedule"), [{ startTime: "09:30", endTime: "21:00", screenResolution: "1281:720" }]);
  const saved = fake.bodies("PUT", "/local/playlist")[0].items;
  assert.equal(saved.length, 5);
  assert.deepEqual(saved[2], { mediaObjectId: "m3", type: "stream", name: ROWS[2].name, filename: ROWS[2].filename, durationSec: 10, streamUrl: ROWS[2].streamUrl });
  assert.deepEqual(saved[4], { mediaObjectId: "", type: "stream", name: long.slice(0, 45) + "...", filename: long.slice(0, 45) + "...", durationSec: 60, streamUrl: long });
  // the stored size stays in the fields
  assert.equal(await page.inputValue("#window-width"), "1281");
  assert.equal(await page.isChecked("#window-mode-fixed"), true);
  assert.deepEqual(await saveBtn(page), { text: "Сохранить", disabled: true });
  assert.equal(s.screenResolution, "1281:720");
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("rows are reordered by dragging the grip, removed, and an emptied list brings the stored playlist back", async () => {
  const fake = new FakeService();
  serveLocal(fake, { localMode: true, items: ROWS, startTime: "09:00", endTime: "21:00" });
  const page = await settingsPage(fake);

  const rows = page.locator("#playlist-list .settings__playlist-item");
  async function dragRow(from, beforeRow) {
    const grip = await rows.nth(from).locator(".settings__grip").boundingBox();
    const target = await rows.nth(beforeRow).boundingBox();
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2 + 3);
    assert.equal(await page.locator(".settings__playlist-item--ghost").count(), 0, "no drag within 5 px");
    // just above the middle of the target row: the drop place is before it
    await page.mouse.move(grip.x + grip.width / 2, target.y + target.height / 2 - 2, { steps: 8 });
    assert.equal(await page.locator(".settings__playlist-item--ghost").count(), 1);
    assert.equal(await page.locator(".settings__playlist-gap").count(), 1);
    await page.mouse.up();
  }
  await dragRow(1, 3);
  assert.deepEqual(await labels(page), ["red.png", "https://cam.example/live/index.m3u8", "orange.webm", "blue.png"]);
  assert.equal(await page.locator(".settings__playlist-item--ghost, .settings__playlist-gap").count(), 0);
  assert.equal((await saveBtn(page)).disabled, false);

  // a press without movement changes nothing
  const grip = await rows.nth(0).locator(".settings__grip").boundingBox();
  await page.mouse.move(grip.x + 3, grip.y + 3);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await labels(page), ["red.png", "https://cam.example/live/index.m3u8", "orange.webm", "blue.png"]);

  for (let i = 0; i < 4; i++) await page.locator("#playlist-list .settings__item-remove").first().click();
  assert.equal(await page.isVisible("#playlist-empty"), true);
  const editorReads = fake.requests("GET", "/local/editor").length;
  await page.click("#local-save-btn");
  await until(async () => (await success(page)) === "Сохранено");
  assert.equal(fake.requests("PUT", "/local/playlist").length, 0);
  assert.equal(fake.requests("GET", "/local/editor").length, editorReads + 1);
  assert.deepEqual(await labels(page), ROWS.map((r) => r.filename));
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("inside the display program: picked paths queue while local mode is off and go up through the native commands on save", async () => {
  const fake = new FakeService();
  serveLocal(fake, { localMode: false, cfg: { localAttractionAvailable: false, buildEnvironment: "production" } });
  const bridge = {
    pick_local_media_file: ["/home/op/Видео/clip.mp4", "/home/op/Видео/bad.mp4", null],
    upload_local_media_from_path: [
      { filename: "clip.mp4", type: "video", mediaLastDir: "/home/op/Видео" },
      { reject: '{"error":"unsupported file type"}' },
    ],
  };
  const page = await settingsPage(fake, { bridge });
  assert.equal(await page.isVisible("#media-add-attraction"), false, "no attraction uploads in this build");

  for (let i = 0; i < 3; i++) {
    await press(page, "#media-add-btn");
    await press(page, "#media-add-file");
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(await labels(page), ["clip.mp4", "bad.mp4"], "a cancelled pick adds nothing");

  await page.click("#local-save-btn");
  await until(async () => (await error(page)) !== "", { message: "the failed upload" });
  // the command's own text reaches the operator
  assert.equal(await error(page), '{"error":"unsupported file type"}');
  const calls = await page.evaluate(() => window.__native.calls);
  assert.deepEqual(
    calls.map((c) => [c.cmd, c.args]),
    [
      ["pick_local_media_file", { defaultDir: null }],
      ["pick_local_media_file", { defaultDir: null }],
      ["pick_local_media_file", { defaultDir: null }],
      ["upload_local_media_from_path", { path: "/home/op/Видео/clip.mp4" }],
      ["upload_local_media_from_path", { path: "/home/op/Видео/bad.mp4" }],
    ]
  );
  assert.equal(fake.requests("POST", "/local/enable").length, 1);
  assert.equal(fake.requests("PUT", "/local/playlist").length, 0);
  // the first file is a real row now, the second is still waiting; local mode stays on
  assert.deepEqual(await page.$$eval("#playlist-list .settings__playlist-item", (l) => l.map((e) => e.classList.contains("settings__playlist-item--pending"))), [false, true]);
  assert.deepEqual(await saveBtn(page), { text: "Сохранить", disabled: false });
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("inside the display program with local mode on: picked files are uploaded at once and failures are shown", async () => {
  const fake = new FakeService();
  const s = serveLocal(fake, { localMode: true, items: ROWS.slice(0, 1), startTime: "09:00", endTime: "21:00" });
  s.mediaLastDir = "/srv/media";
  const bridge = {
    pick_and_upload_local_media_files: [
      [
        { filename: "a.png", type: "image", mediaLastDir: "/srv/new" },
        { filename: "b.webm", type: "video", mediaLastDir: "/srv/new" },
      ],
      { reject: "" },
      { reject: "upload failed: connection refused" },
    ],
  };
  const page = await settingsPage(fake, { bridge });
  await page.click("#media-add-btn");
  await page.click("#media-add-file");
  await until(async () => (await labels(page)).length === 3);
  assert.equal(await success(page), "Файл добавлен — нажмите «Сохранить»");
  await page.click("#media-add-btn");
  await page.click("#media-add-file");
  await until(async () => (await error(page)) === "Не удалось загрузить файл");
  await page.click("#media-add-btn");
  await page.click("#media-add-file");
  await until(async () => (await error(page)) === "upload failed: connection refused");
  const dirs = await page.evaluate(() => window.__native.calls.map((c) => c.args.defaultDir));
  assert.deepEqual(dirs, ["/srv/media", "/srv/new", "/srv/new"], "the last folder follows the uploads");

  await page.click("#local-save-btn");
  await until(async () => (await success(page)) === "Сохранено");
  assert.deepEqual(
    fake.bodies("PUT", "/local/playlist")[0].items.map((r) => [r.filename, r.type, r.durationSec]),
    [
      ["red.png", "image", 5],
      ["a.png", "image", 10],
      ["b.webm", "video", 10],
    ]
  );
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("the page's address: forwarding pages, tab choice by link state, replaced history entries and the cloud tab first", async () => {
  const fake = new FakeService();
  const s = serveLocal(fake, { localMode: false, cfg: { monitoringAvailable: true } });
  fake.json("GET", "/config/monitoring", {});
  fake.json("GET", "/debug/hoststats", { status: "no_sample" });
  const page = await newPage(browser, fake, { clock: false });

  await page.goto(SERVICE + "/display/setup-local.html");
  await until(() => page.url().endsWith("/display/setup.html?tab=local&view=playlist"), { message: "local tab" });
  // the forwarding page replaced itself: one step back is where the test began
  assert.equal(await page.evaluate(() => history.length), 2);
  await page.goBack();
  assert.equal(page.url(), "about:blank");
  await page.goto(SERVICE + "/display/setup.html?tab=monitoring");
  await until(() => page.url().endsWith("/display/monitoring.html"), { message: "monitoring page" });

  // an unknown tab is ignored; the link state chooses
  s.cfg = { linked: true };
  await page.goto(SERVICE + "/display/setup.html?tab=Nope&view=settings&bind=qr");
  await until(() => new URL(page.url()).searchParams.get("tab") === "cloud", { message: "cloud for a linked player" });
  assert.equal(new URL(page.url()).searchParams.get("view"), null);
  assert.equal(await page.isVisible("#local-toolbar"), false);
  assert.equal(await page.$eval("#cloud-tab-dot", (d) => d.title), "Режим включён");
  const length = await page.evaluate(() => history.length);
  await page.click("[data-tab=local]");
  assert.equal(new URL(page.url()).search, "?tab=local&view=playlist");
  await page.click("[data-local-tab=settings]");
  assert.equal(new URL(page.url()).search, "?tab=local&view=settings");
  assert.equal(await page.isVisible("#local-panel-settings"), true);
  await page.click("[data-tab=cloud]");
  assert.equal(new URL(page.url()).search, "?tab=cloud");
  assert.equal(await page.evaluate(() => history.length), length, "tabs replace the entry");

  // the cloud tab named in the address shows from the start, even while the service is slow
  let release;
  const slow = new Promise((r) => (release = r));
  fake.on("GET", "/config/public", async () => {
    await slow;
    return { json: { linked: false, localMode: false } };
  });
  await page.goto(SERVICE + "/display/setup.html?tab=cloud", { waitUntil: "domcontentloaded" });
  assert.equal(await page.isVisible("#local-toolbar"), false);
  assert.equal(await page.isVisible("#tab-local"), false);
  assert.equal(await page.$eval("[data-tab=cloud]", (b) => b.classList.contains("settings__tab--active")), true);
  release();
  await until(() => page.evaluate(() => document.getElementById("local-tab-dot").title === "Режим не включён"));
  assert.equal(await page.isVisible("#tab-local"), false);
  assert.equal(await page.$eval("#tab-cloud", (p) => p.classList.contains("hidden")), false);

  // a service that does not answer: the error shows and the tabs stay as they are
  fake.on("GET", "/config/public", () => "abort");
  await page.goto(SERVICE + "/display/setup.html");
  await until(async () => (await error(page)) !== "", { message: "load failure" });
  assert.equal(await error(page), "Failed to fetch");
  await page.click("[data-tab=cloud]");
  assert.equal(await page.isVisible("#tab-local"), true, "tab buttons stay unbound after a failed load");
  await page.click("#settings-close");
  await until(() => page.url().endsWith("/display/index.html"));
  await page.context().close();
});
