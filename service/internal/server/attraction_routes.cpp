// Attraction routes: an installed attraction's manifest (completed with this player's hub), its
// assets and scripts for the attraction page, the page's log lines and attempt reports (passed on
// to the attraction lab and reported to the cloud), and the local-mode package imports.

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "attraction/lab.h"
#include "attraction/manifest.h"
#include "attraction/package.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "config/config.h"
#include "deviceshub/deviceshub.h"
#include "local/local.h"
#include "paths/paths.h"
#include "playerapi/playerapi.h"
#include "server/body.h"
#include "server/http.h"
#include "server/server.h"
#include "server/static_files.h"
#include "telemetry/telemetry.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultPackageName = "package.attraction";

using base::Trim;

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The installed package folder of an attraction id. Folder names never hold a separator or a dot,
// so no id can name a folder outside the attractions cache.
std::optional<fs::path> AttractionFolder(std::string_view id) {
  auto dir = paths::AttractionDir(attraction::SanitizeID(id));
  if (!dir) return std::nullopt;
  return *dir;
}

// The manifest of an installed attraction, when the folder holds one that loads.
std::optional<attraction::Manifest> LoadInstalled(const fs::path& folder) {
  attraction::Manifest m;
  if (!attraction::LoadManifestFromDir(folder, m)) return std::nullopt;
  return m;
}

// `rel` (slash-separated) below `folder`, every element through the safe-join check; empty and
// "." elements are dropped as a path join would.
std::optional<fs::path> JoinBelow(const fs::path& folder, std::string_view rel) {
  fs::path out = folder;
  std::size_t i = 0;
  while (i <= rel.size()) {
    const std::size_t slash = std::min(rel.find('/', i), rel.size());
    const std::string_view element = rel.substr(i, slash - i);
    i = slash + 1;
    if (element.empty() || element == ".") continue;
    auto joined = base::SafeJoin(out, {element});
    if (!joined) return std::nullopt;
    out = std::move(*joined);
  }
  return out;
}

// Serves a package file with the static-file behaviour; a missing one gets the plain not-found.
// `type` replaces the file's own content type when not empty.
void ServePackageFile(Call& call, const std::optional<fs::path>& file, std::string_view type = {}) {
  if (!file) return WriteNotFound(call.res);
  if (ServeFileOrError(call, *file) && !type.empty() && (call.res.status == 200 || call.res.status == 206)) {
    call.res.headers.erase("Content-Type");
    call.res.set_header("Content-Type", std::string(type));
  }
}

// The last element of a file name a client gave, with "/" or "\" as separators; "" when none.
std::string ClientFileName(std::string_view given) {
  std::string name = Trim(given);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

}  // namespace

void Server::HandleAttractionManifest(Call& call) {
  const std::string id = Trim(call.Var("id"));
  if (id.empty()) return WriteError(call.res, 400, "id required");
  auto folder = AttractionFolder(id);
  std::optional<attraction::Manifest> manifest;
  if (folder) manifest = LoadInstalled(*folder);
  if (!manifest) return WriteError(call.res, 404, "attraction not found");
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  auto session = deviceshub::ResolveHubSessionID(*cfg);
  if (!session) return WriteError(call.res, 500, session.error().message());
  attraction::Manifest completed = attraction::ApplyDevicesEndpointsForConfig(std::move(*manifest), *cfg, *session);
  if (auto st = attraction::ValidateManifest(completed); !st) return WriteError(call.res, 500, st.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(completed));
}

void Server::HandleAttractionAsset(Call& call) {
  const std::string id = Trim(call.Var("id"));
  const std::string path = Slashes(Trim(call.Var("path")));
  if (id.empty() || path.empty()) return WriteError(call.res, 400, "path required");
  if (path.find("..") != std::string::npos || path.starts_with("/") || !path.starts_with("assets/"))
    return WriteError(call.res, 400, "invalid path");
  auto folder = AttractionFolder(id);
  if (!folder || !LoadInstalled(*folder)) return WriteError(call.res, 404, "attraction not found");
  ServePackageFile(call, JoinBelow(*folder, path));
}

void Server::HandleAttractionScript(Call& call) {
  const std::string id = Trim(call.Var("id"));
  const std::string path = Slashes(Trim(call.Var("path")));
  if (id.empty() || path.empty()) return WriteError(call.res, 400, "path required");
  if (path.find("..") != std::string::npos || path.starts_with("/")) return WriteError(call.res, 400, "invalid path");
  auto folder = AttractionFolder(id);
  std::optional<attraction::Manifest> manifest;
  if (folder) manifest = LoadInstalled(*folder);
  if (!manifest) return WriteError(call.res, 404, "attraction not found");

  // Only the scripts the manifest names are served.
  bool allowed = false;
  for (const std::string* named : {&manifest->script.entry, &manifest->script.meta}) {
    std::string p = Slashes(Trim(*named));
    if (p.starts_with("script/")) p.erase(0, 7);
    if (!p.empty() && p == path) allowed = true;
  }
  if (!allowed) return WriteError(call.res, 404, "script not found");

  std::string_view type;
  if (path.ends_with(".js")) {
    type = "application/javascript; charset=utf-8";
  } else if (path.ends_with(".json")) {
    type = "application/json; charset=utf-8";
  }
  ServePackageFile(call, JoinBelow(*folder / "script", path), type);
}

void Server::HandleAttractionLog(Call& call) {
  std::string level, message, event, attraction_id;
  if (!body::Decode(call, [&](const nlohmann::json& j) {
        body::Text(j, "level", level);
        body::Text(j, "message", message);
        body::Text(j, "event", event);
        body::Text(j, "attractionId", attraction_id);
      }))
    return WriteError(call.res, 400, "invalid json");
  std::string text = Trim(message);
  if (text.empty()) text = Trim(event);
  if (const std::string id = Trim(attraction_id); !id.empty()) text = text.empty() ? "id=" + id : "id=" + id + " " + text;
  if (text.empty()) return WriteError(call.res, 400, "message or event required");
  telemetry::EmitAttraction(level, text);
  WriteEmpty(call.res, 204);
}

void Server::ReportSlotAttemptEnd(const base::Context& ctx, std::string_view bytes) {
  const std::string outcome = attraction::SlotOutcome(bytes);
  if (outcome.empty()) return;
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return;
  const std::string player_id = Trim(cfg->player_id);
  if (Trim(cfg->token).empty() || player_id.empty()) return;
  if (auto st = PlayerAPI(cfg->player_api_base_url, cfg->token).PostSlotAttemptEnd(ctx, player_id, outcome); !st)
    base::Logf("attraction: slot attempt end: {}", base::EscapeControl(st.error().message()));
}

void Server::HandleAttractionAttempt(Call& call) {
  std::string bytes;
  if (!call.ReadBodyPrefix(bytes, attraction::kMaxAttemptBytes))
    return WriteError(call.res, 400, "invalid body");
  // The cloud hears of the attempt before the lab does, whatever the lab answers.
  ReportSlotAttemptEnd(call.ctx, bytes);
  auto reply = attraction::SendAttemptToLab(call.ctx, std::move(bytes));
  if (!reply) {
    const int status = reply.error().http_status();
    return WriteError(call.res, status ? status : 500, reply.error().message());
  }
  call.res.status = reply->status;
  call.res.set_content(std::move(reply->body), "application/json; charset=utf-8");
}

void Server::HandleLocalAttraction(Call& call) {
  if (!local::AttractionUploadAvailable()) return WriteError(call.res, 403, local::kUploadUnavailable);

  // The package is streamed to a temporary file in the media cache (a leftover is swept when local
  // mode is switched), imported from there and removed when the route ends.
  bool found = false, in_file = false;
  std::optional<base::Error> write_failed;
  std::optional<local::MediaUpload> upload;
  std::string source(kDefaultPackageName);
  const bool read = call.ReadMultipart(
      [&](const httplib::MultipartFormData& part) {
        in_file = false;
        if (found || part.name != "file" || part.filename.empty()) return true;
        found = true;
        in_file = true;
        if (std::string given = ClientFileName(part.filename); !given.empty()) source = given;
        auto begun = local::MediaUpload::Begin(kDefaultPackageName);
        if (!begun) {
          write_failed = begun.error();
          return false;
        }
        upload.emplace(std::move(*begun));
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (!in_file) return true;
        if (auto st = upload->Write(std::string_view(data, n)); !st) {
          if (st.error().message().find("too large") == std::string::npos) write_failed = st.error();
          return false;
        }
        return true;
      });
  // The machine's failure, with its reason ("upload failed: no space left on device").
  if (write_failed) return WriteError(call.res, 500, write_failed->message());
  if (!read) return WriteError(call.res, 413, "file too large");
  if (!found) return WriteError(call.res, 400, "file required");
  auto row = local::ImportAttractionPackage(upload->temp_path(), source);
  if (!row && upload->ModeSwitched()) return WriteError(call.res, 400, local::kSwitchedDuringUpload);
  if (!row) return WriteError(call.res, 400, row.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(*row));
}

void Server::HandleLocalAttractionPath(Call& call) {
  if (!local::AttractionUploadAvailable()) return WriteError(call.res, 403, local::kUploadUnavailable);
  std::string path;
  if (!body::Decode(call, [&](const nlohmann::json& j) { body::Text(j, "path", path); }))
    return WriteError(call.res, 400, "invalid json");
  auto row = local::ImportAttractionFromPath(path);
  if (!row) return WriteError(call.res, 400, row.error().message());

  // The picker opens next time where this package was; a failed save costs only that.
  (void)local::RememberFolderOf(path);
  WriteJSON(call.res, nlohmann::ordered_json(*row));
}

}  // namespace orvek::server
