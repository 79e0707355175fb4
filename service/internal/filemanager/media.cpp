// Media files of the cache: names, staleness, downloads and the per-item reconcile.
#include <cctype>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mime.h"
#include "base/quote.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "fieldauth/fieldauth.h"
#include "filemanager/reconcile.h"
#include "httpclient/download.h"
#include "newspapercache/cache.h"
#include "paths/paths.h"
#include "playerapi/apierror.h"
#include "telemetry/telemetry.h"

namespace orvek::filemanager::internal {
namespace {

using base::Trim;

namespace fs = std::filesystem;

std::optional<base::SysTime> ModTime(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::file_clock::to_sys(t);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<std::uint64_t> FileSize(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

std::string MediaFileName(const DesiredItem& item) {
  const std::string id = Trim(item.media_id);
  if (id.empty()) return {};
  std::string ext = base::ExtensionFromMime(item.mime_type);
  if (ext.empty()) ext = "bin";
  std::string name = id + "." + ext;
  if (!base::CheckPathElement(name)) return {};
  return name;
}

Dirs Dirs::Current() { return Dirs{paths::CacheDir(), paths::AttractionsDir()}; }

base::Result<fs::path> MediaCachePath(const DesiredItem& item, const Dirs& dirs) {
  const std::string name = MediaFileName(item);
  if (name.empty())
    return std::unexpected(base::Error("invalid media id").WithKind(base::ErrorKind::kInvalidArgument));
  // MediaFileName checked the name as one plain path element, so it can't leave the folder.
  return dirs.media / name;
}

base::Result<fs::path> AttractionPackagePath(const DesiredItem& item, const Dirs& dirs) {
  const std::string id = Trim(item.media_id);
  const std::string name = id + ".attraction";
  if (id.empty() || !base::CheckPathElement(name)) {
    return std::unexpected(base::Error("invalid media id").WithKind(base::ErrorKind::kInvalidArgument));
  }
  return dirs.media / name;
}

bool MediaIsStale(const DesiredItem& item, const fs::path& cached_file) {
  if (item.media_updated_at.IsZero() || item.media_id.empty()) return false;
  if (!item.cached_media_updated_at.IsZero()) {
    return item.media_updated_at.time() > item.cached_media_updated_at.time();
  }
  if (cached_file.empty()) return true;
  if (auto mtime = ModTime(cached_file)) return item.media_updated_at.time() > *mtime;
  return true;
}

bool MediaObjectIsStale(const DesiredItem& item) {
  return !item.media_object_updated_at.IsZero() && !item.cached_media_object_updated_at.IsZero() &&
         item.media_object_updated_at.time() > item.cached_media_object_updated_at.time();
}

bool MarkMediaCached(DesiredItem& item) {
  if (item.media_updated_at.IsZero() || item.media_updated_at == item.cached_media_updated_at) return false;
  item.cached_media_updated_at = item.media_updated_at;
  return true;
}

bool MarkMediaObjectCached(DesiredItem& item) {
  if (item.media_object_updated_at.IsZero() ||
      item.media_object_updated_at == item.cached_media_object_updated_at) {
    return false;
  }
  item.cached_media_object_updated_at = item.media_object_updated_at;
  return true;
}

bool CachedLengthMatches(const DesiredItem& item, const fs::path& file) {
  if (!item.cached_media_bytes) return true;
  return FileSize(file) == item.cached_media_bytes;
}

bool CachedLengthChanged(const DesiredItem& item, const fs::path& file) {
  if (!item.cached_media_bytes) return false;
  const auto size = FileSize(file);
  if (size == item.cached_media_bytes) return false;
  base::Logf("file-manager: cached {} is {} bytes, its download ended with {}: fetching it again",
             file.filename().string(), size ? std::to_string(*size) : std::string("unknown"),
             *item.cached_media_bytes);
  return true;
}

void KeepCachedLength(DesiredItem& item, const fs::path& file) {
  if (item.cached_media_bytes) return;
  item.cached_media_bytes = FileSize(file);
}

std::string NewspaperWidgetID(const DesiredItem& item) {
  std::string id = Trim(item.widget_id);
  if (!id.empty()) return id;
  return plan::ConfigStringAny(item.config, {"widgetId", "widget_id"});
}

bool NewspaperNeedsRefetch(const DesiredItem& item, std::string_view widget_id) {
  if (MediaObjectIsStale(item)) return true;
  if (widget_id.empty() || item.media_object_updated_at.IsZero()) return false;
  auto mtime = newspapercache::PostsModTime(widget_id);
  return !mtime || item.media_object_updated_at.time() > *mtime;
}

namespace {

// Fetches `url` into `target` (replacing an older file only once the new one is complete), with
// the cloud event log lines of a download. Gives the finished file's length. A reply outside 2xx is
// an APIError with `message`.
base::Result<std::uint64_t> Download(const Pass& pass, const std::string& url, const fs::path& target,
                                     std::uint64_t cap, std::string_view message) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(base::Errorf("mkdir {}: {}", target.parent_path().string(), ec.message()));
  const std::string name = target.filename().string();
  telemetry::EmitLog("INFO", fmt::format("[media:download] start: {}", name));
  httpclient::DownloadRequest req;
  req.url = url;
  req.target = target;
  req.max_bytes = cap;
  req.customize = [url](CURL* h) { fieldauth::ApplyBasicAuth(h, url); };
  auto res = httpclient::DownloadFile(pass.ctx, pass.download, req);
  if (!res) {
    telemetry::EmitLog("ERROR", fmt::format("[media:download] error: {} \u2014 {}", name, res.error()));
    return std::unexpected(res.error());
  }
  if (!res->Ok()) {
    telemetry::EmitLog("ERROR", fmt::format("[media:download] error: {} \u2014 HTTP {}", name, res->status));
    return std::unexpected(playerapi::APIError{res->status, std::string(message)}.ToError());
  }
  telemetry::EmitLog("INFO", fmt::format("[media:download] done: {}", name));
  return res->bytes;
}

ItemResult ReconcileMedia(const Pass& pass, DesiredItem& item) {
  if (item.minio_url.empty() || item.media_id.empty()) return {};
  auto path = MediaCachePath(item, pass.dirs);
  const bool present = path && Exists(*path);
  const bool stale = MediaIsStale(item, path ? *path : fs::path());
  const bool cut = present && CachedLengthChanged(item, *path);
  const auto length_before = item.cached_media_bytes;
  if (!present || stale || cut) {
    // A stale file stays in place, still playable, until the new one is complete and replaces it.
    auto length =
        path ? Download(pass, item.minio_url, *path, pass.options.max_media_bytes, "media download failed")
             : base::Result<std::uint64_t>(std::unexpected(path.error()));
    if (!length) {
      base::Logf("file-manager: download {}: {}", base::EscapeControl(item.media_object_id),
                 base::EscapeControl(length.error().message()));
      return {};
    }
    item.cached_media_bytes = *length;
  } else {
    KeepCachedLength(item, *path);
  }
  const bool changed = MarkMediaCached(item) || MarkMediaObjectCached(item);
  return {true, changed || item.cached_media_bytes != length_before};
}

ItemResult ReconcileNewspaper(const Pass& pass, DesiredItem& item) {
  const std::string widget = NewspaperWidgetID(item);
  if (widget.empty()) return {};
  if (NewspaperNeedsRefetch(item, widget)) newspapercache::InvalidateWidget(widget);
  // Pictures still missing are fetched again with the posts on every pass. Meanwhile the posts play
  // (ItemReady asks only for them), but the item counts as failed for the pass, so the next pass
  // takes it after the others.
  bool complete = newspapercache::WidgetComplete(widget);
  if (!complete) {
    const int limit = item.newspaper_limit > 0 ? item.newspaper_limit : 10;
    auto posts = newspapercache::FetchAndCache(pass.ctx, &pass.download, pass.api, pass.config.player_id,
                                               widget, limit);
    if (!posts.status) {
      base::Logf("file-manager: newspaper {}: {}", base::EscapeControl(widget),
                 base::EscapeControl(posts.status.error().message()));
      return {};
    }
    complete = newspapercache::WidgetComplete(widget);
  }
  // The posts are current even when an image is still missing: recording that keeps the next pass
  // from throwing away the images that did arrive.
  const bool changed = MarkMediaObjectCached(item);
  return {complete, changed};
}

}  // namespace

base::Status DownloadPackage(const Pass& pass, DesiredItem& item, const fs::path& target) {
  auto length = Download(pass, item.minio_url, target, pass.options.max_package_bytes,
                         "attraction package download failed");
  if (!length) return std::unexpected(length.error());
  item.cached_media_bytes = *length;
  // The file now is the cloud's version, whether or not it installs: a package that fails stays
  // until a newer one comes, rather than being fetched again on every pass.
  MarkMediaCached(item);
  return {};
}

ItemResult ReconcileDesiredItem(const Pass& pass, DesiredItem& item) {
  const std::string& type = item.type;
  if (type == "image" || type == "video") return ReconcileMedia(pass, item);
  if (type == "stream") {
    if (item.stream_url.empty()) return {};
    return {true, MarkMediaObjectCached(item)};
  }
  if (type == "playlist") {
    if (item.nested_items.empty()) return {};
    ItemResult result{true, false};
    for (auto& nested : item.nested_items) {
      const ItemResult r = ReconcileDesiredItem(pass, nested);
      result.ready = result.ready && r.ready;
      result.changed = result.changed || r.changed;
    }
    if (result.ready) result.changed = MarkMediaObjectCached(item) || result.changed;
    return result;
  }
  if (type == "newspaper") return ReconcileNewspaper(pass, item);
  if (type == "attraction") {
    const std::string noted = plan::ConfigStringAny(item.config, {"attractionId", "attraction_id"});
    const auto length_before = item.cached_media_bytes;
    const auto stamp_before = item.cached_media_updated_at;
    auto id = EnsureAttractionPackage(pass, item);
    // A package that arrived is kept with its length and stamp even when its import failed, so the
    // next pass does not take it for a cut or stale file and fetch it again.
    const bool fetched = item.cached_media_bytes != length_before || item.cached_media_updated_at != stamp_before;
    if (!id) {
      // The error may quote a damaged manifest's bytes.
      base::Logf("file-manager: attraction {}: {}", base::EscapeControl(item.media_object_id),
                 base::EscapeControl(id.error().message()));
      return {false, fetched};
    }
    if (auto package = AttractionPackagePath(item, pass.dirs)) KeepCachedLength(item, *package);
    bool changed = MarkMediaCached(item) || MarkMediaObjectCached(item) || *id != noted;
    if (item.cached_attraction_id != *id) {
      item.cached_attraction_id = *id;
      changed = true;
    }
    return {true, changed || fetched || item.cached_media_bytes != length_before};
  }
  return {};
}

bool ItemReady(const DesiredItem& item, const Dirs& dirs) {
  const std::string& type = item.type;
  if (type == "image" || type == "video") {
    if (item.minio_url.empty() || item.media_id.empty()) return false;
    auto path = MediaCachePath(item, dirs);
    return path && Exists(*path) && CachedLengthMatches(item, *path);
  }
  if (type == "stream") return !item.stream_url.empty();
  if (type == "playlist") {
    if (item.nested_items.empty()) return false;
    for (const auto& nested : item.nested_items) {
      if (nested.type != "playlist" && !ItemReady(nested, dirs)) return false;
    }
    return true;
  }
  if (type == "newspaper") {
    const std::string widget = NewspaperWidgetID(item);
    return !widget.empty() && newspapercache::WidgetReady(widget);
  }
  if (type == "attraction") {
    return !item.minio_url.empty() && !item.media_id.empty() &&
           AttractionReady(PlayingAttractionID(item, dirs), dirs);
  }
  return false;
}

}  // namespace orvek::filemanager::internal
