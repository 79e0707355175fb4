// Media and cursor routes: cached media files for the display's renderers, and where each nested
// playlist stopped.
#include <filesystem>

#include "base/json.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "nestedplaylistcursors/cursors.h"
#include "paths/paths.h"
#include "server/body.h"
#include "server/http.h"
#include "server/router.h"
#include "server/server.h"
#include "server/static_files.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;

// Cursor bodies are small; anything beyond this is cut off (and then no longer parses).
constexpr std::size_t kMaxCursorBody = 4096;

using base::Trim;

// The last element of `path` once cleaned ("sub/clip.mp4/" gives "clip.mp4", "a/.." gives ".").
std::string LastElement(std::string_view path) {
  std::string clean = fs::path(std::string(path)).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) return ".";
  if (clean == "/") return "/";
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

void WritePlainError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

}  // namespace

void Server::HandleMedia(Call& call) {
  constexpr std::string_view kMount = "/media/";
  const std::string raw = call.req.target.substr(0, call.req.target.find('?'));
  std::string decoded;
  if (!Router::Unescape(raw, decoded) || !decoded.starts_with(kMount)) return WriteNotFound(call.res);
  // Sub-folders in the address are ignored: every media file lives in the cache folder itself.
  const std::string name = LastElement(std::string_view(decoded).substr(kMount.size()));
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return WriteNotFound(call.res);

  std::error_code ec;
  const fs::path dir = fs::absolute(paths::CacheDir(), ec);
  if (ec) return WritePlainError(call.res, 500, "cache unavailable");
  auto file = base::SafeJoin(dir, {name});
  if (!file) return WriteNotFound(call.res);

  call.res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  call.res.set_header("Pragma", "no-cache");
  ServeFileOrError(call, *file);
}

void Server::HandleNestedPlaylistCursorsGet(Call& call) {
  auto doc = nestedplaylistcursors::Load();
  if (!doc) return WriteError(call.res, 500, doc.error().message());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : *doc) j[key] = {{"index", entry.index}};
  WriteJSON(call.res, j);
}

void Server::HandleNestedPlaylistCursorsPut(Call& call) {
  std::string bytes;
  if (!call.ReadBodyPrefix(bytes, kMaxCursorBody)) return WriteError(call.res, 400, "request body unreadable");
  std::string media_object_id;
  int index = 0;
  auto parsed = base::ParseJson(bytes);
  try {
    if (!parsed) throw std::invalid_argument("not json");
    body::Text(*parsed, "mediaObjectId", media_object_id);
    body::Int(*parsed, "index", index);
  } catch (const std::exception&) {
    return WriteError(call.res, 400, "invalid json");
  }
  media_object_id = Trim(media_object_id);
  if (media_object_id.empty()) return WriteError(call.res, 400, "mediaObjectId required");
  if (index < 0) return WriteError(call.res, 400, "index must be >= 0");
  if (auto st = nestedplaylistcursors::SetIndex(media_object_id, index); !st)
    return WriteError(call.res, 500, st.error().message());
  WriteJSON(call.res, nlohmann::ordered_json{{"status", "ok"}});
}

}  // namespace orvek::server
