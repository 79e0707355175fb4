// Trimming of the ASCII blanks (space, tab, line breaks, vertical tab, form feed) that texts from
// files, the cloud and requests carry around their values.
#pragma once

#include <string>
#include <string_view>

namespace orvek::base {

inline std::string_view TrimView(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

inline std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

}  // namespace orvek::base
