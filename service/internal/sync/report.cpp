#include "sync/report.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timestamp.h"
#include "base/write_health.h"
#include "filemanager/desired.h"
#include "filemanager/manager.h"
#include "plan/plan.h"
#include "playerapi/playerapi.h"
#include "sync/sync.h"
#include "version/version.h"

namespace orvek::sync {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// How old a sign of the display may be to count in the report.
constexpr auto kDisplayWindow = 120s;

void to_json(ordered_json& j, const ReportHealth& h) {
  j = ordered_json{{"linked", h.linked},
                   {"playback_active", h.playback_active},
                   {"plan_ok", h.plan_ok},
                   {"inventory_ok", h.inventory_ok},
                   {"display_alive", h.display_alive}};
  if (h.hub_screen_ws_open) j["hub_screen_ws_open"] = *h.hub_screen_ws_open;
  j["schedule_window"] = h.schedule_window;
}

void to_json(ordered_json& j, const ReportPayload& p) {
  ordered_json errors = ordered_json::array();
  for (const auto& e : p.errors) errors.push_back(e);
  j = ordered_json{
      {"reported_at", base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(p.reported_at))},
      {"service_version", p.service_version},
      {"health", p.health},
      {"errors", errors}};
  if (!p.errors.empty()) j["errors_since_last"] = errors;
}

std::string ScheduleWindow(const config::File& cfg) {
  const std::string start = base::Trim(cfg.start_time), end = base::Trim(cfg.end_time);
  if (start.empty()) return end;
  if (end.empty()) return start;
  return start + "-" + end;
}

base::Status PostSyncReport(const base::Context& ctx, const playerapi::Client* client,
                            std::string_view player_id, const ReportPayload& payload) {
  if (!client) return {};
  return client->PostJSON(ctx, playerapi::PlayerPath(player_id, "sync-report/"), ordered_json(payload));
}

ReportPayload Runner::BuildReport(const config::File& cfg) const {
  const Callbacks cb = TakeCallbacks();
  ReportPayload out;
  out.health.linked = config::Linked(cfg);
  out.health.schedule_window = ScheduleWindow(cfg);
  out.health.playback_active = schedule_ && schedule_->PlaybackActive();
  // While this player's own files can't be written (a data folder turned read-only or full), it
  // can keep neither a new plan nor new content, whatever the files on disk still say.
  const bool writes_fail = base::WriteFailure().has_value();
  out.health.inventory_ok = files_ && files_->status().InventoryOK() && !writes_fail;
  // Whether either file reads, without holding a long list of items to learn it: a plan that this
  // process saved and that is still in place reads, and then the list need not be read at all.
  const bool plan_read = plan::SavedSummary() != nullptr ||
                         plan::LoadWhere([](const plan::Item&) { return false; }, clock_).has_value();
  const bool desired_read = plan_read || filemanager::LoadDesiredStamps(clock_).has_value();
  // A plan that this process failed to save is not ok, even while the older one still reads.
  out.health.plan_ok = (plan_read || desired_read) && plan::SaveFailure().empty() && !writes_fail;
  out.health.display_alive = cb.display_alive && cb.display_alive(kDisplayWindow);
  if (cb.hub_screen_ws_open_report)
    out.health.hub_screen_ws_open = cb.hub_screen_ws_open_report(kDisplayWindow);
  out.errors = plugins::alerts::Snapshot();
  out.reported_at = clock_.Now();
  out.service_version = version::ProductString();
  return out;
}

}  // namespace orvek::sync
