// The plug-in host: where the site plug-ins (brightness filter, energy meter, media-object audit)
// are tied into the service. It registers their jobs with the job registry, adds their schedule
// listeners and gives the local API the views of them it needs. Whether a plug-in does anything is
// decided by its job's gate (link state, catalogue) each time the job comes due.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "plan/audit.h"
#include "runtime/registry.h"
#include "schedule/schedule.h"

namespace orvek::pluginhost {

// Software dimming of the screen.
class BrightnessFilter {
 public:
  virtual ~BrightnessFilter() = default;
  // Recomputes the target dim level for `now` and advances the fade.
  virtual void Tick(base::SysTime now) = 0;
  // On an end of playback the dimming goes back to none.
  virtual void OnScheduleTransition(const schedule::Transition& transition) = 0;
  // Whether it dims (its current level above 0.05) and the current level.
  virtual std::pair<bool, double> Snapshot() = 0;
};

// The energy meter's detail as the local API shows it. JSON keys: system_name, name,
// player_hours_only, config, latest_live and latest_hourly (each left out when empty), runtime.
struct MeterDetail {
  std::string system_name;
  std::string name;
  bool player_hours_only = false;
  std::string config = "{}";   // JSON text, secrets masked
  std::string latest_live;     // JSON text; empty when there is no reading
  std::string latest_hourly;   // JSON text; empty when there is no reading
  std::string runtime = "{}";  // JSON text of the meter's run-time state

  friend bool operator==(const MeterDetail&, const MeterDetail&) = default;
};
void to_json(nlohmann::ordered_json& j, const MeterDetail& detail);

// Meter readings over the network and their uploads.
class MeterEnergy {
 public:
  virtual ~MeterEnergy() = default;
  // The live poll period (60 s without a usable setting).
  virtual std::chrono::nanoseconds LiveEvery() = 0;
  // When the hourly reading is next due after a start at `last` (runtime::kZeroTime: never ran).
  virtual base::SysTime NextHourlyRunAt(base::SysTime last) = 0;
  virtual base::Status RunLive(const base::Context& ctx) = 0;
  virtual base::Status RunHourly(const base::Context& ctx) = 0;
  // Its detail for the four values of the catalogue entry (`config` already masked), with its
  // latest readings and run-time state.
  virtual MeterDetail DisplayDetail(std::string_view system_name, std::string_view name,
                                    bool player_hours_only, std::string_view config) = 0;
};

// One audited show as the display reports it.
struct AuditShow {
  std::string kind;
  std::string media_object_id;
  std::string media_id;
  base::SysTime show_at{};  // the epoch: now
  std::string time_zone;    // empty: the local zone's name
  // Extra text values; "post_id"/"postId" and "widget_id"/"widgetId" name a newspaper's post.
  std::map<std::string, std::string> extensions;

  friend bool operator==(const AuditShow&, const AuditShow&) = default;
};

// Records of audited shows and their uploads.
class MediaObjectAudit {
 public:
  virtual ~MediaObjectAudit() = default;
  // Records a show of an item whose audit settings are `audit`: appends it to the show outbox (that
  // failure is returned) and decides whether a camera photo is taken. Records nothing while the
  // plug-in is not active.
  virtual base::Status RecordShow(const plan::AuditConfig& audit, const AuditShow& show) = 0;
  // Flushes the pending shows, then runs the once-a-day flush; logs its own failures.
  virtual void RunFlushJob(const base::Context& ctx) = 0;
};

struct Plugins {
  std::shared_ptr<BrightnessFilter> brightness;
  std::shared_ptr<MeterEnergy> meter;
  std::shared_ptr<MediaObjectAudit> audit;
  // Uploads the development capture's offline queue; empty unless the build captures.
  std::function<void(const base::Context&)> capture_flush;
  // Whether the build configuration, read afresh, still enables capture;
  // buildconfig::Load().CaptureEnabled() when empty.
  std::function<bool()> capture_enabled;
};

// The plug-in jobs' values.
inline constexpr std::string_view kBrightnessTickJob = "brightness_filter.tick";
inline constexpr std::string_view kMeterLiveJob = "meter_energy.live";
inline constexpr std::string_view kMeterHourlyJob = "meter_energy.hourly";
inline constexpr std::string_view kAuditFlushJob = "mediaobject_audit.flush";
inline constexpr std::string_view kCaptureFlushJob = "capture.flush";

class Host {
 public:
  explicit Host(Plugins plugins = {}) : plugins_(std::move(plugins)) {}

  // The meter's detail for GET /plugins/meter_energy, its configuration masked; without a meter
  // only the four given values.
  MeterDetail MeterEnergyDetail(std::string_view system_name, std::string_view name, bool player_hours_only,
                                std::string_view raw_config) const;
  // (dims, level) of the brightness filter; (false, 0) without one.
  std::pair<bool, double> BrightnessFilterState() const;

  const Plugins& plugins() const { return plugins_; }

 private:
  Plugins plugins_;
};

// Registers the jobs of the plug-ins present, then their schedule listeners (the audit's, then the
// brightness filter's) after the listeners already there. `clock` gives the brightness tick its
// time (the real clock when null).
std::shared_ptr<Host> Wire(Plugins plugins, runtime::Registry& registry, base::Clock* clock = nullptr);

// The brightness filter's and the meter's gate: "unlinked" when the player configuration can't be
// read, the player is not linked, or it is in local mode.
std::string GateCloudLinked(const base::Context& ctx);
// The capture flush's gate: "capture_disabled" unless `enabled` holds, then as GateCloudLinked.
std::string GateCapture(const base::Context& ctx, bool enabled);
// The audit's gate: as GateCloudLinked, then "inactive" unless the catalogue's "mediaobject_audit"
// entry is active.
std::string GateAuditActive(const base::Context& ctx);

}  // namespace orvek::pluginhost
