// A fake of the service's local-mode side for the settings page: public configuration, editor
// state, enable, schedule, playlist and the uploads, keeping what they change, with the service's
// refusals ("local mode is not enabled", an empty playlist).
const EXT_TYPES = { jpg: "image", jpeg: "image", png: "image", gif: "image", webp: "image", mp4: "video", mov: "video", m4v: "video", webm: "video" };

function mediaType(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : EXT_TYPES[name.slice(dot + 1).toLowerCase()] || "";
}

// The file names of a multipart body, in order.
function multipartNames(raw) {
  return [...String(raw || "").matchAll(/filename="([^"]*)"/g)].map((m) => m[1]);
}

const refuse = (text, status = 400) => ({ status, json: { error: text } });

export function serveLocal(fake, { localMode = false, cfg = {}, items = [], startTime = "", endTime = "", screenResolution = "" } = {}) {
  const s = {
    localMode,
    cfg,
    items: items.map((it) => ({ ...it })),
    startTime,
    endTime,
    screenResolution,
    media: [],
    mediaLastDir: "",
  };
  const editor = () =>
    s.localMode
      ? {
          mode: "local",
          startTime: s.startTime,
          endTime: s.endTime,
          items: s.items.map((it) => ({ ...it })),
          mediaFiles: s.media.length ? [...s.media] : null,
          ...(s.mediaLastDir ? { mediaLastDir: s.mediaLastDir } : {}),
          planOk: s.items.length > 0,
          inventoryOk: s.items.length > 0,
        }
      : { mode: "", startTime: "", endTime: "", items: [], mediaFiles: [], planOk: false, inventoryOk: false };
  const publicConfig = () => ({
    linked: false,
    localMode: s.localMode,
    screenResolution: s.screenResolution,
    productVersion: "4.3.29",
    buildEnvironment: "stage",
    localAttractionAvailable: true,
    ...s.cfg,
  });
  const schedule = (body) => {
    s.startTime = body.startTime || "08:00";
    s.endTime = body.endTime || "22:00";
    s.screenResolution = body.screenResolution || "";
  };

  fake.on("GET", "/config/public", () => ({ json: publicConfig() }));
  fake.on("GET", "/local/editor", () => ({ json: editor() }));
  fake.on("GET", "/config/window-layout", () => ({ json: { mode: s.screenResolution ? "fixed" : "fullscreen", localMode: s.localMode } }));
  fake.on("POST", "/local/enable", (req) => {
    s.localMode = true;
    s.items = [];
    s.media = [];
    schedule(req.body || {});
    return { json: editor() };
  });
  fake.on("PUT", "/local/schedule", (req) => {
    if (!s.localMode) return refuse("local mode is not enabled");
    schedule(req.body);
    return { json: editor() };
  });
  fake.on("PUT", "/local/playlist", (req) => {
    if (!s.localMode) return refuse("local mode is not enabled");
    const list = req.body.items || [];
    if (!list.length) return refuse("playlist must contain at least one item");
    s.items = list.map((it, i) => ({ ...it, mediaObjectId: it.mediaObjectId || "row-" + (i + 1) }));
    return { json: editor() };
  });
  fake.on("POST", "/local/media", (req) => {
    if (!s.localMode) return refuse("local mode is not enabled");
    const [name] = multipartNames(req.body);
    const type = mediaType(name || "");
    if (!type) return refuse("unsupported file type");
    if (!s.media.includes(name)) s.media.push(name);
    return { json: { filename: name, mediaType: type, type } };
  });
  fake.on("POST", "/local/media-path", (req) => {
    if (!s.localMode) return refuse("local mode is not enabled");
    const name = String(req.body.path).split("/").pop();
    if (!mediaType(name)) return refuse("unsupported file type");
    s.media.push(name);
    s.mediaLastDir = String(req.body.path).slice(0, -name.length - 1);
    return { json: { filename: name, mediaType: mediaType(name), type: mediaType(name), mediaLastDir: s.mediaLastDir } };
  });
  return s;
}

// Defines the display program's command bridge in a page (page.addInitScript(installBridge,
// table)): each command answers the next of its list of answers (the last one repeats); an answer
// { reject: text } fails the call with that text. Every call is kept in window.__native.calls.
export function installBridge(table) {
  const calls = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    const list = table[cmd] || [null];
    const a = list.length > 1 ? list.shift() : list[0];
    if (a && typeof a === "object" && "reject" in a) return Promise.reject(a.reject);
    return Promise.resolve(a === undefined ? null : a);
  };
  window.__native = { calls, table };
  window.OrvekNative = { core: { invoke }, window: { getCurrent: () => ({ startDragging: () => Promise.resolve() }) } };
  window.OrvekNativeInternal = { invoke };
}
