// Local editor routes: switching local mode on and off, the editor's view, playing hours, the
// playlist, and media files by upload or by path.
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "local/local.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "schedule/schedule.h"
#include "server/http.h"
#include "server/server.h"
#include "telemetry/telemetry.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotLocal = "local mode is not enabled";
constexpr std::string_view kLocalPlayerName = "Локальный плеер";

using base::Trim;

// A folder made absolute and cleaned the way file paths are, without a trailing "/".
std::optional<std::string> AbsoluteClean(std::string_view dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(dir)).lexically_normal(), ec);
  if (ec) return std::nullopt;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void WriteEditor(Call& call, const config::File& cfg) {
  auto state = local::LoadEditor(cfg.mode, cfg.start_time, cfg.end_time, cfg.local_media_last_dir);
  if (!state) return WriteError(call.res, 500, state.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(*state));
}

void WriteMedia(Call& call, const std::string& filename, const std::string& type,
                const std::optional<std::string>& last_dir = std::nullopt) {
  nlohmann::ordered_json j = {{"filename", filename}, {"mediaType", type}, {"type", type}};
  if (last_dir) j["mediaLastDir"] = *last_dir;
  WriteJSON(call.res, j);
}

// An importer's failure: "... too large" is 413 with its text, anything else 400.
void WriteImportError(Call& call, const base::Error& err, std::string_view other_text) {
  const std::string& text = err.message();
  if (text.find("too large") != std::string::npos) return WriteError(call.res, 413, text);
  WriteError(call.res, 400, other_text.empty() ? std::string_view(text) : other_text);
}

// Runs `change` on the stored configuration under the writers' lock and saves it. A refusal from
// `change` comes back as `refused` with nothing saved; a load or save failure as the error.
struct UpdateOutcome {
  std::optional<config::File> saved;
  std::optional<base::Error> refused;
  std::optional<base::Error> failed;
};
UpdateOutcome UpdateConfig(const std::function<base::Status(config::File&)>& change) {
  UpdateOutcome out;
  auto saved = config::Update([&](config::File& f) -> base::Status {
    auto st = change(f);
    if (!st) out.refused = st.error();
    return st;
  });
  if (saved) {
    out.saved = std::move(*saved);
  } else if (!out.refused) {
    out.failed = saved.error();
  }
  return out;
}

}  // namespace

void Server::WakeEngine() {
  if (deps_.schedule) deps_.schedule->NotifyConfigChanged();
}

void Server::HandleLocalEditor(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  WriteEditor(call, *cfg);
}

void Server::HandleLocalSchedule(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  auto body = ReadJSONAs<local::SchedulePayload>(call);
  if (!body) return WriteError(call.res, 400, "invalid json");
  auto [start, end] = local::NormalizeSchedule(body->start_time, body->end_time);

  auto outcome = UpdateConfig([&](config::File& f) -> base::Status {
    if (!config::IsLocal(f)) return std::unexpected(base::Error(std::string(kNotLocal)));
    f.start_time = start;
    f.end_time = end;
    return local::ApplyScreenResolution(f, body->screen_resolution);
  });
  if (outcome.refused) return WriteError(call.res, 400, outcome.refused->message());
  if (outcome.failed) return WriteError(call.res, 500, outcome.failed->message());

  // A plan with items follows the new hours. Its failure doesn't undo the hours, so it is only
  // logged.
  bool nothing_to_do = false;
  auto updated = plan::Update([&](plan::Document& doc) -> base::Status {
    if (doc.Items().empty()) {
      nothing_to_do = true;
      return std::unexpected(base::Error("no items"));
    }
    if (!doc.schedule) doc.schedule = plan::Schedule{.active = true};
    doc.schedule->start_time = outcome.saved->start_time;
    doc.schedule->end_time = outcome.saved->end_time;
    return {};
  });
  if (!updated && !nothing_to_do) base::Logf("local schedule: plan save: {}", updated.error());

  WakeEngine();
  WriteEditor(call, *outcome.saved);
}

void Server::HandleLocalPlaylist(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  auto body = ReadJSONAs<local::PlaylistPayload>(call);
  if (!body) return WriteError(call.res, 400, "invalid json");
  if (body->items.empty()) return WriteError(call.res, 400, "playlist must contain at least one item");
  if (auto st = local::SavePlaylist(body->items, cfg->start_time, cfg->end_time); !st)
    return WriteError(call.res, 400, st.error().message());
  WriteEditor(call, *cfg);
}

void Server::HandleLocalMedia(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  if (auto st = paths::EnsureLayout(); !st) return WriteError(call.res, 500, st.error().message());

  // The file part is streamed straight into the cache; nothing of it is held in memory.
  bool found = false;
  bool in_file = false;
  std::optional<local::MediaUpload> upload;
  std::string name, type;
  std::optional<std::pair<int, std::string>> refusal;
  const bool read = call.ReadMultipart(
      [&](const httplib::MultipartFormData& part) {
        in_file = false;
        if (found || part.name != "file" || part.filename.empty()) return true;
        found = true;
        in_file = true;
        std::string given = Trim(part.filename);
        if (auto cut = given.find_last_of("/\\"); cut != std::string::npos) given.erase(0, cut + 1);
        if (given.empty() || given == "." || given.find('\0') != std::string::npos) {
          refusal = {400, "invalid filename"};
          return false;
        }
        name = given;
        type = local::MediaTypeFromName(name);
        if (type.empty()) {
          refusal = {400, "unsupported file type"};
          return false;
        }
        auto begun = local::MediaUpload::Begin(name);
        if (!begun) {
          refusal = {400, "upload failed"};
          return false;
        }
        upload.emplace(std::move(*begun));
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (!in_file) return true;
        if (auto st = upload->Write(std::string_view(data, n)); !st) {
          const bool too_large = st.error().message().find("too large") != std::string::npos;
          refusal = too_large ? std::pair<int, std::string>{413, st.error().message()}
                              : std::pair<int, std::string>{400, "upload failed"};
          return false;
        }
        return true;
      });
  if (refusal) return WriteError(call.res, refusal->first, refusal->second);
  if (!read) return WriteError(call.res, 400, "invalid multipart form");
  if (!found) return WriteError(call.res, 400, "file field required");
  if (auto st = upload->Commit(); !st) return WriteImportError(call, st.error(), "upload failed");
  WriteMedia(call, name, type);
}

void Server::HandleLocalMediaPath(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  auto body = ReadJSON(call);
  std::string path;
  try {
    if (!body) throw std::invalid_argument("invalid json");
    if (!body->is_null()) base::ReadMember(*body, "path", path);
  } catch (const std::exception&) {
    return WriteError(call.res, 400, "invalid json");
  }
  auto imported = local::ImportMediaFromPath(path);
  if (!imported) return WriteImportError(call, imported.error(), "");

  auto folder = AbsoluteClean(Trim(path));
  std::string last_dir = folder ? fs::path(*folder).parent_path().string() : std::string();
  auto outcome = UpdateConfig([&](config::File& f) -> base::Status {
    f.local_media_last_dir = last_dir;
    return {};
  });
  if (!outcome.saved)
    return WriteError(call.res, 500, (outcome.failed ? *outcome.failed : *outcome.refused).message());
  WriteMedia(call, imported->filename, imported->type, last_dir);
}

void Server::HandleLocalMediaLastDir(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  auto body = ReadJSON(call);
  std::string dir;
  try {
    if (!body) throw std::invalid_argument("invalid json");
    if (!body->is_null()) base::ReadMember(*body, "dir", dir);
  } catch (const std::exception&) {
    return WriteError(call.res, 400, "invalid json");
  }
  dir = Trim(dir);
  if (dir.empty()) return WriteError(call.res, 400, "dir required");
  auto abs = AbsoluteClean(dir);
  if (!abs) return WriteError(call.res, 400, "invalid dir");
  auto outcome = UpdateConfig([&](config::File& f) -> base::Status {
    f.local_media_last_dir = *abs;
    return {};
  });
  if (!outcome.saved)
    return WriteError(call.res, 500, (outcome.failed ? *outcome.failed : *outcome.refused).message());
  WriteJSON(call.res, nlohmann::ordered_json{{"mediaLastDir", *abs}});
}

void Server::HandleLocalEnable(Call& call) {
  // The body is optional, and one that doesn't decode leaves every field empty.
  local::SchedulePayload body;
  if (call.HasBody()) {
    if (auto decoded = ReadJSONAs<local::SchedulePayload>(call)) body = std::move(*decoded);
  }
  auto [start, end] = local::NormalizeSchedule(body.start_time, body.end_time);
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (start.empty()) start = "08:00";
  if (end.empty()) end = "22:00";

  // Checked before anything is cleared: a refused resolution must not cost the caches.
  config::File probe = *cfg;
  if (auto st = local::ApplyScreenResolution(probe, body.screen_resolution); !st)
    return WriteError(call.res, 400, st.error().message());

  if (auto st = local::ClearPlaybackState(); !st) return WriteError(call.res, 500, st.error().message());
  if (auto st = telemetry::ClearBuffer(); !st) return WriteError(call.res, 500, st.error().message());

  auto outcome = UpdateConfig([&](config::File& f) -> base::Status {
    f.mode = "local";
    f.player_id.clear();
    f.token.clear();
    f.player_api_base_url.clear();
    f.project_domain.clear();
    f.environment.clear();
    f.player_name = std::string(kLocalPlayerName);
    f.playlist_id = std::string(local::kLocalPlaylistID);
    f.start_time = start;
    f.end_time = end;
    f.local_media_last_dir.clear();
    return local::ApplyScreenResolution(f, body.screen_resolution);
  });
  if (outcome.refused) return WriteError(call.res, 400, outcome.refused->message());
  if (outcome.failed) return WriteError(call.res, 500, outcome.failed->message());
  WakeEngine();
  WriteEditor(call, *outcome.saved);
}

void Server::HandleLocalDisable(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::IsLocal(*cfg)) return WriteError(call.res, 400, kNotLocal);
  if (auto st = local::ClearPlaybackState(); !st) return WriteError(call.res, 500, st.error().message());
  if (auto st = telemetry::ClearBuffer(); !st) return WriteError(call.res, 500, st.error().message());
  auto outcome = UpdateConfig([&](config::File& f) -> base::Status {
    f.mode.clear();
    f.player_name.clear();
    f.playlist_id.clear();
    f.start_time.clear();
    f.end_time.clear();
    f.local_media_last_dir.clear();
    return {};
  });
  if (!outcome.saved)
    return WriteError(call.res, 500, (outcome.failed ? *outcome.failed : *outcome.refused).message());
  WakeEngine();
  WriteJSON(call.res, nlohmann::ordered_json(config::ToPublic(*outcome.saved)));
}

}  // namespace orvek::server
