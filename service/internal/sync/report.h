// The health report a linked player posts after every sync cycle that ran through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "plugins/alerts/alerts.h"

namespace orvek::playerapi {
struct Client;
}

namespace orvek::sync {

// JSON keys in this order: linked, playback_active, plan_ok, inventory_ok, display_alive,
// hub_screen_ws_open (left out when unknown), schedule_window.
struct ReportHealth {
  bool linked = false;
  bool playback_active = false;
  bool plan_ok = false;
  bool inventory_ok = false;
  bool display_alive = false;
  std::optional<bool> hub_screen_ws_open;
  std::string schedule_window;
};

// JSON keys in this order: reported_at (UTC, whole seconds, "Z"), service_version, health, errors
// (never null), errors_since_last (the same list; left out when empty).
struct ReportPayload {
  base::SysTime reported_at{};
  std::string service_version;
  ReportHealth health;
  std::vector<plugins::alerts::ActiveError> errors;
};

void to_json(nlohmann::ordered_json& j, const ReportHealth& health);
void to_json(nlohmann::ordered_json& j, const ReportPayload& payload);

// The local playing hours of `cfg`: "start-end", one of them alone, or "" (each trimmed).
std::string ScheduleWindow(const config::File& cfg);

// POSTs `payload` to /players/{trimmed id}/sync-report/. Without a client: nothing, no error.
base::Status PostSyncReport(const base::Context& ctx, const playerapi::Client* client,
                            std::string_view player_id, const ReportPayload& payload);

}  // namespace orvek::sync
