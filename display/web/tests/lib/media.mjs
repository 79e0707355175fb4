// Service routes for the real renderer and media-object modules: cached media files, the stream
// proxy over a fixed set of "remote" streams, nested-playlist cursors, newspaper posts and
// attraction packages, all answered from test fixtures.
import fs from "node:fs";
import path from "node:path";
import { FIXTURES_DIR } from "./browser.mjs";

export const MEDIA_DIR = path.join(FIXTURES_DIR, "media");
// Remote streams the fake proxy knows: https://streams.test/<path> is MEDIA_DIR/<path>.
export const STREAM_HOST = "https://streams.test/";

const TYPES = {
  ".png": "image/png",
  ".webm": "video/webm",
  ".ts": "video/mp2t",
  ".m3u8": "application/vnd.apple.mpegurl",
  ".js": "application/javascript; charset=utf-8",
  ".json": "application/json",
};

function fileAnswer(file) {
  if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    return { status: 404, contentType: "text/plain", body: "404 page not found" };
  }
  return { status: 200, contentType: TYPES[path.extname(file)] || "application/octet-stream", body: fs.readFileSync(file) };
}

// GET /media/<name>: the last path element names a file of the media fixtures. With `cache` the
// browser may keep the files (the service forbids that; long runs use it to save round trips).
export function serveMedia(fake, { dir = MEDIA_DIR, cache = false } = {}) {
  fake.prefix("GET", "/media/", (req) => {
    const name = decodeURIComponent(req.path.split("/").pop() || "");
    if (!name || name.includes("..")) return { status: 404, body: "404 page not found" };
    const answer = fileAnswer(path.join(dir, name));
    if (cache && answer.status === 200) answer.headers = { "Cache-Control": "max-age=86400" };
    return answer;
  });
}

// GET /stream/fetch?url=: what the service's proxy does, for the known remote streams: playlists
// come back with every segment line pointing at the proxy again.
export function serveStreamProxy(fake) {
  fake.on("GET", "/stream/fetch", (req) => {
    const target = req.query.get("url") || "";
    if (!target.startsWith(STREAM_HOST)) return { status: 502, json: { error: "upstream HTTP 404" } };
    const rel = new URL(target).pathname.slice(1);
    const answer = fileAnswer(path.join(MEDIA_DIR, rel));
    if (answer.status !== 200) return { status: 502, json: { error: "upstream HTTP 404" } };
    if (rel.endsWith(".m3u8")) {
      const lines = answer.body
        .toString("utf8")
        .split("\n")
        .map((line) => {
          const t = line.trim();
          if (!t || t.startsWith("#")) return line;
          return "http://127.0.0.1:4700/stream/fetch?url=" + encodeURIComponent(new URL(t, target).href);
        });
      return { status: 200, contentType: "application/vnd.apple.mpegurl", body: lines.join("\n") };
    }
    return answer;
  });
}

// GET and PUT /state/nested-playlist-cursors, kept in the returned document.
export function serveCursors(fake, doc = {}) {
  fake.on("GET", "/state/nested-playlist-cursors", () => ({ json: doc }));
  fake.on("PUT", "/state/nested-playlist-cursors", (req) => {
    const b = req.body || {};
    if (!b.mediaObjectId || !(b.index >= 0)) return { status: 400, json: { error: "invalid json" } };
    doc[b.mediaObjectId] = { index: b.index };
    return { json: { status: "ok" } };
  });
  return doc;
}

export function mediaItem(index, type, file, extra = {}) {
  return {
    index,
    type,
    mediaObjectId: `mo-${index}-${file}`,
    mediaId: `m-${index}`,
    localPath: "/var/lib/OrvekPlayer/cache/media/" + file,
    config: {},
    audit: {},
    ...extra,
  };
}

export const POSTS_FILE = path.join(FIXTURES_DIR, "newspaper-posts.json");
export const ATTRACTION_DIR = path.join(FIXTURES_DIR, "attraction");

// GET /newspaper/posts/<widget>: the fixture posts, or what `state.posts` says (an answer record).
export function serveNewspaper(fake, state = {}) {
  fake.prefix("GET", "/newspaper/posts/", (req) => {
    if (state.posts) return typeof state.posts === "function" ? state.posts(req) : state.posts;
    return { status: 200, contentType: "application/json", body: fs.readFileSync(POSTS_FILE) };
  });
  return state;
}

// The attraction routes for one installed package (the fixture) under the given id.
export function serveAttraction(fake, id = "probe-game", { manifest } = {}) {
  const m = manifest || JSON.parse(fs.readFileSync(path.join(ATTRACTION_DIR, "manifest.json"), "utf8"));
  const root = `/attraction/${id}/`;
  fake.prefix("GET", root, (req) => {
    const rest = req.path.slice(root.length);
    if (rest === "manifest") return { json: m };
    if (rest.startsWith("assets/")) return fileAnswer(path.join(ATTRACTION_DIR, decodeURIComponent(rest.slice("assets/".length))));
    if (rest.startsWith("script/")) {
      const p = decodeURIComponent(rest.slice("script/".length));
      const allowed = [m.script.entry, m.script.meta].filter(Boolean).map((s) => s.replace(/^script\//, ""));
      if (!allowed.includes(p)) return { status: 404, json: { error: "script not found" } };
      return fileAnswer(path.join(ATTRACTION_DIR, "script", p));
    }
    return { status: 404, body: "404 page not found" };
  });
  return m;
}
