#include "windowlayout/windowlayout.h"

#include "base/text.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvek::windowlayout {
namespace {

using base::TrimView;

// A whole decimal number with an optional sign, nothing else; nothing when it does not fit an int.
std::optional<int> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Resolution> ParseResolution(std::string_view text) {
  text = TrimView(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  auto w = ParseInt(TrimView(text.substr(0, colon)));
  auto h = ParseInt(TrimView(text.substr(colon + 1)));
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return Resolution{*w, *h};
}

Layout FromConfig(const config::File& file) {
  Layout layout;
  layout.local_mode = config::IsLocal(file);
  auto res = ParseResolution(file.screen_resolution);
  if (!res) return layout;
  layout.mode = std::string(kFixed);
  layout.width = res->width;
  layout.height = res->height;
  if (file.window_position_x && file.window_position_y) {
    layout.x = file.window_position_x;
    layout.y = file.window_position_y;
  }
  return layout;
}

std::string LogLine(const Layout& layout) {
  if (layout.mode == kFullscreen) return "[window] mode=fullscreen";
  std::string line = fmt::format("[window] mode=fixed size={}x{}", layout.width, layout.height);
  if (layout.x && layout.y) line += fmt::format(" pos={},{}", *layout.x, *layout.y);
  return line;
}

void to_json(nlohmann::ordered_json& j, const Layout& layout) {
  j = nlohmann::ordered_json::object();
  j["mode"] = layout.mode;
  if (layout.width != 0) j["width"] = layout.width;
  if (layout.height != 0) j["height"] = layout.height;
  if (layout.x) j["x"] = *layout.x;
  if (layout.y) j["y"] = *layout.y;
  j["localMode"] = layout.local_mode;
}

}  // namespace orvek::windowlayout
