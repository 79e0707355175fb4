/*
 * OrvekDisplayMo: where the media-object modules (newspaper, attraction, playlist) register while
 * their scripts load; the playback loop looks them up by item type.
 */
(function () {
  "use strict";

  var byType = new Map();
  var byId = new Map();

  function register(spec) {
    if (!spec || !spec.type || typeof spec.start !== "function") {
      console.warn("[OrvekDisplayMo] invalid register spec", spec);
      return;
    }
    var type = String(spec.type);
    // Map keeps the position of a type registered again, so list() stays in first-registration order.
    byType.set(type, spec);
    if (spec.id != null && spec.id !== "") byId.set(String(spec.id), spec);
  }

  function get(type) {
    return byType.has(String(type)) ? byType.get(String(type)) : null;
  }

  function getById(id) {
    return byId.has(String(id)) ? byId.get(String(id)) : null;
  }

  function list() {
    return Array.from(byType.values());
  }

  window.OrvekDisplayMo = { register: register, get: get, getById: getById, list: list };
})();
