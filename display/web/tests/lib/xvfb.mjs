// Xvfb and the real display program for the scenarios that run inside a private network namespace.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { DISPLAY_BIN } from "./service.mjs";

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
