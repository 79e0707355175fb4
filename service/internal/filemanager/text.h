// Small text helpers of the file manager.
#pragma once

#include <string>
#include <string_view>

namespace orvek::filemanager::internal {

inline std::string Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace orvek::filemanager::internal
