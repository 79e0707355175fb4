#include "runtime/wire.h"

#include "config/config.h"
#include "deviceinfo/deviceinfo.h"
#include "hoststats/hoststats.h"
#include "ingest/ingest.h"
#include "telemetry/telemetry.h"
#include "updater/feed.h"
#include "updater/runner.h"

namespace orvek::runtime {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::string GateLinked(const base::Context&) {
  auto cfg = config::Load();
  if (!cfg || !config::Linked(*cfg)) return "unlinked";
  return {};
}

std::string GateUpdater(const base::Context&) {
  auto cfg = config::Load();
  if (!cfg || !updater::UpdatesEnabled(*cfg)) return "updates_disabled";
  return {};
}

bool WantDisplayOn(schedule::Runner* schedule) {
  const bool playback = schedule && schedule->PlaybackActive();
  auto cfg = config::Load();
  if (!cfg) return playback;
  return config::WantDisplayOn(playback, *cfg);
}

std::shared_ptr<Registry> Wire(const Deps& deps, WireOptions options) {
  std::shared_ptr<schedule::Runner> sched = deps.schedule;
  auto policy = std::make_shared<ScreenPower>([sched] { return WantDisplayOn(sched.get()); },
                                              std::move(options.screen));
  base::Clock& clock = options.registry.clock ? *options.registry.clock : base::RealClock();
  auto registry = std::make_shared<Registry>(policy, std::move(options.registry));
  Registry& reg = *registry;
  // What others call back into the registry with holds it weakly: it holds them in turn.
  std::weak_ptr<Registry> weak = registry;

  reg.Register({.name = std::string(kDeviceInfoJob),
                .every = 24h,
                .gate = GateLinked,
                .run = [](const base::Context& ctx) { return deviceinfo::RunJob(ctx); },
                .lane = Lane::kIO});
  if (std::shared_ptr<filemanager::Runner> files = deps.files) {
    reg.Register({.name = std::string(kFilesReconcileJob),
                  .every = 30s,
                  .gate = GateLinked,
                  .run = [files](const base::Context& ctx) -> base::Status {
                    files->Reconcile(ctx);
                    return {};
                  },
                  .lane = Lane::kIO});
  }
  if (std::shared_ptr<updater::Runner> updates = deps.updater) {
    reg.Register({.name = std::string(kUpdaterCheckJob),
                  .interval = [updates] { return Duration(updates->CheckInterval()); },
                  .gate = GateUpdater,
                  .run = [updates](const base::Context& ctx) -> base::Status {
                    updates->CheckNow(ctx);
                    return {};
                  },
                  .lane = Lane::kIO});
  }
  if (deps.sync_cycle) {
    reg.Register({.name = std::string(kSyncCycleJob),
                  .every = 60s,
                  .gate = [busy = deps.sync_busy](const base::Context& ctx) -> std::string {
                    if (std::string skip = GateLinked(ctx); !skip.empty()) return skip;
                    if (busy && busy()) return std::string(kSyncCycleRunning);
                    return {};
                  },
                  .run = [cycle = deps.sync_cycle](const base::Context& ctx) -> base::Status {
                    cycle(ctx);
                    return {};
                  },
                  .lane = Lane::kIO});
  }
  reg.Register({.name = std::string(kIngestFlushLogsJob),
                .every = 1h,
                .gate = GateLinked,
                .run = [](const base::Context& ctx) { return ingest::FlushLogs(ctx); },
                .lane = Lane::kIO});
  // Host statistics exist only in a build that was non-production when the service started.
  const buildconfig::File build = options.build_config ? options.build_config() : buildconfig::Load();
  if (build.IsNonProd()) {
    auto stats = std::make_shared<hoststats::Runner>();
    reg.Register({.name = std::string(kHostStatsJob),
                  .every = 30s,
                  .gate = [](const base::Context&) { return hoststats::GateHostStats(); },
                  .run = [stats](const base::Context& ctx) { return stats->Run(ctx); },
                  .lane = Lane::kScheduler,
                  .quiet_ok = true});
  }
  reg.Register({.name = std::string(kTelemetryFlushJob),
                .every = 90s,
                .gate = GateLinked,
                .run = [](const base::Context&) -> base::Status {
                  telemetry::FlushBuffered();
                  return {};
                },
                .lane = Lane::kIO});
  reg.Register({.name = std::string(kScreenPowerJob),
                .every = 600s,
                .run = [policy](const base::Context&) -> base::Status {
                  policy->ApplyPolicy("periodic");
                  return {};
                },
                .lane = Lane::kScheduler});

  // A package an earlier run left pending may be installed by this check, before anything else
  // starts: the runner is still in its cold start.
  if (deps.updater) {
    deps.updater->LoadPending();
    // This check is the job's run at start: its first scheduled run comes one interval after it
    // instead of at the scheduler's first pass, which would read the feed again at once. When the
    // check could not run (updates disabled then), the job is due as soon as its gate opens.
    if (GateUpdater(options.context).empty()) reg.NoteStart(kUpdaterCheckJob);
    auto [check_ctx, cancel] = base::WithTimeout(options.context, kStartupUpdateCheckBound, clock);
    deps.updater->CheckNow(check_ctx);
    cancel();
  }

  // A new desired list starts a reconcile at once instead of at the next period.
  if (deps.files) {
    deps.files->SetOnWake([weak] {
      if (auto r = weak.lock()) r->Trigger(kFilesReconcileJob);
    });
  }

  if (sched) {
    sched->SubscribeTransition([weak](const schedule::Transition& t) {
      if (auto r = weak.lock()) r->HandleScheduleTransition(t);
    });
  }

  // At an end of playback the buffered cloud log goes up: the job, and one more upload beside it.
  // Uploads take turns, so the second sends only what the first left.
  reg.AddScheduleListener([&reg](const schedule::Transition& t) {
    if (t.active) return;
    reg.Trigger(kIngestFlushLogsJob);
    reg.Spawn([] { ingest::FlushAll(); });
  });
  return registry;
}

}  // namespace orvek::runtime
