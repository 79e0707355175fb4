// Attraction packages brought in by the operator: an uploaded package or one named by path is
// installed in the attractions cache with this player's hub endpoints and becomes an editor row.
#include "attraction/package.h"
#include "base/text.h"
#include "config/config.h"
#include "deviceshub/deviceshub.h"
#include "local/internal.h"
#include "local/local.h"
#include "paths/paths.h"

namespace orvek::local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackageExtension = ".attraction";

bool HasPackageExtension(std::string_view name) { return base::EndsWithFold(name, kPackageExtension); }

}  // namespace

base::Result<EditorItem> ImportAttractionPackage(const fs::path& package, std::string_view source_name) {
  if (auto st = paths::EnsureLayout(); !st) return std::unexpected(st.error());
  auto imported =
      attraction::ImportZip(package, source_name, paths::AttractionsDir(),
                            [](attraction::Manifest m) -> base::Result<attraction::Manifest> {
                              auto cfg = config::Load();
                              if (!cfg) return std::unexpected(cfg.error());
                              auto session = deviceshub::ResolveHubSessionID(*cfg);
                              if (!session) return std::unexpected(session.error());
                              return attraction::ApplyDevicesEndpointsForConfig(std::move(m), *cfg, *session);
                            });
  if (!imported) return std::unexpected(imported.error());
  const attraction::Manifest& manifest = imported->manifest;

  EditorItem row;
  row.media_object_id = internal::NewMediaObjectID();
  const std::string name = Trim(manifest.name);
  row.media_id = name.empty() ? manifest.id : name;
  row.name = row.media_id;
  row.type = "attraction";
  const std::string source = Trim(source_name);
  row.filename = source.empty() ? manifest.id + std::string(kPackageExtension) : source;
  row.attraction_id = manifest.id;
  row.duration_sec = manifest.SlotDurationSec();
  return row;
}

base::Result<EditorItem> ImportAttractionFromPath(std::string_view path) {
  auto abs = internal::RequestedPath(path);
  if (!abs) return std::unexpected(abs.error());
  if (!HasPackageExtension(abs->string()))
    return std::unexpected(
        base::Error("expected .attraction file").WithKind(base::ErrorKind::kInvalidArgument));
  if (auto size = internal::CheckRequestedFile(*abs); !size) return std::unexpected(size.error());

  auto file = internal::OpenRegularFileWithSessionRights(*abs);
  if (!file) return std::unexpected(file.error());
  // The package is read through the descriptor opened with the session user's rights, so the
  // service never reads a file that user could not.
  return ImportAttractionPackage(fs::path("/proc/self/fd") / std::to_string(file->fd()),
                                 abs->filename().string());
}

}  // namespace orvek::local
