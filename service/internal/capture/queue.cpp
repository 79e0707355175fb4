// The offline queue in the state folder: a screenshot "<id>.jpg" beside its "<id>.meta.json".

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json.h"
#include "capture/capture.h"

namespace orvek::capture::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMetaSuffix = ".meta.json";

base::Error FromErrorCode(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return base::Error::FromErrno(op, path.string(), ec.value());
}

nlohmann::ordered_json RequestJSON(const Request& r) {
  return {{"PlayerID", r.player_id},
          {"Kind", r.kind},
          {"MediaObjectID", r.media_object_id},
          {"MediaType", r.media_type},
          {"PlaylistIndex", r.playlist_index},
          {"PlaylistTotal", r.playlist_total},
          {"PostID", r.post_id},
          {"PostIndex", r.post_index},
          {"PostsTotal", r.posts_total}};
}

}  // namespace

base::Result<QueueStats> PendingQueueStats(const fs::path& dir) {
  QueueStats out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return std::unexpected(FromErrorCode("open", dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename().string().ends_with(".jpg") && !it->is_directory(ec)) {
      const auto size = fs::file_size(p, ec);
      // A file that went away in between (a flush deleted it) no longer counts.
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return std::unexpected(FromErrorCode("stat", p, ec));
      ++out.files;
      out.bytes += size;
    }
  }
  if (ec) return std::unexpected(FromErrorCode("readdir", dir, ec));
  return out;
}

bool CanQueueOffline(std::optional<base::SteadyTime> last_queued, base::SteadyTime now, QueueStats stats,
                     std::uint64_t added) {
  if (last_queued && now - *last_queued < kQueueEvery) return false;
  if (stats.files >= kQueueMaxFiles) return false;
  if (added == 0) return stats.bytes < kQueueMaxBytes;
  return stats.bytes <= kQueueMaxBytes && added <= kQueueMaxBytes - stats.bytes;
}

std::string EncodePendingCapture(const PendingCapture& p) {
  nlohmann::ordered_json j{{"id", p.id},
                           {"request", RequestJSON(p.request)},
                           {"diskPath", p.disk_path},
                           {"queuedAt", p.queued_at}};
  return base::DumpCompact(j);
}

base::Result<PendingCapture> DecodePendingCapture(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  PendingCapture p;
  try {
    base::ReadMember(*parsed, "id", p.id);
    base::ReadMember(*parsed, "diskPath", p.disk_path);
    base::ReadMember(*parsed, "queuedAt", p.queued_at);
    if (auto it = parsed->find("request"); it != parsed->end() && !it->is_null()) {
      Request& r = p.request;
      base::ReadMember(*it, "PlayerID", r.player_id);
      base::ReadMember(*it, "Kind", r.kind);
      base::ReadMember(*it, "MediaObjectID", r.media_object_id);
      base::ReadMember(*it, "MediaType", r.media_type);
      base::ReadMember(*it, "PlaylistIndex", r.playlist_index);
      base::ReadMember(*it, "PlaylistTotal", r.playlist_total);
      base::ReadMember(*it, "PostID", r.post_id);
      base::ReadMember(*it, "PostIndex", r.post_index);
      base::ReadMember(*it, "PostsTotal", r.posts_total);
    }
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
  return p;
}

base::Result<std::vector<PendingCapture>> ListPendingCaptures(const fs::path& dir) {
  std::vector<fs::path> metas;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<PendingCapture>{};
  if (ec) return std::unexpected(FromErrorCode("open", dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (it->path().filename().string().ends_with(kMetaSuffix) && !it->is_directory(kind_ec))
      metas.push_back(it->path());
  }
  if (ec) return std::unexpected(FromErrorCode("readdir", dir, ec));
  std::sort(metas.begin(), metas.end());

  std::vector<PendingCapture> out;
  for (const auto& meta : metas) {
    auto text = base::ReadFile(meta);
    if (!text) continue;
    auto p = DecodePendingCapture(*text);
    // The id names the pair's files: only the id its own file name carries counts, so a flush
    // never reaches a file outside the pair.
    const std::string name = meta.filename().string();
    if (!p || p->id.empty() || p->id != name.substr(0, name.size() - kMetaSuffix.size())) continue;
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace orvek::capture::internal
