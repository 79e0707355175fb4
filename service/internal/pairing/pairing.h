// Linking the player to the cloud and unlinking it: the new link stored in the player
// configuration, the local link cleared, the player unbound at the cloud; and the pairing status
// and bootstrap record the display reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace orvek::pairing {

// What a linked player's display needs to know of its link. JSON keys: projectDomain, environment,
// playerApiBaseUrl, playerId, playerName (always present).
struct Bootstrap {
  std::string project_domain;
  std::string environment;
  std::string player_api_base_url;
  std::string player_id;
  std::string player_name;

  friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

// Why pairing failed, when the pages say it in their own words: no pairing session could be made
// (the devices hub did not answer, or refused).
inline constexpr std::string_view kReasonCloudUnreachable = "cloud-unreachable";

// The pairing status the display follows. JSON keys: state (always), qr, error, reason (when not
// empty), linked (when present).
struct Status {
  std::string state;  // "idle", "pending", "connecting", "linked" or "failed"
  std::string qr;
  std::string error;
  std::string reason;  // with "failed": kReasonCloudUnreachable, or empty
  std::optional<Bootstrap> linked;

  friend bool operator==(const Status&, const Status&) = default;
};

void to_json(nlohmann::ordered_json& j, const Bootstrap& b);
void to_json(nlohmann::ordered_json& j, const Status& s);

// The error text of a refused unlink or clear.
inline constexpr std::string_view kLocalModeEnabled = "local mode is enabled";

// The linked player's bootstrap record from the stored configuration, its fields as stored;
// nothing when the configuration can't be read or the player is not linked.
std::optional<Bootstrap> BootstrapFromConfig();

// The background work that follows a new link.
struct LinkTasks {
  // One sync cycle; none without a sync runner.
  std::function<void(const base::Context&)> sync_once;
  // The device report; deviceinfo::ReportIfChanged when empty.
  std::function<base::Status(const base::Context&, const config::File&)> report_device;
};

// Stores `next` as the player configuration: the stored configuration is read first (a read error
// returned, nothing changed; a configuration that does not decode is set aside and replaced by
// `next`, see config::UpdateReplacingUndecodable), the playback state and the cloud event log buffer are
// cleared, and `next` is saved with the stored device fields carried over, the plug-in catalogue removed
// under the same lock. Then one sync cycle and the device report start in tasks of their own with `ctx` (a
// failed report is logged as "pairing: device-info: <err>"); they are not waited for. Stops at the first
// failure; what was done before stays done.
base::Status ApplyCloudLink(const base::Context& ctx, const LinkTasks& tasks, const config::File& next);

// Removes the link locally: the playback state cleared ("clear playback: ..."), an empty
// desired-content list saved ("clear desired: ...") and the plug-in catalogue removed ("clear
// plugins: ...") under the writers' lock, the cloud event log buffer emptied ("clear telemetry:
// ..."), the device report's fingerprint forgotten, and the configuration saved with its
// link and playlist fields emptied (the screen resolution, window position, remote-control flag and
// last media folder kept). In local mode the error kLocalModeEnabled; an unlinked player is left
// alone. With `only_token`, nothing happens unless the stored token (trimmed) is still that one, so
// a late rejection of an old token never undoes a newer link.
base::Status ClearCloudLink(std::optional<std::string_view> only_token = std::nullopt);

// Unbinds a linked player at the cloud (DELETE /players/device/ with its token), then clears the
// link locally as ClearCloudLink does. Errors: the configuration's; kLocalModeEnabled in local
// mode; "cloud unlink: missing player api url or token"; "cloud unlink: player api: <err>" (then
// nothing is cleared); ClearCloudLink's. An unlinked player outside local mode: success, nothing
// changed. Blocks on the cloud (60 s at most).
base::Status CloudUnlink(const base::Context& ctx);

}  // namespace orvek::pairing
