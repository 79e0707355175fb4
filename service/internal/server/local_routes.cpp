// Local editor routes: switching local mode on and off, the editor's view, playing hours, the
// playlist, and media files by upload or by path. The rules are the local editor's (local/); the
// route table keeps the routes that need local mode from running outside it.
#include <optional>

#include "base/text.h"
#include "config/config.h"
#include "local/local.h"
#include "paths/paths.h"
#include "schedule/schedule.h"
#include "server/body.h"
#include "server/http.h"
#include "server/server.h"

namespace orvek::server {
namespace {

using base::Trim;

// The local editor's error: a refusal 400 (413 for "... too large"), anything else 500.
void WriteLocalError(Call& call, const base::Error& err) {
  const std::string& text = err.message();
  if (text.find("too large") != std::string::npos) return WriteError(call.res, 413, text);
  WriteError(call.res, err.Is(base::ErrorKind::kInvalidArgument) ? 400 : 500, text);
}

// A media import's failure, with its reason: 413 for "... too large", else 400.
void WriteImportError(Call& call, const base::Error& err) {
  const std::string& text = err.message();
  WriteError(call.res, text.find("too large") != std::string::npos ? 413 : 400, text);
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

// The media upload's file name: the last element of what the client gave; empty when unusable.
std::string UploadName(std::string_view given) {
  std::string name = Trim(given);
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  if (name == "." || name.find('\0') != std::string::npos) return {};
  return name;
}

}  // namespace

bool Server::LocalModeOrAnswer(Call& call) {
  auto cfg = config::Load();
  if (!cfg) {
    WriteError(call.res, 500, cfg.error().message());
    return false;
  }
  if (!config::IsLocal(*cfg)) {
    WriteError(call.res, 400, local::kNotLocal);
    return false;
  }
  return true;
}

void Server::WakeEngine() {
  if (deps_.schedule) deps_.schedule->NotifyConfigChanged();
}

void Server::HandleLocalEditor(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  WriteEditor(call, *cfg);
}

void Server::HandleLocalSchedule(Call& call) {
  auto body = ReadJSONAs<local::SchedulePayload>(call);
  if (!body) return WriteError(call.res, 400, "invalid json");
  auto saved = local::SetPlayingHours(*body);
  if (!saved) return WriteLocalError(call, saved.error());
  WakeEngine();
  WriteEditor(call, *saved);
}

void Server::HandleLocalPlaylist(Call& call) {
  auto body = ReadJSONAs<local::PlaylistPayload>(call);
  if (!body) return WriteError(call.res, 400, "invalid json");
  auto used = local::SaveLocalPlaylist(body->items);
  if (!used) return WriteLocalError(call, used.error());
  WriteEditor(call, *used);
}

void Server::HandleLocalMedia(Call& call) {
  if (auto st = paths::EnsureLayout(); !st) return WriteError(call.res, 500, st.error().message());

  // The file part is streamed straight into the cache; nothing of it is held in memory.
  bool found = false;
  bool in_file = false;
  std::optional<local::MediaUpload> upload;
  std::string name, type;
  std::optional<base::Error> refusal;
  const bool read = call.ReadMultipart(
      [&](const httplib::MultipartFormData& part) {
        in_file = false;
        if (found || part.name != "file" || part.filename.empty()) return true;
        found = true;
        in_file = true;
        name = UploadName(part.filename);
        type = local::MediaTypeFromName(name);
        auto begun =
            name.empty() ? base::Result<local::MediaUpload>(std::unexpected(base::Error("invalid filename")))
            : type.empty()
                ? base::Result<local::MediaUpload>(std::unexpected(base::Error("unsupported file type")))
                : local::MediaUpload::Begin(name);
        if (!begun) {
          refusal = begun.error();
          return false;
        }
        upload.emplace(std::move(*begun));
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (!in_file) return true;
        if (auto st = upload->Write(std::string_view(data, n)); !st) {
          refusal = st.error();
          return false;
        }
        return true;
      });
  if (refusal) return WriteImportError(call, *refusal);
  if (!read) return WriteError(call.res, 400, "invalid multipart form");
  if (!found) return WriteError(call.res, 400, "file field required");
  if (auto st = upload->Commit(); !st) return WriteImportError(call, st.error());
  WriteMedia(call, name, type);
}

void Server::HandleLocalMediaPath(Call& call) {
  std::string path;
  if (!body::Decode(call, [&](const nlohmann::json& j) { body::Text(j, "path", path); }))
    return WriteError(call.res, 400, "invalid json");
  auto imported = local::ImportMediaFromPath(path);
  if (!imported) return WriteImportError(call, imported.error());
  auto folder = local::RememberFolderOf(path);
  if (!folder) return WriteError(call.res, 500, folder.error().message());
  WriteMedia(call, imported->filename, imported->type, *folder);
}

void Server::HandleLocalMediaLastDir(Call& call) {
  std::string dir;
  if (!body::Decode(call, [&](const nlohmann::json& j) { body::Text(j, "dir", dir); }))
    return WriteError(call.res, 400, "invalid json");
  auto saved = local::SetMediaLastDir(dir);
  if (!saved) return WriteLocalError(call, saved.error());
  WriteJSON(call.res, nlohmann::ordered_json{{"mediaLastDir", *saved}});
}

void Server::HandleLocalEnable(Call& call) {
  // The body is optional, and one that doesn't decode leaves every field empty.
  local::SchedulePayload body;
  if (call.HasBody()) {
    if (auto decoded = ReadJSONAs<local::SchedulePayload>(call)) body = std::move(*decoded);
  }
  auto saved = local::EnableLocalMode(body);
  if (!saved) return WriteLocalError(call, saved.error());
  WakeEngine();
  WriteEditor(call, *saved);
}

void Server::HandleLocalDisable(Call& call) {
  auto saved = local::DisableLocalMode();
  if (!saved) return WriteLocalError(call, saved.error());
  WakeEngine();
  WriteJSON(call.res, nlohmann::ordered_json(config::ToPublic(*saved)));
}

}  // namespace orvek::server
