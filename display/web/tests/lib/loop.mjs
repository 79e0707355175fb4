// The playback loop in a jsdom page with a test renderer, a fake service and a fake clock.
import { makeWindow, FakeFetch, FakeClock, indexMarkup, flush } from "./dom.mjs";

export function planOf(items, playlistId = "pl-1") {
  return { version: 4, playlistId, items };
}

export function item(index, type, extra = {}) {
  return { index, type, mediaObjectId: `mo-${index}-${type}`, mediaId: `m-${index}`, durationSec: 10, config: {}, ...extra };
}

export function threeItemPlan() {
  return planOf([
    item(0, "image", { localPath: "media/a.png" }),
    item(1, "video", { localPath: "media/b.mp4" }),
    item(2, "stream", { streamUrl: "https://cam.example/live/index.m3u8" }),
  ]);
}

export function makeLoop({ plan = threeItemPlan(), renderer = true, modules = [] } = {}) {
  const fake = new FakeFetch();
  const clock = new FakeClock();
  const state = { plan, planStatus: 200 };
  fake.on("GET", "/plan", () => (state.planStatus === 200 ? { json: state.plan } : { status: state.planStatus, json: { error: "x" } }));
  const media = { calls: [], throwFor: () => false, created: 0, onAdvance: null, finishNow: false };
  const labels = [];
  const window = makeWindow({
    html: indexMarkup(),
    fetch: fake,
    clock,
    scripts: ["display-log.js", "startup-bridge.js", "mo-registry.js", "audit.js", "playback.js"],
    before: (w) => {
      if (renderer) {
        w.OrvekDisplayMedia = {
          createRenderer(opts) {
            media.created++;
            media.onAdvance = opts.onAdvance;
            media.serviceUrl = opts.serviceUrl;
            const play = (kind) => (it, els) => {
              media.calls.push({ op: kind, id: it.mediaObjectId });
              if (!els || !els.videoEl || !els.imageEl) throw new Error("elements missing");
              if (media.throwFor(it)) throw new Error("cannot play " + it.mediaObjectId);
              if (media.finishNow) opts.onAdvance();
              return kind === "stream" ? Promise.resolve() : undefined;
            };
            return {
              playVideo: play("video"),
              playImage: play("image"),
              playStream: play("stream"),
              clearMediaHandlers: () => media.calls.push({ op: "clear" }),
              stop: () => media.calls.push({ op: "stop" }),
            };
          },
        };
      }
      w.document.addEventListener("orvek:playback-media", (ev) => labels.push(ev.detail.label));
    },
  });
  for (const m of modules) window.OrvekDisplayMo.register(m(window));
  const P = window.OrvekPlayback;
  return {
    window,
    fake,
    clock,
    state,
    media,
    labels,
    P,
    plays: () => media.calls.filter((c) => c.op !== "clear" && c.op !== "stop").map((c) => c.id),
    finish: async () => {
      media.onAdvance();
      await flush();
    },
    logs: (level) =>
      fake
        .bodies("POST", "/display/log")
        .filter((b) => !level || b.level === level)
        .map((b) => b.message),
    shows: () => fake.bodies("POST", "/playback/event"),
    emptyText: () => {
      const el = window.document.getElementById("playback-empty");
      return el.classList.contains("hidden") ? null : el.textContent;
    },
    settle: async () => {
      await clock.advance(0);
      await flush();
    },
  };
}
