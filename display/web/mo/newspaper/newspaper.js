/*
 * The newspaper module: a "newspaper" item shows the posts of a cloud newspaper widget on the
 * newspaper stage, one post after another, for the item's time. Posts come from the service (which
 * falls back to its cache when the cloud fails), their pictures from the service's newspaper media
 * route. Every text of a post is shown as text, never as markup. When the posts cannot be read the
 * stage shows the offline notice.
 *
 * The item's config: widgetId (or widget_id), limit (posts to ask for), postTimeSec (or
 * post_time_sec; seconds per post, 10 when unset). The item's durationSec is its whole time on
 * screen; without it the item shows each post once. The position in the list carries over to the
 * item's next visit, and the list is read again each time the rotation comes round.
 */
(function () {
  "use strict";

  var POST_DEFAULT_SEC = 10;
  var POST_MAX_SEC = 3600;
  var OFFLINE_HOLD_SEC = 10;
  var FAIL_HOLD_MS = 2000;
  // Ticker speed in pixels per second; a short text still takes this long for one pass.
  var MARQUEE_PX_PER_SEC = 110;
  var MARQUEE_MIN_SEC = 8;
  var QR_SIZE = 240;

  var run = null;
  var serial = 0;
  // Per widget: the last posts read (shown when the service cannot be reached) and where to go on.
  var memory = new Map();
  var qr = null;

  function $(id) {
    return document.getElementById(id);
  }

  function text(v) {
    if (v == null || typeof v === "object") return "";
    return String(v).trim();
  }

  function first(obj, keys) {
    if (!obj || typeof obj !== "object") return "";
    for (var i = 0; i < keys.length; i++) {
      var t = text(obj[keys[i]]);
      if (t) return t;
    }
    return "";
  }

  function obj(v) {
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  }

  function log(level, message) {
    var l = window.OrvekDisplayLog;
    if (!l) return;
    if (level === "ERROR") l.error("newspaper", message);
    else if (level === "WARNING") l.warn("newspaper", message);
    else l.info("newspaper", message);
  }

  function errText(e) {
    return e && e.message ? e.message : String(e);
  }

  function widgetIdOf(item) {
    var cfg = obj(item && item.config) || {};
    return first(cfg, ["widgetId", "widget_id"]);
  }

  function postSecOf(item) {
    var cfg = obj(item && item.config) || {};
    var n = Number(first(cfg, ["postTimeSec", "post_time_sec"]));
    return isFinite(n) && n > 0 ? Math.min(n, POST_MAX_SEC) : POST_DEFAULT_SEC;
  }

  function limitOf(item) {
    var cfg = obj(item && item.config) || {};
    var n = Math.floor(Number(first(cfg, ["limit"])));
    return isFinite(n) && n > 0 ? n : 0;
  }

  // --- posts -------------------------------------------------------------------------------------

  // An address the page may load a picture from: the service's own media routes or the web.
  function pictureUrl(service, value) {
    var v = text(value);
    if (!v) return "";
    if (v.indexOf("/media/") === 0) return service + v;
    return /^https?:\/\//i.test(v) ? v : "";
  }

  function isImage(media) {
    var mime = first(media, ["mime_type", "mimeType"]).toLowerCase();
    return mime ? mime.indexOf("image/") === 0 : true;
  }

  function postPicture(service, post) {
    var list = Array.isArray(post.media_list) ? post.media_list : Array.isArray(post.mediaList) ? post.mediaList : [];
    for (var i = 0; i < list.length; i++) {
      var m = obj(list[i]);
      if (!m || !isImage(m)) continue;
      var url =
        pictureUrl(service, first(m, ["local_url", "localUrl"])) ||
        pictureUrl(service, first(m, ["minio_url", "minioUrl"])) ||
        pictureUrl(service, first(m, ["remote_url", "remoteUrl"]));
      if (url) return url;
    }
    return "";
  }

  function who(entry, post) {
    var holders = [obj(post.channel), obj(post.author), obj(post.source), obj(entry.channel), obj(entry.widget)];
    var name = first(post, ["channel_name", "channelName", "author_name", "authorName"]);
    var logo = first(post, ["channel_avatar", "channelAvatar", "avatar_url", "avatarUrl"]);
    holders.forEach(function (h) {
      if (!h) return;
      if (!name) name = first(h, ["name", "title"]);
      if (!logo) logo = first(h, ["avatar_url", "avatarUrl", "logo_url", "logoUrl", "logo", "avatar", "image_url", "imageUrl"]);
    });
    return { name: name, logo: logo };
  }

  // The posts of a widget's answer, in order, reduced to what the stage shows.
  function parsePosts(doc, service) {
    var data = obj(doc) && Array.isArray(doc.data) ? doc.data : [];
    var out = [];
    data.forEach(function (entry, i) {
      var e = obj(entry);
      var post = e && obj(e.post);
      if (!post) return;
      var from = who(e, post);
      var link = first(post, ["url", "link", "share_url", "shareUrl", "permalink"]) || first(e, ["url", "link"]);
      var social = window.OrvekNewspaperSocial;
      out.push({
        id: first(post, ["id"]) || first(e, ["id"]) || String(i),
        text: first(post, ["text", "body", "content", "message", "caption", "title", "description"]).replace(/\s+/g, " "),
        picture: postPicture(service, post),
        channel: from.name,
        logo: pictureUrl(service, from.logo),
        link: /^https?:\/\//i.test(link) ? link : "",
        stats: social && typeof social.read === "function" ? social.read(post) : null,
      });
    });
    return out.filter(function (p) {
      return p.text || p.picture;
    });
  }

  function postsUrl(r) {
    var url = r.service + "/newspaper/posts/" + encodeURIComponent(r.widgetId);
    return r.limit > 0 ? url + "?size=" + r.limit : url;
  }

  function fetchPosts(r) {
    var request;
    try {
      request = fetch(postsUrl(r), { credentials: "omit", cache: "no-store" });
    } catch (e) {
      request = Promise.reject(e);
    }
    return request.then(function (res) {
      if (!res.ok) throw new Error("posts HTTP " + res.status);
      var fromCache = (res.headers.get("X-Orvek-Posts-Source") || "") === "cache";
      return res.json().then(function (doc) {
        return { posts: parsePosts(doc, r.service), fromCache: fromCache };
      });
    });
  }

  function event(r, name, extra) {
    var body = { event: name, mediaObjectId: text(r.item.mediaObjectId), widgetId: r.widgetId };
    Object.keys(extra || {}).forEach(function (k) {
      body[k] = extra[k];
    });
    if (!body.mediaObjectId) return;
    window.OrvekService.postQuietly(r.service + "/playback/newspaper-event", body);
  }

  // --- stage -------------------------------------------------------------------------------------

  function hide(el) {
    if (el) el.classList.add("hidden");
  }

  function show(el, on) {
    if (el) el.classList.toggle("hidden", on === false);
  }

  function clearCanvas() {
    var c = $("newspaper-blur-canvas");
    if (!c || typeof c.getContext !== "function") return;
    var ctx = null;
    try {
      ctx = c.getContext("2d");
    } catch (_) {}
    if (ctx) ctx.clearRect(0, 0, c.width, c.height);
  }

  // A tiny copy of the picture, scaled up by the page: the blurred backdrop behind the post.
  function paintBackdrop(img) {
    var c = $("newspaper-blur-canvas");
    if (!c || typeof c.getContext !== "function") return;
    var ctx = null;
    try {
      ctx = c.getContext("2d");
    } catch (_) {}
    if (!ctx || !img.naturalWidth || !img.naturalHeight) return;
    c.width = 96;
    c.height = 54;
    var scale = Math.max(c.width / img.naturalWidth, c.height / img.naturalHeight);
    var w = img.naturalWidth * scale;
    var h = img.naturalHeight * scale;
    try {
      ctx.drawImage(img, (c.width - w) / 2, (c.height - h) / 2, w, h);
    } catch (_) {}
  }

  function resetStage() {
    var img = $("newspaper-post-image");
    if (img) {
      img.onload = null;
      img.onerror = null;
      img.removeAttribute("src");
      hide(img);
    }
    clearCanvas();
    var logo = $("newspaper-logo");
    if (logo) {
      logo.removeAttribute("src");
      hide(logo);
    }
    var channel = $("newspaper-channel");
    if (channel) channel.textContent = "";
    hide($("newspaper-brand"));
    hide($("newspaper-social-stats"));
    hide($("newspaper-qr-wrapper"));
    var host = $("newspaper-qr-host");
    if (host) host.textContent = "";
    ["newspaper-marquee-text-a", "newspaper-marquee-text-b"].forEach(function (id) {
      var el = $(id);
      if (el) el.textContent = "";
    });
    var track = $("newspaper-marquee-track");
    if (track) track.classList.remove("marquee-track--run");
    hide($("newspaper-marquee"));
    hide($("newspaper-marquee-outer"));
    setOffline(false, false);
  }

  function setOffline(on, badge) {
    var el = $("newspaper-offline");
    if (!el) return;
    el.classList.toggle("hidden", !on);
    el.classList.toggle("newspaper-offline--badge", !!badge);
  }

  function showTicker(value) {
    var outer = $("newspaper-marquee-outer");
    var box = $("newspaper-marquee");
    var track = $("newspaper-marquee-track");
    var a = $("newspaper-marquee-text-a");
    var b = $("newspaper-marquee-text-b");
    if (a) a.textContent = value;
    if (b) b.textContent = value;
    show(outer, !!value);
    show(box, !!value);
    if (!track) return;
    track.classList.remove("marquee-track--run");
    if (!value) return;
    var width = a && a.scrollWidth ? a.scrollWidth : 0;
    var secs = Math.max(MARQUEE_MIN_SEC, width / MARQUEE_PX_PER_SEC);
    track.style.animationDuration = secs.toFixed(1) + "s";
    void track.offsetWidth; // restart the animation from the start for the new text
    track.classList.add("marquee-track--run");
  }

  function showQr(r, link) {
    var wrapper = $("newspaper-qr-wrapper");
    var host = $("newspaper-qr-host");
    if (!wrapper || !host) return;
    if (!link) {
      hide(wrapper);
      host.textContent = "";
      return;
    }
    var codes = window.OrvekQr;
    if (!codes) return;
    codes.load().then(
      function () {
        if (run !== r) return;
        if (!qr) qr = codes.painter(QR_SIZE);
        qr.paint(host, link);
        show(wrapper, true);
      },
      function (err) {
        log("WARNING", "qr renderer: " + errText(err));
      }
    );
  }

  function render(r, post) {
    var img = $("newspaper-post-image");
    if (img) {
      if (post.picture) {
        var picture = post.picture;
        img.onload = function () {
          if (run === r) paintBackdrop(img);
        };
        // A picture the service could not keep comes from its cloud address; when that fails too,
        // the post shows without one rather than with a broken image over the last backdrop.
        img.onerror = function () {
          if (run !== r || img.getAttribute("src") !== picture) return;
          hide(img);
          clearCanvas();
        };
        img.src = picture;
        show(img, true);
      } else {
        img.onload = null;
        img.onerror = null;
        img.removeAttribute("src");
        hide(img);
        clearCanvas();
      }
    }
    var channel = $("newspaper-channel");
    if (channel) channel.textContent = post.channel;
    var logo = $("newspaper-logo");
    if (logo) {
      if (post.logo) logo.src = post.logo;
      else logo.removeAttribute("src");
      show(logo, !!post.logo);
    }
    show($("newspaper-brand"), !!(post.channel || post.logo));
    var social = window.OrvekNewspaperSocial;
    if (social && typeof social.render === "function") social.render($("newspaper-social-stats"), post.stats);
    showQr(r, post.link);
    showTicker(post.text);
  }

  // --- run ---------------------------------------------------------------------------------------

  function after(r, ms, fn) {
    var id = setTimeout(function () {
      r.timers.delete(id);
      if (run === r) fn();
    }, Math.max(0, ms));
    r.timers.add(id);
    return id;
  }

  function start(item, ctx) {
    ctx = ctx || {};
    var widgetId = widgetIdOf(item);
    if (!widgetId) throw new Error("widgetId missing");
    if (run) end(run);
    var media = window.OrvekDisplayMedia;
    if (media && typeof media.blankStage === "function") media.blankStage();
    resetStage();
    show($("newspaper-stage"), true);

    var r = (run = {
      id: ++serial,
      item: item,
      ctx: ctx,
      service: window.OrvekService.base(ctx.serviceUrl),
      widgetId: widgetId,
      memKey: widgetId,
      postSec: postSecOf(item),
      limit: limitOf(item),
      durationSec: Number(item.durationSec) > 0 ? Number(item.durationSec) : 0,
      startedAt: Date.now(),
      posts: [],
      index: 0,
      timers: new Set(),
      offline: false,
    });
    var mem = memory.get(r.memKey);
    event(r, "mo_start", {
      durationSec: Math.round(r.durationSec),
      postTimeSec: Math.round(r.postSec),
      limit: r.limit,
      resumeIndex: mem ? mem.next : 0,
    });
    fetchPosts(r).then(
      function (got) {
        if (run !== r) return;
        memory.set(r.memKey, { posts: got.posts, next: mem ? mem.next : 0 });
        begin(r, got.posts, false);
      },
      function (err) {
        if (run !== r) return;
        log("WARNING", "posts of " + widgetId + " not read: " + errText(err));
        event(r, "fetch_error", { detail: errText(err) });
        var old = memory.get(r.memKey);
        if (old && old.posts.length) begin(r, old.posts, true);
        else offline(r);
      }
    );
  }

  function begin(r, posts, stale) {
    if (!posts.length) {
      log("WARNING", "widget " + r.widgetId + " has no posts to show");
      after(r, FAIL_HOLD_MS, function () {
        finish(r, "empty");
      });
      return;
    }
    var mem = memory.get(r.memKey);
    r.posts = posts;
    r.index = mem && mem.next < posts.length ? mem.next : 0;
    r.offline = stale;
    var total = r.durationSec > 0 ? r.durationSec : r.postSec * posts.length;
    after(r, total * 1000 - (Date.now() - r.startedAt), function () {
      finish(r, "duration");
    });
    event(r, "posts_loaded", { postsTotal: posts.length, postIndex: r.index });
    showPost(r);
  }

  function offline(r) {
    setOffline(true, false);
    var hold = r.durationSec > 0 ? Math.min(r.durationSec, OFFLINE_HOLD_SEC) : OFFLINE_HOLD_SEC;
    after(r, hold * 1000 - (Date.now() - r.startedAt), function () {
      finish(r, "fetch_error");
    });
  }

  function showPost(r) {
    var post = r.posts[r.index];
    render(r, post);
    setOffline(r.offline, true);
    var remaining = r.durationSec > 0 ? Math.max(0, Math.round(r.durationSec - (Date.now() - r.startedAt) / 1000)) : 0;
    event(r, "post_show", {
      postId: post.id,
      postIndex: r.index,
      postsTotal: r.posts.length,
      postTimeSec: Math.round(r.postSec),
      remainingMoSec: remaining,
    });
    var audit = window.OrvekDisplayAudit;
    if (audit && typeof audit.notify === "function") {
      audit.notify(r.service, r.item, { post_id: post.id, widget_id: r.widgetId });
    }
    after(r, r.postSec * 1000, function () {
      nextPost(r);
    });
  }

  function nextPost(r) {
    var from = r.index;
    r.index = (r.index + 1) % r.posts.length;
    if (r.index === 0) refetch(r);
    event(r, "post_advance", { fromIndex: from, toIndex: r.index, postsTotal: r.posts.length });
    showPost(r);
  }

  // The rotation came round: read the list again; the new one applies from the next post on.
  function refetch(r) {
    event(r, "posts_refetch", { postsTotal: r.posts.length });
    fetchPosts(r).then(
      function (got) {
        if (run !== r || !got.posts.length) return;
        var mem = memory.get(r.memKey);
        memory.set(r.memKey, { posts: got.posts, next: mem ? mem.next : 0 });
        r.posts = got.posts;
        if (r.index >= r.posts.length) r.index = 0;
        r.offline = false;
        setOffline(false, true);
      },
      function (err) {
        if (run !== r) return;
        event(r, "fetch_error", { detail: errText(err) });
        r.offline = true;
        setOffline(true, true);
      }
    );
  }

  function finish(r, reason) {
    if (run !== r) return;
    var total = r.posts.length;
    var nextStart = total ? (r.index + 1) % total : 0;
    event(r, "mo_finish", { postIndex: r.index, postsTotal: total, nextStartIndex: nextStart, reason: reason });
    var mem = memory.get(r.memKey);
    if (mem && total) mem.next = nextStart;
    end(r);
    if (typeof r.ctx.onDone === "function") r.ctx.onDone();
  }

  function end(r) {
    r.timers.forEach(function (id) {
      clearTimeout(id);
    });
    r.timers.clear();
    if (run === r) run = null;
    resetStage();
    hide($("newspaper-stage"));
  }

  function stop() {
    if (run) end(run);
  }

  if (window.OrvekDisplayMo && typeof window.OrvekDisplayMo.register === "function") {
    window.OrvekDisplayMo.register({ type: "newspaper", id: "orvek.newspaper", start: start, stop: stop });
  }
})();
