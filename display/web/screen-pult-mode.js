/*
 * OrvekScreenPultMode: how eagerly the display page keeps its connection to the devices hub.
 * "off" outside the schedule (no connection at all), "hot" while controllers are connected, a join
 * code is on screen or a short grace after either ended, "idle" otherwise. Loading this script
 * defines the global and nothing else.
 */
(function () {
  "use strict";

  var HOT_GRACE_MS = 300000;

  function nowOr(nowMs) {
    return typeof nowMs === "number" && isFinite(nowMs) ? nowMs : Date.now();
  }

  function decidePultMode(situation) {
    var s = situation || {};
    if (s.playbackActive === false) return "off";
    var count = Number(s.controllersCount);
    if (!isFinite(count)) count = 0;
    if (count > 0 || s.showCodeActive === true) return "hot";
    var hotUntil = Number(s.hotUntilMs);
    if (!isFinite(hotUntil)) hotUntil = 0;
    if (hotUntil > nowOr(s.nowMs)) return "hot";
    return "idle";
  }

  function hotGraceUntil(nowMs) {
    return nowOr(nowMs) + HOT_GRACE_MS;
  }

  window.OrvekScreenPultMode = {
    HOT_GRACE_MS: HOT_GRACE_MS,
    decidePultMode: decidePultMode,
    hotGraceUntil: hotGraceUntil,
  };
})();
