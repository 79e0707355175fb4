// Small service records shared by the browser tests.
export const LINKED = { linked: true, localMode: false, stampSystemName: "kaldane", environment: "prod" };
export const UNLINKED = { linked: false, localMode: false };
export const LOCAL = { linked: false, localMode: true };

export function runtimeState(extra = {}) {
  return { playbackActive: true, planOk: true, inventoryOk: true, brightnessFilter: { dimPercent: 0 }, ...extra };
}

export function threeItemPlan() {
  return {
    version: 4,
    playlistId: "pl-1",
    items: [
      { index: 0, type: "image", mediaObjectId: "mo-a", mediaId: "m-a", localPath: "media/a.png", durationSec: 10, config: {} },
      { index: 1, type: "video", mediaObjectId: "mo-b", mediaId: "m-b", localPath: "media/b.webm", durationSec: 0, config: {} },
      { index: 2, type: "image", mediaObjectId: "mo-c", mediaId: "m-c", localPath: "media/c.png", durationSec: 10, config: {} },
    ],
  };
}

// Routes of a service whose answers the test changes through the returned record.
export function serveDisplay(fake, { cfg = LINKED, state = runtimeState(), plan = threeItemPlan(), pairing = { state: "idle" } } = {}) {
  const s = { cfg, state, plan, pairing };
  fake.on("GET", "/config/public", () => ({ json: s.cfg }));
  fake.on("GET", "/state", () => ({ json: s.state }));
  fake.on("GET", "/plan", () => ({ json: s.plan }));
  fake.on("GET", "/pairing/status", () => ({ json: s.pairing }));
  fake.on("GET", "/config/window-layout", () => ({ json: { mode: "fullscreen", width: 0, height: 0, localMode: false } }));
  fake.on("POST", "/pairing/retry", () => ({ status: 202, json: {} }));
  // remote control off unless a test gives a hub
  fake.on("GET", "/devices/hub-screen-session", () => ({ json: s.hub || { enabled: false } }));
  return s;
}
