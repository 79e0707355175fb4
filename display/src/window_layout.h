// The window layout the service dictates (GET /config/window-layout), as the shell reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::display {

struct WindowLayout {
  std::string mode = "fullscreen";
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  bool local_mode = false;

  bool operator==(const WindowLayout&) const = default;

  bool is_fixed() const { return mode == "fixed"; }
  bool is_fullscreen() const { return mode == "fullscreen"; }
  bool has_place() const { return x.has_value() && y.has_value(); }
};

// Parses the service's answer strictly: `mode` is required; a duplicate key, a value of another type
// (including a number with a fraction or exponent, or out of range), null for `mode`/`localMode`, or
// anything but white space after the object makes the whole answer unusable (nullopt). Unknown keys
// are ignored.
std::optional<WindowLayout> parse_window_layout(std::string_view body);

}  // namespace orvek::display
