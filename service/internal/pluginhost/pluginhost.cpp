#include "pluginhost/pluginhost.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "buildconfig/buildconfig.h"
#include "plugincatalog/plugincatalog.h"
#include "runtime/wire.h"

namespace orvek::pluginhost {
namespace {

using namespace std::chrono_literals;

nlohmann::ordered_json JsonOr(std::string_view text, nlohmann::ordered_json fallback) {
  auto parsed = base::ParseOrderedJson(text);
  return parsed ? std::move(*parsed) : std::move(fallback);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MeterDetail& d) {
  j = nlohmann::ordered_json::object();
  j["system_name"] = d.system_name;
  j["name"] = d.name;
  j["player_hours_only"] = d.player_hours_only;
  j["config"] = JsonOr(d.config, nlohmann::ordered_json::object());
  if (!d.latest_live.empty()) j["latest_live"] = JsonOr(d.latest_live, nullptr);
  if (!d.latest_hourly.empty()) j["latest_hourly"] = JsonOr(d.latest_hourly, nullptr);
  j["runtime"] = JsonOr(d.runtime, nlohmann::ordered_json::object());
}

std::string GateCloudLinked(const base::Context& ctx) { return runtime::GateLinked(ctx); }

std::string GateCapture(const base::Context& ctx, bool enabled) {
  if (!enabled) return "capture_disabled";
  return GateCloudLinked(ctx);
}

std::string GateAuditActive(const base::Context& ctx) {
  if (auto reason = GateCloudLinked(ctx); !reason.empty()) return reason;
  auto entries = plugins::LoadSnapshot();
  if (!entries) return "inactive";
  auto entry = plugins::Find(*entries, plugins::kMediaObjectAudit);
  if (!entry || !entry->is_active) return "inactive";
  return {};
}

MeterDetail Host::MeterEnergyDetail(std::string_view system_name, std::string_view name,
                                    bool player_hours_only, std::string_view raw_config) const {
  // The detail is shown on the screen and served without authentication: never the meter's password.
  const std::string config = plugins::SanitizeConfig(raw_config);
  if (plugins_.meter) return plugins_.meter->DisplayDetail(system_name, name, player_hours_only, config);
  return MeterDetail{.system_name = std::string(system_name),
                     .name = std::string(name),
                     .player_hours_only = player_hours_only,
                     .config = config};
}

std::pair<bool, double> Host::BrightnessFilterState() const {
  if (!plugins_.brightness) return {false, 0.0};
  return plugins_.brightness->Snapshot();
}

std::shared_ptr<Host> Wire(Plugins plugins, runtime::Registry& registry, base::Clock* clock) {
  auto host = std::make_shared<Host>(std::move(plugins));
  const Plugins& p = host->plugins();
  base::Clock& time = clock ? *clock : base::RealClock();

  if (auto filter = p.brightness) {
    // Not gated: the tick asks the link state itself, so that an unlinked player or local mode
    // drops the dimming instead of freezing it.
    registry.Register({.name = std::string(kBrightnessTickJob),
                       .every = 1s,
                       .run = [filter, &time](const base::Context&) -> base::Status {
                         filter->Tick(time.Now());
                         return {};
                       },
                       .lane = runtime::Lane::kScheduler,
                       .quiet_ok = true});
  }
  if (auto meter = p.meter) {
    registry.Register({.name = std::string(kMeterLiveJob),
                       .every = 60s,
                       .interval = [meter] { return meter->LiveEvery(); },
                       .gate = GateCloudLinked,
                       .run = [meter](const base::Context& ctx) { return meter->RunLive(ctx); },
                       .timeout = 120s,
                       .lane = runtime::Lane::kIO});
    registry.Register({.name = std::string(kMeterHourlyJob),
                       .every = 3600s,
                       .next_run_at = [meter](base::SysTime last) { return meter->NextHourlyRunAt(last); },
                       .gate = GateCloudLinked,
                       .run = [meter](const base::Context& ctx) { return meter->RunHourly(ctx); },
                       .timeout = 180s,
                       .lane = runtime::Lane::kIO});
  }
  if (auto audit = p.audit) {
    registry.Register({.name = std::string(kAuditFlushJob),
                       .every = 1h,
                       .gate = GateAuditActive,
                       .run = [audit](const base::Context& ctx) -> base::Status {
                         audit->RunFlushJob(ctx);
                         return {};
                       },
                       .lane = runtime::Lane::kIO});
    registry.AddScheduleListener([&registry](const schedule::Transition& t) {
      if (!t.active) registry.Trigger(kAuditFlushJob);
    });
  }
  if (auto flush = p.capture_flush) {
    std::function<bool()> enabled = p.capture_enabled;
    if (!enabled) enabled = [] { return buildconfig::Load().CaptureEnabled(); };
    registry.Register({.name = std::string(kCaptureFlushJob),
                       .every = 90s,
                       .gate = [enabled](const base::Context& ctx) { return GateCapture(ctx, enabled()); },
                       .run = [flush](const base::Context& ctx) -> base::Status {
                         flush(ctx);
                         return {};
                       },
                       .lane = runtime::Lane::kIO});
  }
  if (auto filter = p.brightness) {
    registry.AddScheduleListener(
        [filter](const schedule::Transition& t) { filter->OnScheduleTransition(t); });
  }
  return host;
}

}  // namespace orvek::pluginhost
