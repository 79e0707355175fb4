/*
 * OrvekDisplayAudit: reports the shows of audited plan items to the service.
 */
(function () {
  "use strict";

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
    var service = window.OrvekService;
    service.postQuietly(service.base(serviceUrl) + "/audit/event", body);
  }

  window.OrvekDisplayAudit = { notify: notify, kind: kind };
})();
