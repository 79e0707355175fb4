#include "pairing/pairing.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "config/mode_gate.h"
#include "deviceinfo/deviceinfo.h"
#include "filemanager/desired.h"
#include "local/local.h"
#include "playerapi/playerapi.h"
#include "plugincatalog/plugincatalog.h"
#include "telemetry/telemetry.h"

namespace orvek::pairing {
namespace {

using base::Trim;

base::Error LocalModeError() { return base::Error(std::string(kLocalModeEnabled)); }

base::Status ClearLinkLocked(const std::optional<std::string>& token);

}  // namespace

void to_json(nlohmann::ordered_json& j, const Bootstrap& b) {
  j = nlohmann::ordered_json{{"projectDomain", b.project_domain},
                             {"environment", b.environment},
                             {"playerApiBaseUrl", b.player_api_base_url},
                             {"playerId", b.player_id},
                             {"playerName", b.player_name}};
}

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json{{"state", s.state}};
  if (!s.qr.empty()) j["qr"] = s.qr;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (s.linked) j["linked"] = *s.linked;
}

std::optional<Bootstrap> BootstrapFromConfig() {
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return std::nullopt;
  return Bootstrap{.project_domain = cfg->project_domain,
                   .environment = cfg->environment,
                   .player_api_base_url = cfg->player_api_base_url,
                   .player_id = cfg->player_id,
                   .player_name = cfg->player_name};
}

base::Status ApplyCloudLink(const base::Context& ctx, const LinkTasks& tasks, const config::File& next) {
  // A configuration that can't be read stops the link before anything is cleared; one that does
  // not decode (and had no good copy to come back from) is what the new link replaces.
  if (auto current = config::Load(); !current && !config::Undecodable(current.error()))
    return std::unexpected(current.error());
  // A content reconcile pass of an earlier link is stopped first, so nothing of it lands after the
  // new link's clean state.
  base::Result<config::File> saved = std::unexpected(base::Error("link not stored"));
  config::ModeGate().Change([&] {
    if (auto st = local::ClearPlaybackState(); !st) {
      saved = std::unexpected(st.error());
      return;
    }
    if (auto st = telemetry::ClearBuffer(); !st) {
      saved = std::unexpected(st.error());
      return;
    }
    // Carried over from what is stored at the moment of saving, not from the read above. The
    // earlier link's plug-ins (and their secrets) go under the same lock as the plug-in step saves
    // them, so a late reply of that link can't put them back; the new link's first cycle brings its own.
    saved = config::UpdateReplacingUndecodable([&](config::File& f) -> base::Status {
      if (auto st = plugins::ClearSnapshot(); !st)
        return std::unexpected(base::Wrap("clear plugins", st.error()));
      f = config::PreserveDeviceFields(next, f);
      return {};
    });
  });
  if (!saved) return std::unexpected(saved.error());

  if (tasks.sync_once) std::thread([ctx, sync = tasks.sync_once] { sync(ctx); }).detach();
  auto report = tasks.report_device;
  if (!report)
    report = [](const base::Context& c, const config::File& f) { return deviceinfo::ReportIfChanged(c, f); };
  std::thread([ctx, report = std::move(report), cfg = *saved] {
    if (auto st = report(ctx, cfg); !st) base::Logf("pairing: device-info: {}", st.error());
  }).detach();
  return {};
}

base::Status ClearCloudLink(std::optional<std::string_view> only_token) {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (config::IsLocal(*cfg)) return std::unexpected(LocalModeError());
  if (!config::Linked(*cfg)) return {};
  const std::optional<std::string> token = only_token ? std::optional(Trim(*only_token)) : std::nullopt;
  if (token && Trim(cfg->token) != *token) return {};

  // A content reconcile pass in progress is stopped and waited for first: it would otherwise put
  // back the plan, counts and files this clears.
  base::Status out;
  config::ModeGate().Change([&] { out = ClearLinkLocked(token); });
  return out;
}

namespace {

base::Status ClearLinkLocked(const std::optional<std::string>& token) {
  // Read again now that no other change can run: a bind may have stored a newer link meanwhile.
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (config::IsLocal(*cfg)) return std::unexpected(LocalModeError());
  if (!config::Linked(*cfg) || (token && Trim(cfg->token) != *token)) return {};
  if (auto st = local::ClearPlaybackState(); !st)
    return std::unexpected(base::Wrap("clear playback", st.error()));
  if (auto st = telemetry::ClearBuffer(); !st)
    return std::unexpected(base::Wrap("clear telemetry", st.error()));
  (void)deviceinfo::ClearFingerprintCache();

  // Decided again under the writers' lock: a link stored meanwhile by a bind is not ours to clear.
  // The empty content list is saved under it too, so a sync cycle (which saves its list under the
  // same lock while the link is still stored) can't put the old player's list back in between.
  bool superseded = false;
  auto saved = config::Update([&](config::File& f) -> base::Status {
    if (config::IsLocal(f)) return std::unexpected(LocalModeError());
    if (token && Trim(f.token) != *token) {
      superseded = true;
      return std::unexpected(base::Error("link changed"));
    }
    filemanager::Desired empty;
    if (auto st = filemanager::SaveDesired(empty); !st)
      return std::unexpected(base::Wrap("clear desired", st.error()));
    // The plug-ins stop with the catalogue they read, and its secrets leave the disk.
    if (auto st = plugins::ClearSnapshot(); !st) return std::unexpected(base::Wrap("clear plugins", st.error()));
    f.mode.clear();
    f.player_id.clear();
    f.token.clear();
    f.player_api_base_url.clear();
    f.project_domain.clear();
    f.environment.clear();
    f.player_name.clear();
    f.playlist_id.clear();
    f.start_time.clear();
    f.end_time.clear();
    return {};
  });
  if (!saved && !superseded) return std::unexpected(saved.error());
  return {};
}

}  // namespace

base::Status CloudUnlink(const base::Context& ctx) {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (config::IsLocal(*cfg)) return std::unexpected(LocalModeError());
  if (!config::Linked(*cfg)) return {};
  const std::string base = Trim(cfg->player_api_base_url), token = Trim(cfg->token);
  if (base.empty() || token.empty())
    return std::unexpected(base::Error("cloud unlink: missing player api url or token"));
  if (auto st = playerapi::New(base, token).Disconnect(ctx); !st)
    return std::unexpected(base::Wrap("cloud unlink: player api", st.error()));
  return ClearCloudLink(token);
}

}  // namespace orvek::pairing
