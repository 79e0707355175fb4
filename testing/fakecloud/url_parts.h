// Taking request targets apart: path segments and percent-encoded query values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvek::fakecloud::internal {

// The non-empty segments of `path`, as received (not decoded).
std::vector<std::string> Segments(std::string_view path);

// `s` with %XX sequences decoded, and "+" as a blank when `plus_is_blank`.
std::string PercentDecode(std::string_view s, bool plus_is_blank);

// The decoded value of `key` in a raw query, or empty.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace orvek::fakecloud::internal
