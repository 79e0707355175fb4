// Xvfb and the real display program for the scenarios that run inside a private network namespace,
// and what such a scenario reads off the screen.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import jsQR from "jsqr";
import { PNG } from "pngjs";
import { DISPLAY_BIN } from "./service.mjs";

const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// Starts Xvfb on a free display number; `procs` collects the process for the caller to end.
export function startXvfb(procs) {
  return new Promise((resolve, reject) => {
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
      detached: true,
    });
    procs.push(x);
    let num = "";
    x.stdio[3].on("data", (d) => {
      num += d;
      if (num.includes("\n")) resolve(":" + num.trim());
    });
    x.once("exit", () => reject(new Error("Xvfb ended")));
  });
}

// Starts the display program on `display` with a home folder of its own under `dir`; its standard
// error goes to `onStderr`.
export function startDisplayProgram(display, dir, procs, onStderr) {
  const home = path.join(dir, "home");
  fs.mkdirSync(home, { recursive: true });
  const shell = spawn(DISPLAY_BIN, [], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_CACHE_HOME: home,
      XDG_DATA_HOME: home,
      XDG_CONFIG_HOME: home,
      NO_AT_BRIDGE: "1",
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      LIBGL_ALWAYS_SOFTWARE: "1",
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  procs.push(shell);
  shell.stderr.on("data", onStderr);
  return shell;
}

// The processes in this namespace whose program file passes `wanted(exe)`, as { pid, exe }.
export function processesWhere(wanted) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${name}/exe`);
      if (wanted(exe)) out.push({ pid: Number(name), exe });
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

// The display program's processes in this namespace (a launcher execs it).
export function displayProgramPids() {
  const want = fs.realpathSync(DISPLAY_BIN);
  return processesWhere((exe) => exe === want)
    .map((p) => p.pid)
    .sort((a, b) => a - b);
}

// A copy of the display pages in `dir`/display (with the files of `replace` put in place of the
// pages' own) and the launcher beside them that starts the display program with a home folder of
// its own under `dir`, as a service's supervisor would. Returns the launcher's path.
export function supervisedDisplayFolder(dir, { replace = {} } = {}) {
  const folder = path.join(dir, "display");
  const tests = path.join(WEB_DIR, "tests");
  fs.cpSync(WEB_DIR, folder, { recursive: true, filter: (src) => src !== tests && !src.startsWith(tests + path.sep) });
  for (const [name, text] of Object.entries(replace)) fs.writeFileSync(path.join(folder, name), text);
  const home = path.join(dir, "home");
  fs.mkdirSync(home);
  const launcher = path.join(folder, "start-display-kiosk.sh");
  const q = (s) => "'" + s.replace(/'/g, "'\\''") + "'";
  fs.writeFileSync(
    launcher,
    [
      "#!/bin/sh",
      `export HOME=${q(home)} XDG_CACHE_HOME=${q(home)} XDG_DATA_HOME=${q(home)} XDG_CONFIG_HOME=${q(home)}`,
      "export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1",
      `exec ${q(DISPLAY_BIN)}`,
      "",
    ].join("\n"),
    { mode: 0o755 }
  );
  return launcher;
}

// The root window of `display` as { width, height, rgba }, or null when it can't be read: an XWD
// dump (32 bits per pixel, BGRX) turned into RGBA.
export function grabScreen(display) {
  return new Promise((resolve) => {
    const p = spawn("xwd", ["-root", "-silent", "-display", display], { stdio: ["ignore", "pipe", "ignore"] });
    const chunks = [];
    p.on("error", () => resolve(null));
    p.stdout.on("data", (c) => chunks.push(c));
    // "close", not "exit": the output may still be arriving when the program has ended
    p.on("close", (code) => {
      if (code !== 0) return resolve(null);
      const xwd = Buffer.concat(chunks);
      if (xwd.length < 100) return resolve(null);
      const u32 = (i) => xwd.readUInt32BE(i * 4);
      const [headerSize, width, height, bitsPerPixel, bytesPerLine, colours] = [u32(0), u32(4), u32(5), u32(11), u32(12), u32(19)];
      const base = headerSize + colours * 12;
      if (bitsPerPixel !== 32 || xwd.length < base + height * bytesPerLine) return resolve(null);
      const rgba = new Uint8ClampedArray(width * height * 4);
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
      resolve({ width, height, rgba });
    });
  });
}

// [r, g, b] of one pixel of a grabbed screen.
export function pixelAt(shot, x, y) {
  const d = (y * shot.width + x) * 4;
  return [shot.rgba[d], shot.rgba[d + 1], shot.rgba[d + 2]];
}

// The text of the QR code on a grabbed screen, or null.
export function screenQr(shot) {
  const qr = shot && jsQR(shot.rgba, shot.width, shot.height, { inversionAttempts: "attemptBoth" });
  return qr ? qr.data : null;
}

export function savePng(shot, file) {
  const png = new PNG({ width: shot.width, height: shot.height });
  png.data = Buffer.from(shot.rgba.buffer);
  fs.writeFileSync(file, PNG.sync.write(png));
}
