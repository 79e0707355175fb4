// The plug-in catalogue: the service's stored copy of the cloud's list of plug-ins for this player
// (state/plugins.json), written whole by the sync cycle and read afresh on every use by the
// plug-ins and the local API. Configurations are kept as the cloud sent them; the local API shows
// them with secret-looking values masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::plugins {

// The system names of the plug-ins this service runs.
inline constexpr std::string_view kMeterEnergy = "meter_energy";
inline constexpr std::string_view kMediaObjectAudit = "mediaobject_audit";
inline constexpr std::string_view kBrightnessFilter = "brightness_filter";

// What replaces a secret-looking value: eight U+2022 bullets.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// One catalogue entry. JSON keys: system_name, name (left out when empty), is_active,
// player_hours_only, config.
struct Entry {
  std::string system_name;
  std::string name;
  bool is_active = false;
  bool player_hours_only = false;
  // The configuration as JSON text, unparsed; "null" when the cloud sent none.
  std::string config = "null";

  friend bool operator==(const Entry&, const Entry&) = default;
};

// JSON keys: system_name, name, player_hours_only (all always present).
struct ActiveSummary {
  std::string system_name;
  std::string name;
  bool player_hours_only = false;

  friend bool operator==(const ActiveSummary&, const ActiveSummary&) = default;
};

// The summary's keys followed by config: the sanitised configuration (compact JSON text).
struct ActiveDetail {
  ActiveSummary summary;
  std::string config;

  friend bool operator==(const ActiveDetail&, const ActiveDetail&) = default;
};

// The catalogue. A missing file, or one holding only blanks, is an empty list; a read failure or
// content that is not a JSON array of entries is an error.
base::Result<std::vector<Entry>> LoadSnapshot();

// LoadSnapshot for the writer that replaces the catalogue with the cloud's list: a stored copy that
// reads but does not decode (damaged, not a list of entries, nested too deep) is set aside as
// "plugins.json.corrupt-<UTC>" (logged like a damaged plan) and reads as empty, so the cloud's list
// takes its place. A file that can't be read is still an error.
base::Result<std::vector<Entry>> LoadSnapshotForReplace();

// Replaces the catalogue: data folders made, the list written (indented by two spaces, a newline
// at the end) to plugins.json.tmp (mode 0600: configurations may hold secrets) and moved over
// plugins.json in one attempt.
base::Status SaveSnapshot(const std::vector<Entry>& entries);

// Removes the catalogue (and a temporary copy a failed save left), with every configuration and
// secret in it; what remains reads as an empty list. A missing file is no error.
base::Status ClearSnapshot();

// True when the two lists encode to the same compact JSON: white space inside configurations does
// not count, the order of entries and of keys inside a configuration does.
bool SnapshotsEqual(const std::vector<Entry>& a, const std::vector<Entry>& b);

// Summaries of the active entries in file order: the entry's name, else DisplayName.
base::Result<std::vector<ActiveSummary>> ListActive();

// The first entry named `system_name`, with its sanitised configuration, when that entry is active;
// nothing when there is none or it is not active (a later active one does not count).
base::Result<std::optional<ActiveDetail>> GetActiveDetail(std::string_view system_name);

// The first entry whose system name equals `system_name` exactly.
std::optional<Entry> Find(const std::vector<Entry>& entries, std::string_view system_name);

// The configuration with every value under a secret-looking key (one whose trimmed, lower-cased
// name contains pass, pwd, secret, token, key, auth or credential) replaced by kSecretMask (a blank
// string by ""), at any depth, except a meter authentication level name ("High"); and in every
// address in a text, its user information ("http://user:pass@host/") and the value of every query
// parameter with such a name ("?user=admin&pwd=x") replaced by kSecretMask.
// Compact JSON with the keys of every object sorted. Empty or unparsable input gives "{}"; null
// stays null.
std::string SanitizeConfig(std::string_view raw);

// "Фильтр яркости" for brightness_filter, "Учёт энергии" for meter_energy, else the name itself.
std::string DisplayName(std::string_view system_name);

void to_json(nlohmann::ordered_json& j, const ActiveSummary& summary);
void to_json(nlohmann::ordered_json& j, const ActiveDetail& detail);

}  // namespace orvek::plugins
