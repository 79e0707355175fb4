#include "window_layout.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace orvek::display {
namespace {

using nlohmann::json;

template <class T>
bool read_int(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(n);
    return true;
  }
  return false;  // floats (1280.0, 1e3), texts, booleans, objects
}

}  // namespace

std::optional<WindowLayout> parse_window_layout(std::string_view body) {
  bool duplicate = false;
  std::set<std::string> seen;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json doc = json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  WindowLayout out;
  auto mode = doc.find("mode");
  if (mode == doc.end() || !mode->is_string()) return std::nullopt;
  out.mode = mode->get<std::string>();
  if (auto it = doc.find("width"); it != doc.end() && !read_int(*it, out.width)) return std::nullopt;
  if (auto it = doc.find("height"); it != doc.end() && !read_int(*it, out.height)) return std::nullopt;
  if (auto it = doc.find("x"); it != doc.end() && !read_int(*it, out.x)) return std::nullopt;
  if (auto it = doc.find("y"); it != doc.end() && !read_int(*it, out.y)) return std::nullopt;
  if (auto it = doc.find("localMode"); it != doc.end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.local_mode = it->get<bool>();
  }
  return out;
}

}  // namespace orvek::display
