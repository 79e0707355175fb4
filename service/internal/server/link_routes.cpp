// Link, pairing and control routes: binding the player by code and unlinking it, the pairing
// status, the player's cloud card, the plug-in pages' data, and the display restart and service
// stop that run shortly after their answer.
#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "deviceid/deviceid.h"
#include "deviceshub/deviceshub.h"
#include "deviceshub/ws/ws.h"
#include "hostparse/hostparse.h"
#include "playerapi/playerapi.h"
#include "plugincatalog/plugincatalog.h"
#include "pluginhost/pluginhost.h"
#include "server/body.h"
#include "server/http.h"
#include "server/server.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;

// The restart and stop answers reach the display before it or the service goes down.
constexpr auto kActionDelay = 250ms;

using base::Trim;

// The playlist of the slot with the highest z; the earliest of equals; "" without slots.
std::string TopSlotPlaylist(const std::vector<playerapi::ScheduleSlotDTO>& slots) {
  const playerapi::ScheduleSlotDTO* top = nullptr;
  for (const auto& slot : slots) {
    if (!top || slot.z > top->z) top = &slot;
  }
  return top ? top->playlist_id : std::string();
}

// The player's cloud card. Keys left out when empty or zero.
struct PlayerInfo {
  bool stale = false;
  std::string id, name, description, address, capsule_name, location_name, project_domain, environment,
      playlist_name;
  std::int64_t schedule_slots = 0;
  std::string screen_resolution;
};

nlohmann::ordered_json ToJSON(const PlayerInfo& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (p.stale) j["stale"] = true;
  base::PutIfNotEmpty(j, "id", p.id);
  base::PutIfNotEmpty(j, "name", p.name);
  base::PutIfNotEmpty(j, "description", p.description);
  base::PutIfNotEmpty(j, "address", p.address);
  base::PutIfNotEmpty(j, "capsuleName", p.capsule_name);
  base::PutIfNotEmpty(j, "locationName", p.location_name);
  base::PutIfNotEmpty(j, "projectDomain", p.project_domain);
  base::PutIfNotEmpty(j, "environment", p.environment);
  base::PutIfNotEmpty(j, "playlistName", p.playlist_name);
  if (p.schedule_slots != 0) j["scheduleSlots"] = p.schedule_slots;
  base::PutIfNotEmpty(j, "screenResolution", p.screen_resolution);
  return j;
}

PlayerInfo PlayerInfoFromConfig(const config::File& cfg) {
  return {.stale = true,
          .id = cfg.player_id,
          .name = cfg.player_name,
          .project_domain = cfg.project_domain,
          .environment = cfg.environment,
          .screen_resolution = Trim(cfg.screen_resolution)};
}

PlayerInfo PlayerInfoFromAPI(const playerapi::Player& p, const config::File& cfg) {
  PlayerInfo info{.id = p.id,
                  .name = Trim(p.name),
                  .description = Trim(p.description),
                  .address = Trim(p.address),
                  .capsule_name = Trim(p.capsule.name),
                  .location_name = Trim(p.location.name),
                  .project_domain = cfg.project_domain,
                  .environment = cfg.environment,
                  .schedule_slots = static_cast<std::int64_t>(p.schedule_slots.size()),
                  .screen_resolution = Trim(p.screen_resolution)};
  if (info.name.empty()) info.name = cfg.player_name;
  if (info.screen_resolution.empty()) info.screen_resolution = Trim(cfg.screen_resolution);
  return info;
}

// Why the plug-in routes show nothing: "config unavailable", "local mode", "not linked"; else "".
std::string PluginsGateReason() {
  auto cfg = config::Load();
  if (!cfg) return "config unavailable";
  if (config::IsLocal(*cfg)) return "local mode";
  if (!config::Linked(*cfg)) return "not linked";
  return {};
}

}  // namespace

void Server::SetPluginHost(std::shared_ptr<pluginhost::Host> host) {
  std::lock_guard lock(sources_mu_);
  plugin_host_ = std::move(host);
}

std::shared_ptr<pluginhost::Host> Server::plugin_host() const {
  std::lock_guard lock(sources_mu_);
  return plugin_host_;
}

playerapi::Client Server::PlayerAPI(std::string_view base_url, std::string token) const {
  if (deps_.player_api) return deps_.player_api(base_url, std::move(token));
  playerapi::Client client = playerapi::New(base_url, std::move(token));
  client.cooldown = deps_.cooldown;
  return client;
}

void Server::HandleCloudBind(Call& call) {
  std::string domain, code;
  if (!body::Decode(call, [&](const nlohmann::json& j) {
        body::Text(j, "projectDomain", domain);
        body::Text(j, "code", code);
      }))
    return WriteError(call.res, 400, "invalid json");
  domain = Trim(domain);
  code = Trim(code);
  if (domain.empty() || code.empty()) return WriteError(call.res, 400, "projectDomain and code are required");

  auto host = hostparse::ParseProjectHost(domain);
  if (!host) return WriteError(call.res, 400, host.error().message());
  auto device_token = deviceid::Token();
  if (!device_token) return WriteError(call.res, 500, "device token: " + device_token.error().message());

  // The bind sends the device token in its body, never as a bearer token.
  auto player = PlayerAPI(host->player_api_base_url, "").Connect(call.ctx, code, *device_token);
  if (!player) {
    if (auto api = playerapi::AsAPIError(player.error()))
      return WriteError(call.res, 502, api->message.empty() ? "player api error" : api->message);
    return WriteError(call.res, 502, player.error().message());
  }

  const config::File next{.mode = "cloud",
                          .player_id = player->id,
                          .token = *device_token,
                          .player_api_base_url = host->player_api_base_url,
                          .project_domain = host->domain,
                          .environment = host->environment,
                          .player_name = player->name,
                          .playlist_id = TopSlotPlaylist(player->schedule_slots),
                          .screen_resolution = Trim(player->screen_resolution)};
  // The first sync and the device report run on after the answer, until the service stops.
  if (auto st = pairing::ApplyCloudLink(life_.ctx, {.sync_once = deps_.sync_once, .report_device = deps_.report_device},
                                        next);
      !st)
    return WriteError(call.res, 500, st.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(config::ToPublic(next)));
}

void Server::HandleCloudUnlink(Call& call) {
  if (auto st = pairing::CloudUnlink(call.ctx); !st) {
    if (st.error().message() == pairing::kLocalModeEnabled) return WriteError(call.res, 400, pairing::kLocalModeEnabled);
    return WriteError(call.res, 500, st.error().message());
  }
  if (deps_.set_file_counts) deps_.set_file_counts(0, 0);
  WakeEngine();
  if (deps_.pairing_reset) deps_.pairing_reset();
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  WriteJSON(call.res, nlohmann::ordered_json(config::ToPublic(*cfg)));
}

void Server::HandlePairingStatus(Call& call) {
  const pairing::Status status = deps_.pairing_status ? deps_.pairing_status() : pairing::Status{.state = "idle"};
  WriteJSON(call.res, nlohmann::ordered_json(status));
}

void Server::HandlePairingBootstrap(Call& call) {
  auto bootstrap = pairing::BootstrapFromConfig();
  if (!bootstrap) return WriteError(call.res, 404, "player not linked");
  WriteJSON(call.res, nlohmann::ordered_json(*bootstrap));
}

void Server::HandlePairingRetry(Call& call) {
  if (!deps_.pairing_status) return WriteJSON(call.res, nlohmann::ordered_json(pairing::Status{.state = "idle"}));
  if (deps_.pairing_dismiss_failure) deps_.pairing_dismiss_failure();
  WriteJSON(call.res, nlohmann::ordered_json(deps_.pairing_status()));
}

void Server::HandlePlayerInfo(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::Linked(*cfg)) return WriteError(call.res, 404, "player not linked");
  // The card never fails because of the cloud: without it, what the configuration knows.
  auto player = PlayerAPI(cfg->player_api_base_url, cfg->token).GetPlayer(call.ctx, cfg->player_id);
  WriteJSON(call.res, ToJSON(player ? PlayerInfoFromAPI(*player, *cfg) : PlayerInfoFromConfig(*cfg)));
}

void Server::HandleHubScreenSession(Call& call) {
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  const std::string session = deviceshub::PlayerScreenSessionID(cfg->player_id);
  if (session.empty() || !config::Linked(*cfg) || !cfg->pult_enabled)
    return WriteJSON(call.res, nlohmann::ordered_json{{"enabled", false}});
  auto url = deviceshub::ws::ConnectURL(deviceshub::FromConfig(*cfg), session, "screen", "");
  if (!url) return WriteError(call.res, 500, url.error().message());
  WriteJSON(call.res, nlohmann::ordered_json{{"enabled", true}, {"wsUrl", *url}, {"sessionId", session}, {"role", "screen"}});
}

void Server::HandlePluginsActive(Call& call) {
  if (std::string reason = PluginsGateReason(); !reason.empty()) return WriteError(call.res, 403, reason);
  auto list = plugins::ListActive();
  if (!list) return WriteError(call.res, 500, list.error().message());
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& summary : *list) j.push_back(summary);
  WriteJSON(call.res, j);
}

void Server::HandlePluginDetail(Call& call) {
  if (std::string reason = PluginsGateReason(); !reason.empty()) return WriteError(call.res, 403, reason);
  const std::string name = Trim(call.Var("system_name"));
  if (name.empty()) return WriteError(call.res, 400, "system_name required");
  auto detail = plugins::GetActiveDetail(name);
  if (!detail) return WriteError(call.res, 500, detail.error().message());
  if (!*detail) return WriteError(call.res, 404, "plugin not found");
  const plugins::ActiveDetail& d = **detail;
  if (name == plugins::kMeterEnergy) {
    if (auto host = plugin_host()) {
      // The detail's configuration is already masked; the meter's view masks it again all the same.
      return WriteJSON(call.res, nlohmann::ordered_json(host->MeterEnergyDetail(
                                     d.summary.system_name, d.summary.name, d.summary.player_hours_only, d.config)));
    }
  }
  WriteJSON(call.res, nlohmann::ordered_json(d));
}

void Server::HandleDisplayRestart(Call& call) {
  std::function<void(std::string_view)> restart;
  {
    std::lock_guard lock(mu_);
    restart = display_restarter_;
  }
  if (!restart) return WriteError(call.res, 503, "display supervisor unavailable");
  clock().AfterFunc(kActionDelay, [restart] { std::thread([restart] { restart("api-display-restart"); }).detach(); });
  WriteEmpty(call.res, 202);
}

void Server::HandleRuntimeStop(Call& call) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    stop = runtime_stop_;
  }
  if (!stop) return WriteError(call.res, 503, "runtime stop unavailable");
  clock().AfterFunc(kActionDelay, [stop] { std::thread(stop).detach(); });
  WriteEmpty(call.res, 202);
}

}  // namespace orvek::server
