// Run by pairing-xvfb.test.mjs inside a private network namespace (so the fixed service address
// 127.0.0.1:4700 is free): the fake cloud, a non-production copy of the service pointed at its
// devices hub, Xvfb and the real display program. The screen's QR code is read from screenshots
// before and after the pairing is completed at the hub. Prints one JSON line with what it saw.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import jsQR from "jsqr";
import { SERVICE_BIN, startService, tempDir, waitFor, callService } from "../lib/service.mjs";
import { startXvfb, startDisplayProgram } from "../lib/xvfb.mjs";
import { startFakeCloud } from "../lib/fakecloud.mjs";

const dir = tempDir("orvek-p4-xvfb-");
const procs = [];
const result = { qr: null, screenQr: null, linked: false, afterLink: "unseen", error: null };

// The QR text on the screen, or null: an XWD dump of the root window (32 bits per pixel, BGRX)
// read as RGBA.
function screenQr(display) {
  return new Promise((resolve) => {
    const p = spawn("xwd", ["-root", "-silent", "-display", display], { stdio: ["ignore", "pipe", "ignore"] });
    const chunks = [];
    p.on("error", () => resolve(null));
    p.stdout.on("data", (c) => chunks.push(c));
    p.on("exit", (code) => {
      if (code !== 0) return resolve(null);
      const xwd = Buffer.concat(chunks);
      const u32 = (i) => xwd.readUInt32BE(i * 4);
      const [headerSize, width, height, bitsPerPixel, bytesPerLine, colours] = [u32(0), u32(4), u32(5), u32(11), u32(12), u32(19)];
      if (bitsPerPixel !== 32) return resolve(null);
      const rgba = new Uint8ClampedArray(width * height * 4);
      const base = headerSize + colours * 12;
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const o = base + y * bytesPerLine + x * 4;
          const d = (y * width + x) * 4;
          rgba[d] = xwd[o + 2];
          rgba[d + 1] = xwd[o + 1];
          rgba[d + 2] = xwd[o];
          rgba[d + 3] = 255;
        }
      }
      const qr = jsQR(rgba, width, height, { inversionAttempts: "attemptBoth" });
      resolve(qr ? qr.data : null);
    });
  });
}

let svc = null;
let cloud = null;
let stderr = "";
try {
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin);
  const program = path.join(bin, "orvek-player-service");
  fs.copyFileSync(SERVICE_BIN, program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(path.join(bin, "build-config.json"), JSON.stringify({ environment: "dev" }));
  cloud = await startFakeCloud();
  await cloud.control("PUT", "/token", { token: "tok-e2e" });
  await cloud.control("PUT", "/player", { id: "p-7", name: "Hall", schedule_slots: [] });
  svc = await startService({ addr: "127.0.0.1:4700", dataDir: path.join(dir, "data"), bin: program, env: { ORVEK_TEST_HUB_URL: cloud.base } });
  await waitFor(
    async () => {
      const s = await callService(svc.base, "GET", "/pairing/status");
      result.qr = s && s.state === "pending" ? s.qr : null;
      return result.qr;
    },
    { timeout: 30000, step: 200, message: "a pending pairing session" }
  );
  const display = await startXvfb(procs);
  startDisplayProgram(display, dir, procs, (d) => (stderr += d));
  result.screenQr = await waitFor(async () => {
    const text = await screenQr(display);
    return text === result.qr ? text : null;
  }, { timeout: 90000, step: 500, message: "the pairing QR on the screen" });

  await cloud.control("POST", "/hub/sessions/latest/complete", {
    project_domain: "example.test",
    environment: "stage",
    player_api_base_url: cloud.base + "/v1/",
    player_id: "p-7",
    player_name: "Hall",
    player_token: "tok-e2e",
  });
  result.linked = await waitFor(async () => (await callService(svc.base, "GET", "/config/public")).linked === true, {
    timeout: 30000,
    step: 200,
    message: "linked",
  });
  // the QR leaves the screen once the display page sees the link
  result.afterLink = await waitFor(async () => ((await screenQr(display)) === null ? "no QR" : null), {
    timeout: 40000,
    step: 500,
    message: "the QR gone after the link",
  });
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
} finally {
  if (result.error) {
    result.error += "\ndisplay: " + stderr.slice(-2000) + (svc ? "\nservice: " + svc.output().slice(-2000) + svc.log().slice(-2000) : "");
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
