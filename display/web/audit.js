/*
 * OrvekDisplayAudit: reports the shows of audited plan items to the service.
 */
(function () {
  "use strict";

  var DEFAULT_SERVICE = "http://127.0.0.1:4700";

  function kind(item) {
    var type = item && item.type ? String(item.type) : "";
    return type === "newspaper" ? "newspaper_post" : type;
  }

  function notify(serviceUrl, item, extensions) {
    if (!item || !item.audit || item.audit.enabled !== true) return;
    var body = {
      kind: kind(item),
      mediaObjectId: item.mediaObjectId,
      mediaId: item.mediaId || "",
      extensions: extensions && typeof extensions === "object" ? extensions : {},
    };
    try {
      fetch((serviceUrl || DEFAULT_SERVICE) + "/audit/event", {
        method: "POST",
        credentials: "omit",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }).catch(function () {});
    } catch (_) {
      // report only: a failure changes nothing on screen
    }
  }

  window.OrvekDisplayAudit = { notify: notify, kind: kind };
})();
