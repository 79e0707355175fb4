// Attraction routes: an installed attraction's manifest (completed with this player's hub), its
// assets and scripts for the attraction page, the page's log lines and attempt reports (passed on
// to the attraction lab and reported to the cloud), and the local-mode package imports.
#include <curl/curl.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "attraction/manifest.h"
#include "attraction/package.h"
#include "base/json.h"
#include "base/log.h"
#include "base/loopback.h"
#include "base/quote.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "config/config.h"
#include "deviceshub/deviceshub.h"
#include "httpclient/httpclient.h"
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

using base::Lower;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Attempt reports and the lab's answers are small; anything beyond this is cut off.
constexpr std::size_t kMaxAttemptBytes = 64 * 1024;
constexpr auto kLabTimeout = 10s;
constexpr std::string_view kDefaultPackageName = "package.attraction";
constexpr std::string_view kNotLocal = "local mode is not enabled";
constexpr std::string_view kUploadUnavailable = "local attraction upload is not available on prod builds";

using base::Trim;

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? Trim(v) : std::string();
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

// The outcome an attempt report names, as the cloud knows it: "win", "lose", "timeout"; "" for
// anything else.
std::string SlotOutcome(std::string_view bytes) {
  auto parsed = base::ParseJson(bytes);
  if (!parsed || !parsed->is_object()) return {};
  std::string outcome;
  try {
    body::Text(*parsed, "outcome", outcome);
  } catch (const std::exception&) {
    return {};
  }
  outcome = Lower(Trim(outcome));
  if (outcome == "win" || outcome == "victory") return "win";
  if (outcome == "lose" || outcome == "defeat") return "lose";
  if (outcome == "timeout") return "timeout";
  return {};
}

struct ParsedURL {
  std::string scheme;
  std::string host;
};

std::optional<ParsedURL> ParseURL(const std::string& url, std::string& error) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    error = Lower(curl_url_strerror(rc));
    return std::nullopt;
  }
  ParsedURL out;
  for (auto [part, dest] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, 0) == CURLUE_OK && value) {
      *dest = Lower(value);
      curl_free(value);
    }
  }
  return out;
}

const httpclient::Client& LabClient() {
  // A redirect is passed back as the lab's answer, never followed with the secret.
  static const httpclient::Client client(httpclient::Options{.timeout = kLabTimeout, .follow_redirects = false});
  return client;
}

// The last element of a file name a client gave, with "/" or "\" as separators; "" when none.
std::string ClientFileName(std::string_view given) {
  std::string name = Trim(given);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

}  // namespace

namespace internal {

bool LabSecretAllowed(const std::string& url) {
  std::string error;
  auto parsed = ParseURL(url, error);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && base::IsLoopbackHost(parsed->host);
}

}  // namespace internal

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
  const std::string outcome = SlotOutcome(bytes);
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
  if (!call.ReadBodyPrefix(bytes, kMaxAttemptBytes)) return WriteError(call.res, 400, "invalid body");
  // The cloud hears of the attempt before the lab does, whatever the lab answers.
  ReportSlotAttemptEnd(call.ctx, bytes);

  std::string base = Env("ATTRACTION_LAB_URL");
  if (base.empty()) {
    auto cfg = config::Load();
    if (!cfg) return WriteError(call.res, 500, cfg.error().message());
    base = attraction::LabHTTPSBaseFromConfig(*cfg);
  }
  while (base.ends_with('/')) base.pop_back();
  const std::string target = base + "/api/attempts";
  std::string parse_error;
  if (!ParseURL(target, parse_error))
    return WriteError(call.res, 500, fmt::format("parse {}: {}", base::Quote(target), parse_error));

  std::string secret = Env("ATTRACTION_INTERNAL_SECRET");
  if (!secret.empty() && !internal::LabSecretAllowed(target)) {
    // The secret would travel in the clear to another machine.
    base::Logf("attraction: lab secret withheld: {} is neither https nor loopback",
               base::EscapeControl(httpclient::RedactURL(target)));
    secret.clear();
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = target;
  req.headers = {{"Content-Type", "application/json"}, {"X-Attraction-Internal-Secret", secret}};
  req.body = std::move(bytes);
  std::string answer;
  req.body_sink = [&answer](std::string_view chunk) {
    if (answer.size() < kMaxAttemptBytes) answer.append(chunk.substr(0, kMaxAttemptBytes - answer.size()));
    return true;
  };
  // A lab that keeps sending past the time-out still has its status and first bytes passed on.
  req.partial_body_ok = true;
  auto reply = LabClient().Do(call.ctx, req);
  if (!reply) return WriteError(call.res, 502, "lab unreachable");
  call.res.status = reply->status;
  call.res.set_content(std::move(answer), "application/json; charset=utf-8");
}

void Server::HandleLocalAttraction(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  if (!local::AttractionUploadAvailable()) return WriteError(call.res, 403, kUploadUnavailable);

  // The package is streamed to a temporary file in the media cache (a leftover is swept when local
  // mode is switched), imported from there and removed when the route ends.
  bool found = false, in_file = false, write_failed = false;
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
          write_failed = true;
          return false;
        }
        upload.emplace(std::move(*begun));
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (!in_file) return true;
        if (auto st = upload->Write(std::string_view(data, n)); !st) {
          write_failed = st.error().message().find("too large") == std::string::npos;
          return false;
        }
        return true;
      });
  if (write_failed) return WriteError(call.res, 500, "upload failed");
  if (!read) return WriteError(call.res, 413, "file too large");
  if (!found) return WriteError(call.res, 400, "file required");
  auto row = local::ImportAttractionPackage(upload->temp_path(), source);
  if (!row) return WriteError(call.res, 400, row.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(*row));
}

void Server::HandleLocalAttractionPath(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  if (!local::AttractionUploadAvailable()) return WriteError(call.res, 403, kUploadUnavailable);
  std::string path;
  if (!body::Decode(call, [&](const nlohmann::json& j) { body::Text(j, "path", path); }))
    return WriteError(call.res, 400, "invalid json");
  auto row = local::ImportAttractionFromPath(path);
  if (!row) return WriteError(call.res, 400, row.error().message());

  // The picker opens next time where this package was; a failed save costs only that.
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(Trim(path)).lexically_normal(), ec).lexically_normal();
  if (!ec) {
    std::string file = abs.string();
    while (file.size() > 1 && file.back() == '/') file.pop_back();
    const std::string dir = fs::path(file).parent_path().string();
    (void)config::Update([&](config::File& f) -> base::Status {
      f.local_media_last_dir = dir;
      return {};
    });
  }
  WriteJSON(call.res, nlohmann::ordered_json(*row));
}

}  // namespace orvek::server
