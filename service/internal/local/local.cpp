#include "local/local.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attraction/package.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "buildconfig/buildconfig.h"
#include "local/internal.h"
#include "paths/paths.h"
#include "schedule/schedule.h"
#include "streamproxy/streamproxy.h"
#include "windowlayout/windowlayout.h"

namespace orvek::local {

namespace fs = std::filesystem;

namespace internal {

std::string NewMediaObjectID() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace internal

namespace {

using internal::NewMediaObjectID;

double DefaultDurationSec(std::string_view type) {
  return type == "stream" || type == "attraction" ? 60 : 10;
}

// The stream address as a row shows it: at most 48 bytes, longer ones cut to 45 plus "...".
std::string StreamDisplayName(std::string_view address) {
  std::string a = Trim(address);
  if (a.size() > 48) return a.substr(0, 45) + "...";
  return a;
}

// The last element of a slash-separated path, as a file name: "." for an empty path.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<EditorItem> EditorItemsFromPlan(const plan::Document& doc) {
  std::vector<EditorItem> rows;
  for (const plan::Item& item : doc.Items()) {
    EditorItem row;
    row.media_object_id = Trim(item.media_object_id);
    if (row.media_object_id.empty()) row.media_object_id = NewMediaObjectID();
    row.duration_sec = item.duration_sec > 0 ? item.duration_sec : DefaultDurationSec(item.type);
    const std::string media_id = Trim(item.media_id);
    if (item.type == "image" || item.type == "video") {
      std::string name = BaseName(item.local_path);
      if (name.empty() || name == ".") continue;
      row.media_id = row.name = media_id.empty() ? name : media_id;
      row.type = item.type;
      row.filename = name;
    } else if (item.type == "stream") {
      std::string address = Trim(item.stream_url);
      if (address.empty()) address = plan::ConfigString(item.config, "stream");
      if (address.empty()) address = Trim(item.local_path);
      if (address.empty()) continue;
      const std::string shown = StreamDisplayName(address);
      row.media_id = row.name = media_id.empty() ? shown : media_id;
      row.type = "stream";
      row.filename = shown;
      row.stream_url = address;
    } else if (item.type == "attraction") {
      std::string id = plan::ConfigStringAny(item.config, {"attractionId", "attraction_id"});
      if (id.empty()) id = BaseName(Trim(item.local_path));
      if (id.empty() || id == "." || id == "/") continue;
      row.media_id = row.name = media_id.empty() ? id : media_id;
      row.type = "attraction";
      std::string source = plan::ConfigString(item.config, "sourceFile");
      row.filename = source.empty() ? id + ".attraction" : source;
      row.attraction_id = id;
    } else {
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Error RowError(std::size_t i, std::string_view why) { return base::Errorf("item {}: {}", i, why); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const EditorItem& item) {
  j = nlohmann::ordered_json::object();
  j["mediaObjectId"] = item.media_object_id;
  if (!item.media_id.empty()) j["mediaId"] = item.media_id;
  j["type"] = item.type;
  if (!item.name.empty()) j["name"] = item.name;
  j["filename"] = item.filename;
  if (!item.stream_url.empty()) j["streamUrl"] = item.stream_url;
  if (!item.attraction_id.empty()) j["attractionId"] = item.attraction_id;
  plan::PutSeconds(j, "durationSec", item.duration_sec);
}

void from_json(const nlohmann::json& j, EditorItem& item) {
  using base::ReadMember;
  ReadMember(j, "mediaObjectId", item.media_object_id);
  ReadMember(j, "mediaId", item.media_id);
  ReadMember(j, "type", item.type);
  ReadMember(j, "name", item.name);
  ReadMember(j, "filename", item.filename);
  ReadMember(j, "streamUrl", item.stream_url);
  ReadMember(j, "attractionId", item.attraction_id);
  ReadMember(j, "durationSec", item.duration_sec);
}

void to_json(nlohmann::ordered_json& j, const EditorState& s) {
  j = nlohmann::ordered_json::object();
  j["mode"] = s.mode;
  j["startTime"] = s.start_time;
  j["endTime"] = s.end_time;
  j["items"] = nlohmann::ordered_json::array();
  for (const EditorItem& item : s.items) j["items"].push_back(item);
  if (s.media_files) {
    j["mediaFiles"] = *s.media_files;
  } else {
    j["mediaFiles"] = nullptr;
  }
  if (!s.media_last_dir.empty()) j["mediaLastDir"] = s.media_last_dir;
  j["planOk"] = s.plan_ok;
  j["inventoryOk"] = s.inventory_ok;
}

void from_json(const nlohmann::json& j, SchedulePayload& p) {
  using base::ReadMember;
  ReadMember(j, "startTime", p.start_time);
  ReadMember(j, "endTime", p.end_time);
  ReadMember(j, "screenResolution", p.screen_resolution);
}

void from_json(const nlohmann::json& j, PlaylistPayload& p) { base::ReadMember(j, "items", p.items); }

base::Result<EditorState> LoadEditor(std::string_view mode, std::string_view start_time,
                                     std::string_view end_time, std::string_view last_dir) {
  EditorState state;
  state.mode = std::string(mode);
  state.start_time = std::string(start_time);
  state.end_time = std::string(end_time);
  state.media_last_dir = Trim(last_dir);
  if (Trim(mode) != "local") return state;
  auto doc = plan::Load();
  if (!doc) return std::unexpected(doc.error());
  state.items = EditorItemsFromPlan(*doc);
  auto files = ListMediaFiles();
  if (!files) return std::unexpected(files.error());
  if (files->empty()) {
    state.media_files.reset();
  } else {
    state.media_files = std::move(*files);
  }
  state.plan_ok = plan::ValidLocal(*doc);
  state.inventory_ok = plan::InventoryOK(*doc);
  return state;
}

base::Result<plan::Document> BuildDocument(const std::vector<EditorItem>& rows, std::string_view start_time,
                                           std::string_view end_time) {
  std::error_code ec;
  const fs::path cache = fs::absolute(paths::CacheDir(), ec).lexically_normal();
  if (ec) return std::unexpected(base::Error::FromErrno("abs", paths::CacheDir().string(), ec.value()));

  plan::Document doc;
  doc.version = plan::kVersion;
  doc.player_id = std::string(kLocalPlayerID);
  doc.playlist_id = std::string(kLocalPlaylistID);
  auto [start, end] = NormalizeSchedule(start_time, end_time);
  doc.schedule = plan::Schedule{start, end, true};
  doc.items.emplace();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EditorItem& row = rows[i];
    const std::string type = Trim(row.type);
    if (type.empty()) return std::unexpected(RowError(i, "type required"));
    plan::Item item;
    item.index = static_cast<int>(i);
    item.media_object_id = Trim(row.media_object_id);
    if (item.media_object_id.empty()) item.media_object_id = NewMediaObjectID();
    // The display times an item with a timer that a value beyond a day would overflow.
    if (row.duration_sec > kMaxDurationSec)
      return std::unexpected(RowError(i, fmt::format("durationSec must be at most {}", kMaxDurationSec)));
    item.duration_sec = row.duration_sec > 0 ? row.duration_sec : DefaultDurationSec(type);
    const std::string name = Trim(row.name);
    if (type == "image" || type == "video") {
      const std::string file = BaseName(Trim(row.filename));
      if (file.empty() || file == "." || file == "/")
        return std::unexpected(RowError(i, "filename required"));
      const fs::path full = (cache / file).lexically_normal();
      const std::string rel = full.lexically_relative(cache).string();
      if (rel.empty() || rel.rfind("..", 0) == 0 || file.find('\\') != std::string::npos)
        return std::unexpected(RowError(i, "invalid filename"));
      if (!fs::exists(full, ec)) return std::unexpected(RowError(i, "file not found: " + file));
      item.media_id = name;
      item.type = type;
      item.local_path = full.string();
    } else if (type == "stream") {
      const std::string address = Trim(row.stream_url);
      if (address.empty()) return std::unexpected(RowError(i, "stream url required"));
      if (auto ok = streamproxy::ValidateURL(address); !ok)
        return std::unexpected(RowError(i, ok.error().message()));
      item.media_id = name.empty() ? StreamDisplayName(address) : name;
      item.type = "stream";
      item.local_path = address;
      item.stream_url = address;
      item.config.SetString("stream", address);
    } else if (type == "playlist") {
      return std::unexpected(RowError(i, "nested playlists are not supported in local mode"));
    } else if (type == "attraction") {
      const std::string id = Trim(row.attraction_id);
      if (id.empty()) return std::unexpected(RowError(i, "attractionId required"));
      auto folder = paths::AttractionDir(attraction::SanitizeID(id));
      if (!folder || !fs::is_regular_file(*folder / "manifest.json", ec))
        return std::unexpected(RowError(i, "attraction package not found: " + id));
      const std::string source = Trim(row.filename);
      item.media_id = name.empty() ? id : name;
      item.type = "attraction";
      item.local_path = folder->string();
      item.config.SetString("attractionId", id);
      item.config.SetString("sourceFile", source.empty() ? id + ".attraction" : source);
    } else {
      return std::unexpected(RowError(i, "unsupported type " + base::Quote(type)));
    }
    doc.items->push_back(std::move(item));
  }
  return doc;
}

base::Status SavePlaylist(const std::vector<EditorItem>& rows, std::string_view start_time,
                          std::string_view end_time) {
  auto doc = BuildDocument(rows, start_time, end_time);
  if (!doc) return std::unexpected(doc.error());
  return plan::Save(*doc);
}

std::pair<std::string, std::string> NormalizeSchedule(std::string_view start_time,
                                                      std::string_view end_time) {
  return {schedule::NormalizeHM(start_time), schedule::NormalizeHM(end_time)};
}

base::Result<std::vector<std::string>> ListMediaFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(paths::CacheDir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return std::unexpected(base::Error::FromErrno("open", paths::CacheDir().string(), ec.value()));
  }
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (entry.is_directory(ec)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string MediaTypeFromName(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::Lower(name.substr(dot));
  for (const char* e : {".jpg", ".jpeg", ".png", ".gif", ".webp"}) {
    if (ext == e) return "image";
  }
  for (const char* e : {".mp4", ".mov", ".m4v", ".webm"}) {
    if (ext == e) return "video";
  }
  if (ext == ".attraction") return "attraction";
  return {};
}

bool AttractionUploadAvailable() { return buildconfig::Load().IsNonProd(); }

base::Status ApplyScreenResolution(config::File& file, std::string_view resolution) {
  const std::string r = Trim(resolution);
  if (r.empty()) {
    file.screen_resolution.clear();
    file.window_position_x.reset();
    file.window_position_y.reset();
    return {};
  }
  if (!windowlayout::ParseResolution(r)) return std::unexpected(base::Error("invalid screen resolution"));
  file.screen_resolution = r;
  return {};
}

}  // namespace orvek::local
