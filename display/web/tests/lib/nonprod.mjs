// The service as a non-production build, which honours the test hooks that point it at loopback
// peers: a copy of the program with a build configuration beside it (where the service reads it).
import fs from "node:fs";
import path from "node:path";
import { SERVICE_BIN, freePort } from "./service.mjs";

// Makes the copy in `dir`/bin and returns its path.
export function nonProductionService(dir) {
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, "orvek-player-service");
  try {
    fs.linkSync(SERVICE_BIN, program);
  } catch {
    fs.copyFileSync(SERVICE_BIN, program);
    fs.chmodSync(program, 0o755);
  }
  fs.writeFileSync(path.join(bin, "build-config.json"), JSON.stringify({ environment: "dev" }));
  return program;
}

// The hooks that keep such a service on loopback with the fake cloud: its devices hub, and the
// update checks sent to a loopback port where nothing answers.
export async function fakeCloudHooks(cloud) {
  return { ORVEK_TEST_HUB_URL: cloud.base, ORVEK_TEST_CONNECT_TO: "::127.0.0.1:" + (await freePort()) };
}
