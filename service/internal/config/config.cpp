#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "paths/paths.h"
#include "statejson/statejson.h"

namespace orvek::config {
namespace {

using base::Trim;
namespace fs = std::filesystem;

// One lock for every writer of config.json and of its last good copy in this process.
std::mutex& WritersMutex() {
  static std::mutex mu;
  return mu;
}

// Set while this thread holds WritersMutex: a Load run inside an Update's change must not take it
// again.
thread_local bool holds_writers_lock = false;

class WritersLock {
 public:
  WritersLock() {
    if (holds_writers_lock) return;
    lock_ = std::unique_lock(WritersMutex());
    holds_writers_lock = true;
  }
  // Only when the lock is free (or this thread holds it already): see Held.
  explicit WritersLock(std::try_to_lock_t) {
    if (holds_writers_lock) {
      held_ = true;
      return;
    }
    lock_ = std::unique_lock(WritersMutex(), std::try_to_lock);
    holds_writers_lock = held_ = lock_.owns_lock();
  }
  ~WritersLock() {
    if (lock_.owns_lock()) holds_writers_lock = false;
  }
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;

  bool Held() const { return held_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool held_ = true;
};

std::string DecodePrefix(const fs::path& path) { return "decode " + path.string(); }

void ReadPosition(const nlohmann::json& j, const char* key, std::optional<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer()) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " must be a whole number", &*it);
  }
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw nlohmann::json::out_of_range::create(406, std::string(key) + " out of range", &*it);
  }
  out = static_cast<int>(v);
}

// Requires: the writers' lock.
base::Status WriteConfigFile(std::string_view text) {
  return base::WriteFileAtomic(
      paths::ConfigPath(), text,
      {.mode = 0600, .dot_tmp_name = true, .rename_attempts = 8, .retry_wait = [](int attempt) {
         return std::chrono::milliseconds(25 * attempt);
       }});
}

// Keeps `text`, which config.json now holds, as its last good copy: owner-only like config.json,
// since it holds the token. When the copy can't be written the older one goes, so it can never
// bring back a link replaced since. Requires: the writers' lock.
void KeepGoodCopy(std::string_view text) {
  const fs::path copy = paths::ConfigGoodCopyPath();
  auto st = base::WriteFileAtomic(copy, text, {.mode = 0600});
  if (st) return;
  std::error_code ec;
  fs::remove(copy, ec);
  base::Logf("config: keep last good copy: {}", st.error());
  if (ec) base::Logf("config: remove older last good copy: {}", ec.message());
}

// Requires: the writers' lock.
base::Status SaveLocked(const File& file) {
  if (auto st = paths::EnsureLayout(); !st) return st;
  const std::string text = Encode(file);
  if (auto st = WriteConfigFile(text); !st) return st;
  KeepGoodCopy(text);
  return {};
}

// Keeps the undecodable config.json's bytes under its set-aside name before it is replaced: a
// second name for the same file, which needs no room on a full disk. Requires: the writers' lock.
void SetAside(const fs::path& path) {
  const std::string aside = statejson::CorruptName(path);
  ::unlink(aside.c_str());
  if (::link(path.c_str(), aside.c_str()) != 0) {
    base::Logf("config: set aside {}: {}", path.string(), base::Error::FromErrno("link", aside, errno));
    return;
  }
  base::Logf("config: {} set aside as {}", path.string(), fs::path(aside).filename().string());
}

// The record of the last good copy, put back as config.json, when config.json still does not
// decode and the copy does. A copy that can't be put back is still the configuration, so the
// player keeps its link on a disk gone read-only.
std::optional<File> Restore() {
  WritersLock lock;
  const fs::path path = paths::ConfigPath();
  // Mended by another thread meanwhile.
  if (auto data = base::ReadFile(path); data) {
    if (auto file = Decode(*data)) return *file;
  }
  auto good = base::ReadFile(paths::ConfigGoodCopyPath());
  if (!good) return std::nullopt;
  auto file = Decode(*good);
  if (!file) return std::nullopt;
  // A restore that can't be written is tried again at every read, and said once.
  static std::string last_failure;
  if (last_failure.empty()) SetAside(path);
  if (auto st = WriteConfigFile(*good); !st) {
    if (st.error().message() != last_failure) {
      last_failure = st.error().message();
      base::Logf("config: {} does not decode; restore from its last good copy: {}", path.string(),
                 st.error());
    }
    return *file;
  }
  last_failure.clear();
  base::Logf("config: {} does not decode; restored from its last good copy", path.string());
  return *file;
}

// A data folder from before last good copies were kept gets one from config.json as it decodes
// now, once for each data root in this process. A reader never waits for a writer for it: while
// one writes, a later read seeds (or the writer's save already did).
void SeedGoodCopy() {
  static std::mutex mu;
  static std::set<std::string> tried;
  const fs::path copy = paths::ConfigGoodCopyPath();
  std::error_code ec;
  if (fs::exists(copy, ec) || ec) return;
  {
    std::lock_guard seen(mu);
    if (tried.contains(copy.string())) return;
  }
  WritersLock lock(std::try_to_lock);
  if (!lock.Held()) return;
  {
    std::lock_guard seen(mu);
    tried.insert(copy.string());
  }
  if (fs::exists(copy, ec) || ec) return;
  auto data = base::ReadFile(paths::ConfigPath());
  if (data && Decode(*data)) KeepGoodCopy(*data);
}

// Load as specified, with the restore from the last good copy.
base::Result<File> LoadFile() {
  const fs::path path = paths::ConfigPath();
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return File{};
    return std::unexpected(data.error());
  }
  auto file = Decode(*data);
  if (file) {
    SeedGoodCopy();
    return file;
  }
  // Without the piece of the file the parser stopped at: it may be part of the token.
  base::Error error(DecodePrefix(path) + ": " + statejson::WithoutReadInput(file.error().message()));
  if (auto restored = Restore()) return *restored;
  return std::unexpected(std::move(error));
}

base::Result<File> UpdateWith(const std::function<base::Status(File&)>& change, bool replace_undecodable) {
  WritersLock lock;
  auto file = LoadFile();
  if (!file && replace_undecodable && Undecodable(file.error())) {
    base::Logf("config: {} does not decode and has no good copy; a new link replaces it",
               paths::ConfigPath().string());
    SetAside(paths::ConfigPath());
    file = File{};
  }
  if (!file) return file;
  if (auto st = change(*file); !st) return std::unexpected(st.error());
  if (auto st = SaveLocked(*file); !st) return std::unexpected(st.error());
  return file;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const File& f) {
  j = nlohmann::ordered_json::object();
  if (!f.mode.empty()) j["mode"] = f.mode;
  j["playerId"] = f.player_id;
  j["token"] = f.token;
  j["playerApiBaseUrl"] = f.player_api_base_url;
  j["projectDomain"] = f.project_domain;
  j["environment"] = f.environment;
  if (!f.player_name.empty()) j["playerName"] = f.player_name;
  if (!f.playlist_id.empty()) j["playlistId"] = f.playlist_id;
  if (!f.start_time.empty()) j["startTime"] = f.start_time;
  if (!f.end_time.empty()) j["endTime"] = f.end_time;
  if (!f.screen_resolution.empty()) j["screenResolution"] = f.screen_resolution;
  if (f.window_position_x) j["windowPositionX"] = *f.window_position_x;
  if (f.window_position_y) j["windowPositionY"] = *f.window_position_y;
  if (f.pult_enabled) j["pultEnabled"] = true;
  if (!f.local_media_last_dir.empty()) j["localMediaLastDir"] = f.local_media_last_dir;
}

void from_json(const nlohmann::json& j, File& f) {
  using base::ReadMember;
  ReadMember(j, "mode", f.mode);
  ReadMember(j, "playerId", f.player_id);
  ReadMember(j, "token", f.token);
  ReadMember(j, "playerApiBaseUrl", f.player_api_base_url);
  ReadMember(j, "projectDomain", f.project_domain);
  ReadMember(j, "environment", f.environment);
  ReadMember(j, "playerName", f.player_name);
  ReadMember(j, "playlistId", f.playlist_id);
  ReadMember(j, "startTime", f.start_time);
  ReadMember(j, "endTime", f.end_time);
  ReadMember(j, "screenResolution", f.screen_resolution);
  ReadPosition(j, "windowPositionX", f.window_position_x);
  ReadPosition(j, "windowPositionY", f.window_position_y);
  ReadMember(j, "pultEnabled", f.pult_enabled);
  ReadMember(j, "localMediaLastDir", f.local_media_last_dir);
}

void to_json(nlohmann::ordered_json& j, const Public& p) {
  j = nlohmann::ordered_json::object();
  if (!p.mode.empty()) j["mode"] = p.mode;
  j["localMode"] = p.local_mode;
  j["linked"] = p.linked;
  base::PutIfNotEmpty(j, "playerId", p.player_id);
  base::PutIfNotEmpty(j, "playerName", p.player_name);
  base::PutIfNotEmpty(j, "projectDomain", p.project_domain);
  base::PutIfNotEmpty(j, "environment", p.environment);
  base::PutIfNotEmpty(j, "startTime", p.start_time);
  base::PutIfNotEmpty(j, "endTime", p.end_time);
  base::PutIfNotEmpty(j, "playlistId", p.playlist_id);
  base::PutIfNotEmpty(j, "screenResolution", p.screen_resolution);
  j["pultEnabled"] = p.pult_enabled;
  base::PutIfNotEmpty(j, "productVersion", p.product_version);
  base::PutIfNotEmpty(j, "buildLabel", p.build_label);
  base::PutIfNotEmpty(j, "displayVersion", p.display_version);
  base::PutIfNotEmpty(j, "serviceVersion", p.service_version);
  base::PutIfNotEmpty(j, "buildEnvironment", p.build_environment);
  j["debug"] = p.debug;
  j["monitoringAvailable"] = p.monitoring_available;
  j["localAttractionAvailable"] = p.local_attraction_available;
  base::PutIfNotEmpty(j, "deviceId", p.device_id);
  base::PutIfNotEmpty(j, "appsDisplayName", p.apps_display_name);
  base::PutIfNotEmpty(j, "stampSystemName", p.stamp_system_name);
  base::PutIfNotEmpty(j, "stampProjectDomain", p.stamp_project_domain);
  j["allowDomainOverride"] = p.allow_domain_override;
}

std::string Encode(const File& file) { return base::DumpIndented(nlohmann::ordered_json(file)); }

base::Result<File> Decode(std::string_view text) { return base::DecodeJson<File>(text); }

base::Result<File> Load() { return LoadFile(); }

bool Undecodable(const base::Error& error) {
  return error.message().starts_with(DecodePrefix(paths::ConfigPath()) + ": ");
}

base::Status Save(const File& file) {
  WritersLock lock;
  return SaveLocked(file);
}

base::Result<File> Update(const std::function<base::Status(File&)>& change) {
  return UpdateWith(change, false);
}

base::Result<File> UpdateReplacingUndecodable(const std::function<base::Status(File&)>& change) {
  return UpdateWith(change, true);
}

bool IsLocal(const File& file) { return Trim(file.mode) == "local"; }

bool Linked(const File& file) {
  return !IsLocal(file) && !Trim(file.player_id).empty() && !Trim(file.token).empty();
}

bool WantDisplayOn(bool playback_active, const File& file) {
  if (IsLocal(file) || Linked(file)) return playback_active;
  return true;
}

File PreserveDeviceFields(File next, const File& previous) {
  if (previous.window_position_x) next.window_position_x = previous.window_position_x;
  if (previous.window_position_y) next.window_position_y = previous.window_position_y;
  if (Trim(next.screen_resolution).empty()) next.screen_resolution = Trim(previous.screen_resolution);
  if (Trim(next.local_media_last_dir).empty())
    next.local_media_last_dir = Trim(previous.local_media_last_dir);
  return next;
}

Public ToPublic(const File& f) {
  Public p;
  p.mode = Trim(f.mode);
  p.local_mode = IsLocal(f);
  p.linked = Linked(f);
  p.player_id = f.player_id;
  p.player_name = f.player_name;
  p.project_domain = f.project_domain;
  p.environment = f.environment;
  p.start_time = f.start_time;
  p.end_time = f.end_time;
  p.playlist_id = f.playlist_id;
  p.screen_resolution = Trim(f.screen_resolution);
  p.pult_enabled = f.pult_enabled;
  return p;
}

Public ToPublic(const File& f, const PublicExtras& x) {
  Public p = ToPublic(f);
  p.product_version = x.product_version;
  p.build_label = x.build_label;
  p.display_version = x.display_version;
  p.service_version = x.service_version;
  p.build_environment = x.build_environment;
  p.debug = x.debug;
  p.monitoring_available = x.monitoring_available;
  p.local_attraction_available = x.local_attraction_available;
  p.device_id = ShortDeviceId(x.device_token);
  p.apps_display_name = x.apps_display_name;
  p.stamp_system_name = x.stamp_system_name;
  p.stamp_project_domain = x.stamp_project_domain;
  p.allow_domain_override = x.allow_domain_override;
  return p;
}

std::string ShortDeviceId(const std::string& token) {
  if (token.size() <= 12) return token;
  return token.substr(0, 8) + "\xE2\x80\xA6" + token.substr(token.size() - 4);
}

}  // namespace orvek::config
