import { test } from "node:test";
import assert from "node:assert/strict";
import { makeWindow, FakeFetch, flush } from "../lib/dom.mjs";

function client(setup) {
  const fake = new FakeFetch();
  if (setup) setup(fake);
  const window = makeWindow({ fetch: fake, scripts: ["setup.js"] });
  return { window, fake, D: window.OrvekDisplay };
}

async function outcome(promise) {
  try {
    return { ok: await promise };
  } catch (e) {
    return { error: e !== null && typeof e === "object" && "message" in e ? e.message : e };
  }
}

test("service calls follow the read and write error conventions", async (t) => {
  const cases = [
    // reads never look at the error body
    { name: "read 404 with error body", call: (D) => D.fetchPublicConfig(), route: "GET /config/public", answer: { status: 404, json: { error: "nope" } }, want: { error: "HTTP 404" } },
    { name: "read 500 plain", call: (D) => D.fetchLocalEditor(), route: "GET /local/editor", answer: { status: 500, body: "boom" }, want: { error: "HTTP 500" } },
    { name: "read ok", call: (D) => D.fetchPlayerInfo(), route: "GET /player/info", answer: { json: { name: "p" } }, want: { ok: { name: "p" } } },
    // writes report the service's trimmed error text, else the status
    { name: "write 400 padded error", call: (D) => D.enableLocalMode("09:00", "18:00", ""), route: "POST /local/enable", answer: { status: 400, json: { error: "  invalid screen resolution  " } }, want: { error: "invalid screen resolution" } },
    { name: "write 500 not json", call: (D) => D.enableLocalMode("", "", ""), route: "POST /local/enable", answer: { status: 500, body: "<html>oops" }, want: { error: "HTTP 500" } },
    { name: "write 409 blank error", call: (D) => D.saveLocalPlaylist([]), route: "PUT /local/playlist", answer: { status: 409, json: { error: "   " } }, want: { error: "HTTP 409" } },
    { name: "write ok not json", call: (D) => D.unlinkCloud(), route: "POST /cloud/unlink", answer: { status: 200, body: "fine" }, want: { ok: {} } },
    { name: "write ok json", call: (D) => D.disableLocalMode(), route: "POST /local/disable", answer: { json: { localMode: false } }, want: { ok: { localMode: false } } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const [method, path] = c.route.split(" ");
      const { D } = client((f) => f.on(method, path, () => c.answer));
      const got = await outcome(c.call(D));
      if (c.want.ok) assert.deepEqual(JSON.parse(JSON.stringify(got.ok)), c.want.ok);
      else assert.equal(got.error, c.want.error);
    });
  }
});

test("write bodies, methods and cache modes are as the service expects", async () => {
  const { D, fake } = client((f) => {
    f.json("POST", "/local/enable", {});
    f.json("PUT", "/local/schedule", {});
    f.json("GET", "/config/window-layout", { mode: "fullscreen" });
    f.json("POST", "/local/media", {});
  });
  await D.enableLocalMode("09:00", "", undefined);
  await D.saveLocalSchedule("", "21:00", "1280:720");
  await D.fetchWindowLayout();
  assert.deepEqual(fake.bodies("POST", "/local/enable"), [{ startTime: "09:00", endTime: "", screenResolution: "" }]);
  assert.deepEqual(fake.bodies("PUT", "/local/schedule"), [{ startTime: "", endTime: "21:00", screenResolution: "1280:720" }]);
  const layout = fake.requests("GET", "/config/window-layout")[0];
  assert.equal(layout.init.cache, "no-store");
  assert.equal(layout.url, "http://127.0.0.1:4700/config/window-layout");
  assert.equal(fake.requests("POST", "/local/enable")[0].init.credentials, "omit");
});

test("native wrappers fall back in a plain browser", async () => {
  const { D, fake } = client((f) => f.json("POST", "/local/media-path", { filename: "a.mp4", type: "video" }));
  assert.equal(D.isNativeShell(), false);
  assert.equal(await D.pickLocalMediaFile("/home"), null);
  assert.equal(await D.pickAndUploadLocalMedia(""), null);
  assert.deepEqual(Array.from(await D.pickAndUploadLocalMediaFiles("x")), []);
  assert.equal(fake.log.length, 0, "the picks send nothing");
  const r = await D.uploadLocalMediaFromPath("/media/a.mp4");
  assert.equal(r.filename, "a.mp4");
  assert.deepEqual(fake.bodies("POST", "/local/media-path"), [{ path: "/media/a.mp4" }]);
});

test("native wrappers call the shell's commands and pass its errors as plain text", async () => {
  const calls = [];
  const fake = new FakeFetch();
  const window = makeWindow({
    fetch: fake,
    scripts: ["setup.js"],
    before: (w) => {
      w.OrvekNativeInternal = {
        invoke: (cmd, args) => {
          calls.push([cmd, JSON.parse(JSON.stringify(args))]);
          if (cmd === "upload_local_media_from_path") return Promise.reject("file not found");
          if (cmd === "pick_and_upload_local_media_files") return Promise.resolve({ not: "a list" });
          if (cmd === "pick_local_attraction_file") return Promise.reject(new Error("dialog failed"));
          return Promise.resolve("/picked/file.mp4");
        },
      };
    },
  });
  const D = window.OrvekDisplay;
  assert.equal(D.isNativeShell(), true);
  assert.equal(await D.pickLocalMediaFile("  /srv/media  "), "/picked/file.mp4");
  await D.pickAndUploadLocalAttraction("   ");
  assert.deepEqual(Array.from(await D.pickAndUploadLocalMediaFiles(null)), []);
  assert.deepEqual(await outcome(D.uploadLocalMediaFromPath("/x.mp4")), { error: "file not found" });
  const rejected = await D.pickLocalAttractionFile("").catch((e) => e);
  assert.equal(rejected, "dialog failed");
  assert.deepEqual(calls, [
    ["pick_local_media_file", { defaultDir: "/srv/media" }],
    ["pick_and_upload_local_attraction", { defaultDir: null }],
    ["pick_and_upload_local_media_files", { defaultDir: null }],
    ["upload_local_media_from_path", { path: "/x.mp4" }],
    ["pick_local_attraction_file", { defaultDir: null }],
  ]);
  assert.equal(fake.log.length, 0, "inside the shell nothing goes over HTTP");
});

test("brand theme, host text and small helpers", () => {
  const { window, D } = client();
  const cases = [
    [{}, "kaldane"],
    [{ stampSystemName: "  vostrel  " }, "vostrel"],
    [{ stampSystemName: "   " }, "kaldane"],
  ];
  for (const [cfg, brand] of cases) {
    assert.equal(D.applyBrandTheme(cfg), cfg);
    assert.equal(window.document.body.dataset.brand, brand);
    assert.ok(window.document.body.classList.contains("brand-" + brand));
    assert.equal(window.document.documentElement.style.getPropertyValue("--color-primary"), "#236eff");
  }
  const hosts = [
    ["example.org", " Stage ", "stage.example.org"],
    [" example.org ", "PROD", "example.org"],
    ["example.org", "production", "example.org"],
    ["example.org", "", "example.org"],
    ["", "stage", ""],
  ];
  for (const [domain, env, want] of hosts) assert.equal(D.formatProjectHost(domain, env), want, `${domain}/${env}`);
  const el = window.document.createElement("span");
  D.showText(el, "  x  ");
  assert.equal(el.textContent, "x");
  D.showText(el, "   ");
  assert.equal(el.textContent, "—");
  D.showText(null, "x");
  assert.equal(D.isAttractionFilename("Game.ATTRACTION"), true);
  assert.equal(D.isAttractionFilename("game.zip"), false);
  window.document.body.innerHTML = "<i class='a'></i><i class='a'></i>";
  assert.ok(Array.isArray(D.qsa(".a")) && D.qsa(".a").length === 2);
});

test("loadScript appends one element per source", async () => {
  const { window, D } = client();
  const first = D.loadScript("vendor/x.js");
  const second = D.loadScript("vendor/x.js");
  await second;
  const els = window.document.querySelectorAll('script[src="vendor/x.js"]');
  assert.equal(els.length, 1);
  els[0].dispatchEvent(new window.Event("error"));
  await assert.rejects(first, { message: "failed to load vendor/x.js" });
});

test("time fields and hour-minute text", async () => {
  const { window, D } = client();
  const input = window.document.createElement("input");
  window.document.body.appendChild(input);
  D.wireTimeField(input);
  const typed = [
    ["0930", "09:30", "09:30"],
    ["745", "74:5", "23:50"],
    ["930", "93:0", "23:00"],
    ["2575", "25:75", "23:59"],
    ["7", "7", "7"],
    ["12ab34", "12:34", "12:34"],
  ];
  for (const [keys, whileTyping, afterBlur] of typed) {
    input.value = keys;
    input.dispatchEvent(new window.Event("input"));
    assert.equal(input.value, whileTyping, keys);
    input.dispatchEvent(new window.Event("blur"));
    assert.equal(input.value, afterBlur, keys);
  }
  // focus selects the field a frame later, unless keys came first or the focus moved on: a late
  // frame must neither eat typed keys nor take the focus back
  const other = window.document.createElement("input");
  window.document.body.appendChild(other);
  let selected = 0;
  input.select = () => selected++;
  for (const [meanwhile, selects] of [["nothing", 1], ["typed", 0], ["left", 0]]) {
    selected = 0;
    other.focus();
    input.value = "22:00";
    input.focus();
    if (meanwhile === "typed") {
      input.value = "2";
      input.dispatchEvent(new window.Event("input"));
    }
    if (meanwhile === "left") other.focus();
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(selected, selects, meanwhile);
  }
  input.value = "7";
  assert.equal(D.readTimeField(input), "");
  assert.equal(D.readTimeField(null), "");
  const hm = [
    ["7:5", "07:05", "07:05"],
    ["9:5:00", "09:05", "09:05"],
    ["0705", "", "0705"],
    ["  ", "", ""],
  ];
  for (const [v, toInput, toHM] of hm) {
    assert.equal(D.hmToTimeInput(v), toInput, v);
    assert.equal(D.timeInputToHM(v), toHM, v);
  }
});

test("bind-code boxes take a pasted code and a failed bind empties them", async () => {
  const fake = new FakeFetch().json("POST", "/cloud/bind", { error: "  code expired " }, 400);
  const window = makeWindow({ fetch: fake, scripts: ["setup.js"] });
  const D = window.OrvekDisplay;
  const doc = window.document;
  doc.body.innerHTML =
    '<input class="c"><input class="c"><input class="c"><input class="c"><input class="c"><input class="c"><p id="err"></p><button id="go"></button>';
  const boxes = D.qsa(".c");
  D.wireCodeInputs(boxes);
  const paste = new window.Event("paste", { cancelable: true });
  paste.clipboardData = { getData: () => "a1-2 3b45x67" };
  boxes[2].dispatchEvent(paste);
  assert.equal(D.readCode(boxes), "123456");
  assert.equal(doc.activeElement, boxes[5]);

  const btn = doc.getElementById("go");
  D.updateSubmit(btn, " example.org ", D.readCode(boxes));
  assert.equal(btn.disabled, false);
  D.updateSubmit(btn, "  ", "123456");
  assert.equal(btn.disabled, true);

  await D.bindPlayer(" example.org ", "123456", doc.getElementById("err"), btn, "setup.html?tab=cloud", boxes);
  assert.deepEqual(fake.bodies("POST", "/cloud/bind"), [{ projectDomain: "example.org", code: "123456" }]);
  assert.equal(doc.getElementById("err").textContent, "code expired");
  assert.equal(D.readCode(boxes), "");
  assert.equal(doc.activeElement, boxes[0]);
  assert.equal(btn.disabled, true);
});

test("display log posts trimmed lines and formats media diagnostics", async () => {
  const fake = new FakeFetch();
  const window = makeWindow({ fetch: fake, scripts: ["display-log.js"] });
  const L = window.OrvekDisplayLog;
  L.warn(undefined, "  x  ");
  L.info("state", "   ");
  L.error("playback", 42);
  await flush();
  assert.deepEqual(fake.bodies("POST", "/display/log"), [
    { level: "WARNING", tag: "display", message: "x" },
    { level: "ERROR", tag: "playback", message: "42" },
  ]);
  assert.equal(fake.requests("POST", "/display/log")[0].url, "http://127.0.0.1:4700/display/log");
  const labels = [
    [null, "(none)"],
    [{ type: "video", mediaObjectId: "0123456789abcdef", localPath: "C:\\media\\a.mp4" }, "video mo=01234567 file=a.mp4"],
    [{ mediaObjectId: "" }, "? mo=?"],
  ];
  for (const [item, want] of labels) assert.equal(L.itemLabel(item), want);
  assert.equal(L.basename("/a/b/c.png"), "c.png");
  assert.equal(L.videoState(null), "no-element");
  assert.equal(
    L.videoState({ readyState: 4, networkState: 1, paused: false, videoWidth: 1920, videoHeight: 1080, error: { code: 3 } }),
    "rs=4 ns=1 paused=false 1920x1080 err=3"
  );
  assert.equal(L.imageState({ complete: true, naturalWidth: 10, naturalHeight: 20 }), "complete=true nw=10 nh=20");
  fake.on("HEAD", "/media/a.mp4", () => ({ status: 200, body: "" }));
  assert.match(await L.probe("http://127.0.0.1:4700/media/a.mp4"), /^HTTP 200 len=\S+ type=\S+$/);
  fake.down = true;
  assert.equal(await L.probe("http://127.0.0.1:4700/media/a.mp4"), "probe fail: Failed to fetch");
  L.info("display", "lost while down"); // must not throw
});
