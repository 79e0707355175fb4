// Attraction packages in the content store: the package file in the media cache, its installed
// folder in the attractions cache, the manifest kept pointed at this player's hub.
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "attraction/package.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "deviceshub/deviceshub.h"
#include "filemanager/reconcile.h"
#include "paths/paths.h"
#include "telemetry/telemetry.h"

namespace orvek::filemanager::internal {
namespace {

using base::Trim;

namespace fs = std::filesystem;

std::optional<fs::file_time_type> FileTime(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

std::string ConfiguredID(const DesiredItem& item) {
  return plan::ConfigStringAny(item.config, {"attractionId", "attraction_id"});
}

// Not installed, either file can't be examined, or the package is newer than the installed manifest.
bool PackageNeedsImport(std::string_view id, const fs::path& package, const Dirs& dirs) {
  if (!AttractionReady(id, dirs)) return true;
  auto folder = AttractionFolder(id, dirs);
  if (!folder) return true;
  const auto package_time = FileTime(package);
  const auto manifest_time = FileTime(*folder / "manifest.json");
  if (!package_time || !manifest_time) return true;
  return *package_time > *manifest_time;
}

// The manifest with this player's hub endpoints.
base::Result<attraction::Manifest> WithPlayersHub(attraction::Manifest manifest, const config::File& cfg) {
  auto session = deviceshub::ResolveHubSessionID(cfg);
  if (!session) return std::unexpected(session.error());
  return attraction::ApplyDevicesEndpointsForConfig(std::move(manifest), cfg, *session);
}

base::Result<std::string> ImportPackage(const fs::path& package, const std::string& source,
                                        const config::File& cfg, const Dirs& dirs) {
  auto imported = attraction::ImportZip(package, source, dirs.attractions, [&cfg](attraction::Manifest m) {
    return WithPlayersHub(std::move(m), cfg);
  });
  if (!imported) return std::unexpected(imported.error());
  std::string id = Trim(imported->manifest.id);
  if (id.empty()) return std::unexpected(base::Error("manifest id empty"));
  telemetry::EmitLog("INFO", fmt::format("[media:attraction] package ready: id={} source={}", id, source));
  return id;
}

base::Status RefreshManifest(std::string_view id, const config::File& cfg, const Dirs& dirs) {
  auto folder = AttractionFolder(id, dirs);
  if (!folder) return std::unexpected(folder.error());
  attraction::Manifest manifest;
  if (auto st = attraction::LoadManifestFromDir(*folder, manifest); !st) return st;
  auto completed = WithPlayersHub(std::move(manifest), cfg);
  if (!completed) return std::unexpected(completed.error());
  if (auto st = attraction::ValidateManifest(*completed); !st) return st;
  return attraction::SaveManifestToDir(*folder, *completed);
}

void CollectAttractionFolders(const std::vector<DesiredItem>& items, std::set<std::string>& keep) {
  for (const auto& item : items) {
    if (item.type == "attraction") {
      // The version installed stays until the item's newer one has installed in its place.
      for (const std::string& id : {ConfiguredID(item), item.cached_attraction_id}) {
        if (!Trim(id).empty()) keep.insert(attraction::SanitizeID(id));
      }
    }
    CollectAttractionFolders(item.nested_items, keep);
  }
}

}  // namespace

base::Result<fs::path> AttractionFolder(std::string_view attraction_id, const Dirs& dirs) {
  return base::SafeJoin(dirs.attractions, {attraction::SanitizeID(attraction_id)});
}

bool AttractionReady(std::string_view attraction_id, const Dirs& dirs) {
  if (Trim(attraction_id).empty()) return false;
  auto folder = AttractionFolder(attraction_id, dirs);
  std::error_code ec;
  return folder && fs::exists(*folder / "manifest.json", ec);
}

std::string PlayingAttractionID(const DesiredItem& item, const Dirs& dirs) {
  std::string id = ConfiguredID(item);
  if (!AttractionReady(id, dirs) && AttractionReady(item.cached_attraction_id, dirs)) return item.cached_attraction_id;
  return id;
}

std::string AttractionSourceName(const DesiredItem& item) {
  if (std::string source = plan::ConfigString(item.config, "sourceFile"); !source.empty()) return source;
  if (!item.media_id.empty()) return item.media_id + ".attraction";
  return "package.attraction";
}

base::Result<std::string> EnsureAttractionPackage(const Pass& pass, DesiredItem& item) {
  if (item.minio_url.empty() || item.media_id.empty()) {
    return std::unexpected(base::Error("missing minio url or media id"));
  }
  const std::string source = AttractionSourceName(item);
  std::string id = ConfiguredID(item);
  auto package = AttractionPackagePath(item, pass.dirs);
  if (!package) return std::unexpected(package.error());

  // Staleness looks at the package file itself: an attraction has no media-cache file of its own.
  const bool stale = MediaIsStale(item, *package);
  std::error_code ec;
  const bool present = fs::exists(*package, ec);
  if (ec) return std::unexpected(base::Errorf("stat {}: {}", package->string(), ec.message()));
  const bool cut = present && CachedLengthChanged(item, *package);
  bool downloaded = false;
  if (!present || stale || cut) {
    // The old package and its folder stay until the new package is complete and installed.
    if (auto st = DownloadPackage(pass, item, *package); !st) return std::unexpected(st.error());
    downloaded = true;
  }

  if (id.empty() && !downloaded) {
    // A package installed before whose id the list does not name (another playlist, a list set
    // aside): its manifest tells which folder it is, without unpacking it again.
    if (auto known = attraction::PackageManifestID(*package);
        known && !known->empty() && !PackageNeedsImport(*known, *package, pass.dirs)) {
      id = *known;
    }
  }
  if (id.empty() || downloaded || PackageNeedsImport(id, *package, pass.dirs)) {
    // A package file that failed stays failed until a new one comes: it is not unpacked again.
    if (auto failed = pass.import_failures.Find(*package)) return std::unexpected(std::move(*failed));
    auto imported = ImportPackage(*package, source, pass.config, pass.dirs);
    if (!imported) {
      // Whoever published the package learns why the screen still shows the version installed
      // before, as of a failed download: once for each package file, not on every pass that finds
      // it failed or (for lack of disk space) tries it again.
      if (pass.import_failures.Record(*package, imported.error())) {
        telemetry::EmitLog("ERROR", fmt::format("[media:attraction] error: {} \u2014 {}",
                                                package->filename().string(), imported.error()));
      }
      return std::unexpected(imported.error());
    }
    pass.import_failures.Forget(*package);
    id = *imported;
  } else if (auto st = RefreshManifest(id, pass.config, pass.dirs); !st) {
    return std::unexpected(base::Wrap("refresh manifest", st.error()));
  }

  item.config.SetString("attractionId", id);
  if (plan::ConfigString(item.config, "sourceFile").empty()) item.config.SetString("sourceFile", source);
  if (item.duration_sec <= 0) {
    double duration = 0;
    attraction::Manifest manifest;
    if (auto folder = AttractionFolder(id, pass.dirs);
        folder && attraction::LoadManifestFromDir(*folder, manifest)) {
      duration = manifest.SlotDurationSec();
    }
    item.duration_sec = duration > 0 ? duration : 60;
  }
  return id;
}

void ReconcileAttractionCache(const Desired& list, const Dirs& dirs) {
  std::set<std::string> keep;
  CollectAttractionFolders(list.Items(), keep);
  std::error_code ec;
  fs::directory_iterator it(dirs.attractions, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || keep.contains(name)) continue;
    std::error_code rm_ec;
    fs::remove_all(entry.path(), rm_ec);
    if (rm_ec) continue;
    // Also in the service log: content that played is gone, and an unlinked player tells no cloud.
    const std::string line = fmt::format("[media:cache_gc] removed attraction dir={}", name);
    base::LogLine(base::EscapeControl(line));
    telemetry::EmitLog("INFO", line);
  }
}

}  // namespace orvek::filemanager::internal
