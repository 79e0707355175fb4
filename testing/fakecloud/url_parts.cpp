#include "fakecloud/url_parts.h"

#include <algorithm>

namespace orvek::fakecloud::internal {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const auto end = path.find('/', i);
    out.emplace_back(path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

std::string PercentDecode(std::string_view v, bool plus_is_blank) {
  std::string out;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v[k] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (v[k] == '%' && k + 2 < v.size() && Hex(v[k + 1]) >= 0 && Hex(v[k + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(v[k + 1]) * 16 + Hex(v[k + 2])));
      k += 2;
    } else {
      out.push_back(v[k]);
    }
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  std::size_t i = 0;
  while (i <= query.size()) {
    const auto end = std::min(query.find('&', i), query.size());
    const std::string_view pair = query.substr(i, end - i);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos)
      return PercentDecode(pair.substr(eq + 1), true);
    i = end + 1;
  }
  return {};
}

}  // namespace orvek::fakecloud::internal
