// Small text helpers of the attraction package code.
#pragma once

#include <string_view>

namespace orvek::attraction {

inline std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace orvek::attraction
