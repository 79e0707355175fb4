#pragma once

#include <string>
#include <string_view>

namespace orvek::display {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string make_valid_utf8(std::string_view s);
std::string trim_space(std::string_view s);
// `s` with A-Z made a-z; other bytes unchanged, whatever the locale.
std::string ascii_lower(std::string_view s);

}  // namespace orvek::display
