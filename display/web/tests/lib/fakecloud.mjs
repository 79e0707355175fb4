// The fake cloud program (the player API, the devices hub's pairing sessions and its screen
// WebSocket) on loopback ports of its own, driven through its control routes.
import { spawn } from "node:child_process";
import path from "node:path";
import { WEB_DIR } from "./browser.mjs";

const REPO = path.resolve(WEB_DIR, "../..");
const BUILD = process.env.ORVEK_BUILD_DIR || path.join(REPO, "build");
// ORVEK_FAKECLOUD_BIN names one built elsewhere (the test script's sanitizer build).
export const FAKECLOUD_BIN = process.env.ORVEK_FAKECLOUD_BIN || path.join(BUILD, "testing/fakecloud/orvek-fakecloud");

// Resolves once the program printed both of its addresses. With `files` (a folder) the fake's file
// storage serves that folder's files at <base>/files/<name>; with `port`, it listens there (a
// free port a service was already told of).
export function startFakeCloud({ files, port = 0 } = {}) {
  return new Promise((resolve, reject) => {
    const args = ["-port", String(port), ...(files ? ["-files", files] : [])];
    const proc = spawn(FAKECLOUD_BIN, args, { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    const timer = setTimeout(() => {
      proc.kill("SIGKILL");
      reject(new Error("the fake cloud did not start:\n" + out));
    }, 10000);
    proc.on("exit", (code) => reject(new Error(`the fake cloud exited with ${code}:\n${out}`)));
    proc.stderr.on("data", (d) => (out += d));
    proc.stdout.on("data", (d) => {
      out += d;
      const base = /listening on (\S+)/.exec(out);
      const hub = /hub websocket on (\S+)/.exec(out);
      if (!base || !hub) return;
      clearTimeout(timer);
      const control = async (method, route, body) => {
        const res = await fetch(base[1] + "/__control" + route, {
          method,
          headers: body === undefined ? {} : { "Content-Type": "application/json" },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        const text = await res.text();
        if (!res.ok) throw new Error(`${method} ${route}: HTTP ${res.status} ${text}`);
        return text ? JSON.parse(text) : null;
      };
      resolve({
        base: base[1],
        hubUrl: hub[1],
        control,
        connections: () => control("GET", "/hub/ws/connections"),
        // the journal of what the player sent, control calls left out
        requests: () => control("GET", "/requests"),
        push: (message, connection = 0) => control("POST", "/hub/ws/push", { message, connection }),
        pushText: (text, connection = 0) => control("POST", "/hub/ws/push", { text, connection }),
        stop: () =>
          new Promise((done) => {
            if (proc.exitCode !== null) return done();
            proc.removeAllListeners("exit");
            proc.once("exit", done);
            proc.kill("SIGTERM");
            setTimeout(() => proc.kill("SIGKILL"), 5000).unref();
          }),
      });
    });
  });
}
