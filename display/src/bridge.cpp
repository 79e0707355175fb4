#include "bridge.h"

#include <array>

#include <nlohmann/json.hpp>

#include "service_address.h"

namespace orvek::display {

std::string bridge_script(std::string_view invoke_key) {
  std::string s = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  var loc = window.location;
  var allowed = (loc.protocol === 'orvek:' && loc.host === 'app') ||
      ((loc.origin === @SERVICE@ || loc.origin === @SERVICE_BY_NAME@) &&
       loc.pathname.indexOf('/display/') === 0);
  if (!allowed) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.orvekInvoke;
  if (!handler) return;
  // Taken before any page script runs, so a page cannot intercept the key by replacing them.
  var post = handler.postMessage;
  var apply = Reflect.apply;
  var then = Promise.prototype.then;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var KEY = @KEY@;
  function invoke(cmd, args) {
    var sent = apply(post, handler, [{ cmd: String(cmd), args: args === undefined ? null : args, key: KEY }]);
    return apply(then, sent, [function (r) {
      if (r && r.ok === true) return r.value;
      throw (r && typeof r.error === 'string') ? r.error : 'command failed';
    }, function (e) {
      throw (e && typeof e.message === 'string') ? e.message : String(e);
    }]);
  }
  function startDragging() { return invoke('window.start_dragging', null); }
  var current = freeze({ startDragging: startDragging });
  define(window, 'OrvekNative', { value: freeze({
    core: freeze({ invoke: invoke }),
    window: freeze({ getCurrent: function () { return current; } })
  }) });
  define(window, 'OrvekNativeInternal', { value: freeze({ invoke: invoke, platform: 'linux' }) });
  document.addEventListener('mousedown', function (ev) {
    if (ev.button !== 0 || !ev.target || !ev.target.closest) return;
    var el = ev.target.closest('[data-orvek-drag-region]');
    if (!el || el.getAttribute('data-orvek-drag-region') === 'false') return;
    startDragging().catch(function () {});
  });
})();
)JS";
  // Values go in as JSON strings: the key's alphabet holds characters that are special in scripts.
  auto fill = [&s](std::string_view slot, const std::string& value) {
    s.replace(s.find(slot), slot.size(), nlohmann::json(value).dump());
  };
  fill("@SERVICE@", service_origin());
  fill("@SERVICE_BY_NAME@", service_origin("http", "localhost"));
  fill("@KEY@", std::string(invoke_key));
  return s;
}

bool is_command_origin(std::string_view uri) {
  // WebKit hands out normalised addresses; anything that still holds dot segments is refused.
  for (std::string_view bad : {"/../", "/./", "%2e", "%2E", "\\"}) {
    if (uri.find(bad) != std::string_view::npos) return false;
  }
  for (const std::string& prefix : {std::string(kStoredOrigin) + "/", service_origin() + "/display/",
                                    service_origin("http", "localhost") + "/display/"}) {
    if (uri.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool key_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace orvek::display
