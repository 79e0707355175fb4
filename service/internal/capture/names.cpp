#include "capture/names.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "capture/disk.h"

namespace orvek::capture {
namespace {

// Characters kept of the reported texts: ids are cut to 8, the rest bounded so a name stays well
// within the disk's name length.
constexpr std::size_t kIdChars = 8;
constexpr std::size_t kTypeChars = 32;
constexpr std::size_t kPlayerChars = 64;

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::tm UTC(base::SysTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::int64_t Ordinal(std::int64_t index) {
  return index == std::numeric_limits<std::int64_t>::max() ? index : index + 1;
}

std::string SafeNamePart(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < max_chars; ++chars) {
    // A stray or cut byte counts as one character of its own.
    const std::size_t n = std::max<std::size_t>(base::Utf8CharLength(s, i), 1);
    out.push_back(n == 1 && Kept(s[i]) ? s[i] : '_');
    i += n;
  }
  return out;
}

std::string SafePathElement(std::string_view s, std::size_t max_chars) {
  std::string out = SafeNamePart(s, max_chars);
  if (out.find_first_not_of('.') == std::string::npos) std::fill(out.begin(), out.end(), '_');
  if (out.empty()) out.push_back('_');
  return out;
}

std::string BuildCaptureFileName(const Request& r, base::SysTime at) {
  const std::tm tm = UTC(at);
  const std::string time = fmt::format("{:02}-{:02}-{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (r.kind == kKindNewspaperPost) {
    return fmt::format("{}_post-{}-{}_newspaper_{}_{}.jpg", time, Ordinal(r.post_index), r.posts_total,
                       SafeNamePart(r.media_object_id, kIdChars), SafeNamePart(r.post_id, kIdChars));
  }
  return fmt::format("{}_mo-{}-{}_{}_{}.jpg", time, Ordinal(r.playlist_index), r.playlist_total,
                     SafeNamePart(r.media_type, kTypeChars), SafeNamePart(r.media_object_id, kIdChars));
}

std::string BuildDiskPath(std::string_view root_path, std::string_view player_id, base::SysTime at,
                          std::string_view file_name) {
  const std::tm tm = UTC(at);
  // Normalised as the disk will see it, so the lines and the queue name the file as stored.
  return NormalizeDiskPath(fmt::format("/{}/{}/{:04}-{:02}-{:02}/{}", CleanRootPath(root_path),
                                       SafePathElement(base::TrimView(player_id), kPlayerChars),
                                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, file_name));
}

}  // namespace orvek::capture
