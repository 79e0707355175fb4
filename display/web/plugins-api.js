/*
 * OrvekPlugins: the service's read-only view of the plug-ins the cloud enabled for this player.
 * Loaded by the plug-in pages and by the display page, whose menu shows "Плагины" only when the
 * list is not empty. Loading this script defines the global and nothing else.
 */
(function () {
  "use strict";

  var SERVICE = "http://127.0.0.1:4700";

  function get(path) {
    return fetch(SERVICE + path, { cache: "no-store", credentials: "omit" });
  }

  // A 403 is the service's gate (local mode, unlinked, configuration unreadable): no plug-ins.
  function fetchActivePlugins() {
    return get("/plugins/active").then(function (res) {
      if (res.status === 403) return [];
      if (!res.ok) throw new Error("HTTP " + res.status);
      return res.json().then(function (list) {
        return Array.isArray(list) ? list : [];
      });
    });
  }

  function fetchPluginDetail(systemName) {
    return get("/plugins/" + encodeURIComponent(String(systemName))).then(function (res) {
      if (!res.ok) throw new Error("HTTP " + res.status);
      return res.json();
    });
  }

  window.OrvekPlugins = { fetchActivePlugins: fetchActivePlugins, fetchPluginDetail: fetchPluginDetail };
})();
