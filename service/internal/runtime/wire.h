// The service's working schedule: the screen-power policy, the registry with the service's own
// jobs and gates, and the schedule transitions routed to the registry's listeners.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "buildconfig/buildconfig.h"
#include "filemanager/manager.h"
#include "runtime/registry.h"
#include "runtime/screenpower.h"
#include "schedule/schedule.h"

namespace orvek::updater {
class Runner;
}

namespace orvek::runtime {

// What Wire is given; a member left null leaves out what needs it.
struct Deps {
  // The playback flag of the screen-power policy, and the source of schedule transitions.
  std::shared_ptr<schedule::Runner> schedule;
  // The content reconcile: the body of "files.reconcile", woken after each new desired list.
  std::shared_ptr<filemanager::Runner> files;
  // The update runner: the body and interval of "updater.check", and the start-up check.
  std::shared_ptr<updater::Runner> updater;
  // One sync cycle, the body of "sync.cycle", and whether one is running now (the job then skips
  // with kSyncCycleRunning).
  std::function<void(const base::Context&)> sync_cycle;
  std::function<bool()> sync_busy;
};

struct WireOptions {
  RegistryOptions registry;
  ScreenPowerOptions screen;
  // The build configuration as Wire reads it; buildconfig::Load when empty.
  std::function<buildconfig::File()> build_config;
  // The service's context: the start-up update check runs under it, for kStartupUpdateCheckBound
  // at most (on the registry's clock).
  base::Context context;
};

// How long the update check inside Wire may hold the start-up, so a release feed that never
// answers can't keep the screen dark; a download it cuts short is resumed by the next check.
inline constexpr std::chrono::seconds kStartupUpdateCheckBound{20};

// The job names of the service's own jobs.
inline constexpr std::string_view kDeviceInfoJob = "device.info";
inline constexpr std::string_view kFilesReconcileJob = "files.reconcile";
inline constexpr std::string_view kIngestFlushLogsJob = "ingest.flush.logs";
inline constexpr std::string_view kHostStatsJob = "host.stats";
inline constexpr std::string_view kTelemetryFlushJob = "telemetry.flush";
inline constexpr std::string_view kScreenPowerJob = "screen.power";
inline constexpr std::string_view kUpdaterCheckJob = "updater.check";
inline constexpr std::string_view kSyncCycleJob = "sync.cycle";
inline constexpr std::string_view kSyncCycleRunning = "sync running";

// Builds the screen-power policy and the registry, registers the service's jobs, loads the pending
// update and runs one update check (both in the calling thread, before it returns), subscribes the
// registry to the schedule's transitions and adds the log-flush listener. That check counts as the
// first run of "updater.check": the scheduler's first check follows one interval later (triggers
// still run at once). Never fails.
std::shared_ptr<Registry> Wire(const Deps& deps, WireOptions options = {});

// The linked gate: "unlinked" unless the player configuration reads and the player is linked.
std::string GateLinked(const base::Context& ctx);

// The updates gate: "updates_disabled" unless the player configuration reads and updates are
// enabled for it.
std::string GateUpdater(const base::Context& ctx);

// Whether the screen should be on now: the schedule's playback flag (false without a schedule),
// then, when the player configuration reads, on in local mode and while unlinked.
bool WantDisplayOn(schedule::Runner* schedule);

}  // namespace orvek::runtime
