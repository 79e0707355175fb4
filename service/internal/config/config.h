// The player configuration (config.json at the data root). There is no copy in memory: every
// reader loads it afresh, and every writer changes it through Update so writers never undo each
// other's changes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::config {

// The stored record. JSON keys in this order: mode (when not empty), playerId, token,
// playerApiBaseUrl, projectDomain, environment (always), playerName, playlistId, startTime, endTime,
// screenResolution (when not empty), windowPositionX, windowPositionY (when set, 0 included),
// pultEnabled (only when true), localMediaLastDir (when not empty). Unknown keys are ignored.
struct File {
  std::string mode;  // "local" puts the player in local mode; empty (or "cloud") is cloud mode
  std::string player_id;
  std::string token;
  std::string player_api_base_url;
  std::string project_domain;
  std::string environment;
  std::string player_name;
  std::string playlist_id;
  std::string start_time;
  std::string end_time;
  std::string screen_resolution;
  std::optional<int> window_position_x;
  std::optional<int> window_position_y;
  bool pult_enabled = false;
  std::string local_media_last_dir;

  friend bool operator==(const File&, const File&) = default;
};

// The view of the configuration that the local API gives the display. ToPublic(File) fills the
// fields up to pult_enabled; the rest come from PublicExtras. The token, the player API base URL,
// the window position and the last media folder are never part of it.
struct Public {
  std::string mode;  // trimmed
  bool local_mode = false;
  bool linked = false;
  std::string player_id;
  std::string player_name;
  std::string project_domain;
  std::string environment;
  std::string start_time;
  std::string end_time;
  std::string playlist_id;
  std::string screen_resolution;  // trimmed
  bool pult_enabled = false;
  std::string product_version;
  std::string build_label;
  std::string display_version;
  std::string service_version;
  std::string build_environment;
  bool debug = false;
  bool monitoring_available = false;
  bool local_attraction_available = false;
  std::string device_id;  // shortened, see ShortDeviceId
  std::string apps_display_name;
  std::string stamp_system_name;
  std::string stamp_project_domain;
  bool allow_domain_override = false;

  friend bool operator==(const Public&, const Public&) = default;
};

// What the public configuration route adds to ToPublic, gathered by the caller from the versions,
// the build configuration, the monitoring settings, the device identity and the field stamp.
struct PublicExtras {
  std::string product_version;
  std::string build_label;
  std::string display_version;
  std::string service_version;
  std::string build_environment;
  bool debug = false;
  bool monitoring_available = false;
  bool local_attraction_available = false;
  std::string device_token;  // the full device token; shown shortened
  std::string apps_display_name;
  std::string stamp_system_name;
  std::string stamp_project_domain;
  bool allow_domain_override = false;
};

// Reads config.json afresh. A missing file is the empty record; a file that can't be read is an
// error and stays as it is. A file that does not decode is put back from its last good copy
// (logged; the damaged bytes kept as "config.json.corrupt-<UTC>"), and the copy's record is the
// answer even when putting it back fails; without a good copy it is the error
// "decode <path>: ..." (see Undecodable) and the file stays where it is. A data folder without a
// last good copy gets one from the first configuration that decodes.
base::Result<File> Load();

// Whether a Load error is config.json not decoding, rather than not being readable.
bool Undecodable(const base::Error& error);

// Replaces config.json: data folders made first, then JSON indented by two spaces plus a newline
// written to config.json.tmp (mode 0600), synced and renamed over config.json, the rename tried up
// to 8 times (waits 25, 50, ... 200 ms). The old file is never deleted on the way: a failure leaves
// it intact and the new content in config.json.tmp ("replace <path>: ..."). Then the same text
// becomes the last good copy (config.json.last-good, mode 0600, written and synced the same way);
// when that fails (logged) the older copy is removed, and the save still succeeds. Takes the
// writers' lock.
base::Status Save(const File& file);

// Load, change, Save under one process-wide lock, so concurrent writers never lose each other's
// changes. `change` may refuse by returning an error: nothing is saved then. A configuration that
// can't be loaded is not overwritten. Returns the saved record. Blocks on the lock and on disk.
base::Result<File> Update(const std::function<base::Status(File&)>& change);

// Update for a writer that stores a whole new link (a completed pairing, a bind): a config.json
// that does not decode and has no good copy to come back from is set aside as
// "config.json.corrupt-<UTC>" (logged) and `change` starts from the empty record, so the player
// can be linked again on site. A file that can't be read is still never replaced.
base::Result<File> UpdateReplacingUndecodable(const std::function<base::Status(File&)>& change);

// The mode, trimmed, is exactly "local".
bool IsLocal(const File& file);
// Not local, and playerId and token, each trimmed, are both non-empty.
bool Linked(const File& file);
// Whether the screen should be on: in local mode (within its playing hours) and linked, the
// schedule's playback flag; unlinked yes.
bool WantDisplayOn(bool playback_active, const File& file);

// `next` with the device-local fields carried over from `previous`: the window position whenever
// `previous` has it; screenResolution and localMediaLastDir (trimmed) when blank in `next`.
File PreserveDeviceFields(File next, const File& previous);

Public ToPublic(const File& file);
Public ToPublic(const File& file, const PublicExtras& extras);

// The device token as shown: its first 8 and last 4 characters with "…" between (for a player bound
// by code it equals the bearer token); tokens of 12 characters or fewer are shown whole.
std::string ShortDeviceId(const std::string& token);

// JSON forms with the key order and omissions above.
void to_json(nlohmann::ordered_json& j, const File& file);
void from_json(const nlohmann::json& j, File& file);
void to_json(nlohmann::ordered_json& j, const Public& pub);

// config.json's text for `file`.
std::string Encode(const File& file);
// Decodes config.json's text.
base::Result<File> Decode(std::string_view text);

}  // namespace orvek::config
