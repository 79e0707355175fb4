/*
 * OrvekNewspaperSocial: the counters of a newspaper post (comments, TV shows, app views, likes) in
 * the island of the newspaper stage. The newspaper module reads them from a post and asks this
 * script to draw them.
 */
(function () {
  "use strict";

  var METRICS = ["comments", "tvViews", "appViews", "likes"];

  // Where each counter may stand in a post, in the cloud's spellings.
  var KEYS = {
    comments: ["comments_count", "commentsCount", "comments"],
    tvViews: ["tv_views", "tvViews", "tv_views_count", "tvViewsCount"],
    appViews: ["app_views", "appViews", "views_count", "viewsCount", "views"],
    likes: ["likes_count", "likesCount", "likes"],
  };

  function count(v) {
    if (typeof v === "string" && v.trim() !== "") v = Number(v);
    return typeof v === "number" && isFinite(v) && v >= 0 ? Math.floor(v) : null;
  }

  // The counters of a post: each a whole number, or null when the post does not carry it.
  function read(post) {
    var out = {};
    var holders = [post && post.stats, post && post.statistics, post].filter(function (h) {
      return h && typeof h === "object";
    });
    METRICS.forEach(function (m) {
      out[m] = null;
      for (var i = 0; i < holders.length && out[m] === null; i++) {
        for (var j = 0; j < KEYS[m].length && out[m] === null; j++) out[m] = count(holders[i][KEYS[m][j]]);
      }
    });
    return out;
  }

  var compact = null;
  try {
    compact = new Intl.NumberFormat("ru-RU", { notation: "compact", maximumFractionDigits: 1 });
  } catch (_) {
    compact = null;
  }

  function format(n) {
    if (n == null) return "0";
    if (n < 10000 || !compact) return String(n);
    return compact.format(n);
  }

  // Fills the counters under root; the strip shows only when the post carries any of them.
  function render(root, stats) {
    if (!root) return;
    var any = false;
    METRICS.forEach(function (m) {
      var v = stats ? stats[m] : null;
      if (v != null) any = true;
      var el = root.querySelector('[data-value="' + m + '"]');
      if (el) el.textContent = format(v);
    });
    root.classList.toggle("hidden", !any);
  }

  window.OrvekNewspaperSocial = { METRICS: METRICS, read: read, format: format, render: render };
})();
