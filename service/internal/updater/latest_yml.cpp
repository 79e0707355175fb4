// latest.yml read as lines, not as YAML: four keys at a line's start, the last one of each wins
// wherever it stands, and quotes stay part of the value.
#include <cctype>
#include <limits>

#include "base/text.h"
#include "updater/feed.h"

namespace orvek::updater::internal {
namespace {

// The leading decimal number of `s` after its leading blanks; 0 when there is none. A number too
// large for 64 bits saturates, so a size the player can't hold is never taken for "no size".
std::uint64_t LeadingNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::uint64_t n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::numeric_limits<std::uint64_t>::max();
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

base::Result<Release> ParseLatestYAML(std::string_view body) {
  Release r;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.size() > kMaxLatestYmlLine)
      return std::unexpected(base::Error("latest.yml: line longer than 64 KiB"));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimView(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("version:")) {
      r.version = base::Trim(line.substr(8));
    } else if (line.starts_with("path:")) {
      r.path = base::Trim(line.substr(5));
    } else if (line.starts_with("sha512:")) {
      r.sha512 = base::Trim(line.substr(7));
    } else if (line.starts_with("size:")) {
      r.size = LeadingNumber(line.substr(5));
    }
  }
  if (r.version.empty() || r.path.empty()) return std::unexpected(base::Error("invalid latest.yml"));
  return r;
}

}  // namespace orvek::updater::internal
