// The display window's layout: fullscreen, or a fixed size at an optional fixed place, derived from
// the player configuration. The local API serves it to the display program and the pages; the local
// editor and the window-position route check resolutions with the same parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"

namespace orvek::windowlayout {

inline constexpr std::string_view kFullscreen = "fullscreen";
inline constexpr std::string_view kFixed = "fixed";

// "fullscreen" has no size and no place; "fixed" has a size above zero and either both x and y or
// neither.
struct Layout {
  std::string mode = std::string(kFullscreen);
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool local_mode = false;

  friend bool operator==(const Layout&, const Layout&) = default;
};

struct Resolution {
  int width = 0;
  int height = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// "W:H" with blanks allowed around the text and around either number, each a decimal integer
// (optional sign) above zero. "1920x1080", "1920:1080:1", "0:1080" and "" give nothing.
std::optional<Resolution> ParseResolution(std::string_view text);

// The layout the configuration asks for: fixed when its screen resolution parses, placed at the
// stored window position only when both coordinates are stored; otherwise fullscreen. localMode is
// the configuration's mode, trimmed, being exactly "local".
Layout FromConfig(const config::File& file);

// "[window] mode=fullscreen", or "[window] mode=fixed size=WxH" plus " pos=X,Y" when placed.
std::string LogLine(const Layout& layout);

// JSON keys: mode, width and height (left out when 0), x and y (left out when absent), localMode.
void to_json(nlohmann::ordered_json& j, const Layout& layout);

}  // namespace orvek::windowlayout
