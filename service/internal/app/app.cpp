#include "app/app.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attraction/package.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "buildconfig/buildconfig.h"
#include "capture/capture.h"
#include "filemanager/manager.h"
#include "httpclient/download.h"
#include "ingest/ingest.h"
#include "local/local.h"
#include "manifest/manifest.h"
#include "mediaaudit/hub.h"
#include "pairing/runner.h"
#include "paths/paths.h"
#include "playertask/playertask.h"
#include "pluginhost/pluginhost.h"
#include "plugins/brightnessfilter/brightnessfilter.h"
#include "plugins/mediaobjectaudit/mediaobjectaudit.h"
#include "plugins/meterenergy/meterenergy.h"
#include "plugins/meterenergy/outbox.h"
#include "runtime/registry.h"
#include "runtime/wire.h"
#include "schedule/schedule.h"
#include "server/server.h"
#include "servicediag/servicediag.h"
#include "servicemanager/servicemanager.h"
#include "statejson/statejson.h"
#include "supervisor/supervisor.h"
#include "sync/sync.h"
#include "telemetry/telemetry.h"
#include "updater/canary.h"
#include "updater/feed.h"
#include "updater/install.h"
#include "updater/runner.h"
#include "version/version.h"

namespace orvek::app {
namespace {

using namespace std::chrono_literals;

// How long Run waits for its loops to notice their canceled contexts before it returns without
// them (a job of the scheduler's own lane may hold the scheduler up).
constexpr auto kLoopsStopWait = 3s;
// Until when, counted from the start of the stop, the lines still waiting for the cloud event log
// are written: the service manager gives the whole body 10 s from its stop request.
constexpr auto kLogStopWait = 9s;

using base::TrimView;

// The start-up line tasks still waiting to write; they outlive a Run that stopped early.
struct StartupLines {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;  // Requires: mu held.
};
StartupLines& startup_lines() {
  static StartupLines lines;
  return lines;
}

// The listener's error, handed from its serving thread to Run (capacity one, never blocks).
struct ListenerError {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Error> err;
};

// A loop of the service body: its own context, and a flag for when it has returned. A named loop
// runs under the panic guard; one without a name is a plain task.
class Loop {
 public:
  Loop(std::string name, const base::Context& parent, std::function<void(const base::Context&)> body)
      : done_(std::make_shared<Done>()) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    auto work = [ctx, body = std::move(body), done = done_] {
      body(ctx);
      std::lock_guard lock(done->mu);
      done->finished = true;
      done->cv.notify_all();
    };
    thread_ = name.empty() ? std::jthread(std::move(work))
                           : servicediag::StartTask(std::move(name), std::move(work));
  }
  void Cancel() { cancel_(); }
  // Joins the loop when it returns by `deadline`; otherwise leaves it to end on its own.
  void Finish(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(done_->mu);
    if (done_->cv.wait_until(lock, deadline, [&] { return done_->finished; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<Done> done_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// The display supervisor's loop and the callbacks the local API gets from it.
struct SupervisorLoop {
  std::unique_ptr<Loop> loop;
  std::function<void(std::string_view reason)> restart;
  std::function<void(std::string_view reason)> stop_display;
};

// Starts the display supervisor as a plain task, unless ORVEK_NO_SUPERVISOR is exactly "1" or the
// display path names a folder of pages (then nothing). `heartbeat` is the local API's test of the
// display's heartbeat.
std::optional<SupervisorLoop> StartSupervisorLoop(const base::Context& ctx, const Config& config,
                                                  std::function<bool(std::chrono::nanoseconds)> heartbeat,
                                                  const supervisor::Deps& deps) {
  const char* off = std::getenv("ORVEK_NO_SUPERVISOR");
  if (off && std::string_view(off) == "1") {
    base::LogLine("supervisor: disabled (ORVEK_NO_SUPERVISOR=1, external display expected)");
    return std::nullopt;
  }
  // A folder of pages is only served: there is no program in it to start or watch.
  std::error_code ec;
  if (std::filesystem::is_directory(config.display_path, ec)) {
    base::Logf("supervisor: {} is a folder of display pages: served, no display program is started",
               config.display_path);
    return std::nullopt;
  }
  auto sup = std::make_shared<supervisor::Supervisor>(
      supervisor::Config{
          .display_path = config.display_path, .alive = std::move(heartbeat), .output = paths::DisplayOutputPath()},
      deps);
  SupervisorLoop out;
  out.loop = std::make_unique<Loop>("", ctx, [sup](const base::Context& c) { sup->Run(c); });
  out.restart = [sup](std::string_view reason) { sup->Restart(reason); };
  out.stop_display = [sup](std::string_view reason) { sup->StopDisplay(reason); };
  return out;
}

// What a run that ended mid-write (killed, crashed, power cut) left in the data folder: temp files
// of state writes whose process has ended, unfinished uploads, empty download parts and
// unfinished attraction imports. Removed before anything of this run writes there.
void RemoveLeftovers() {
  base::RemoveAtomicWriteLeftovers(paths::Root());
  if (auto st = local::RemoveUploadLeftovers(); !st) base::Logf("leftovers: uploads: {}", st.error());
  httpclient::RemoveEmptyParts(paths::Root() / "cache");
  if (auto st = attraction::RemoveImportLeftovers(paths::AttractionsDir()); !st)
    base::Logf("leftovers: attractions: {}", st.error());
}

// The audit's state for GET /debug/audit.
server::AuditSnapshot AuditSnapshot() {
  const mediaaudit::RuntimeState state = mediaaudit::Snapshot();
  server::AuditSnapshot out{.last_flush_error = state.last_flush_error,
                            .last_flush_batch_id = state.last_flush_batch_id,
                            .pending_count = state.pending_count};
  if (auto at = base::ParseRFC3339(state.last_flush_at); at && !at->IsZero()) out.last_flush_at = at->time();
  return out;
}

}  // namespace

void WaitStartupLines() {
  std::unique_lock lock(startup_lines().mu);
  startup_lines().cv.wait(lock, [] { return startup_lines().pending == 0; });
}

std::string DisplayAssetDir(std::string_view display_path) {
  std::string_view p = TrimView(display_path);
  if (p.empty()) return {};
  const std::filesystem::path path{std::string(p)};
  const bool program = base::EndsWithFold(p, ".exe") || base::EndsWithFold(p, ".ps1") ||
                       base::EndsWithFold(p, ".sh") || path.filename() == paths::kDisplayProgramName;
  if (!program) return std::string(p);
  const std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  // A program built from a checkout has its pages in web/ beside it, not in its own folder.
  if (!std::filesystem::exists(folder / kDisplayStartPage, ec) &&
      std::filesystem::exists(folder / kDisplayPagesFolder / kDisplayStartPage, ec)) {
    return (folder / kDisplayPagesFolder).string();
  }
  return folder.string();
}

base::Status Run(const base::Context& ctx, Config config, const Facilities& facilities) {
  // Whatever way Run returns, the run ends in order: snapshot, exit marker, log synced.
  struct ShutdownNotice {
    ~ShutdownNotice() { servicediag::NotifyShutdown("app_run_exit"); }
  } shutdown_notice;

  if (config.http_addr.empty()) config.http_addr = kDefaultHTTPAddr;
  if (config.display_path.empty()) config.display_path = paths::DefaultDisplayExe().string();

  if (auto st = paths::EnsureLayout(); !st) return std::unexpected(base::Wrap("data layout", st.error()));
  RemoveLeftovers();

  // The cloud task's flushers run under the task's bound; a package of one upload is bounded by
  // that upload's own size and rate bounds once it has started.
  playertask::RegisterIngestPackageFlusher("logs", [](const base::Context& c) { return ingest::FlushLogsPackage(c); });
  // One audit plug-in for the process: the audit route, its job and the cloud task share it.
  auto audit = std::make_shared<plugins::mediaobjectaudit::Plugin>(std::make_shared<mediaaudit::Hub>());
  playertask::RegisterIngestPackageFlusher("audit.shows",
                                           [audit](const base::Context&) { return audit->FlushIngestIfPending(); });
  playertask::RegisterIngestPackageFlusher(
      "audit.photos", [audit](const base::Context& c) { return audit->FlushPhotosIngestIfPending(c); });
  playertask::RegisterIngestPackageFlusher(
      std::string(plugins::meterenergy::kEnergyPackage),
      [](const base::Context&) { return plugins::meterenergy::FlushEnergyIngest(); });
  playertask::RegisterCanaryRunner([](const base::Context& c, const config::File& cfg) {
    const updater::CanaryResult result = updater::RunCanaryUpdate(c, cfg);
    return playertask::CanaryOutcome{.result = result.result, .detail = updater::CanaryDetail(result).dump()};
  });
  // Also in the service log: an unlinked player sends nothing to the cloud. The reason may hold a
  // damaged file's bytes.
  statejson::SetEventEmitter([](std::string_view level, std::string_view message) {
    base::LogLine(base::EscapeControl(message));
    telemetry::EmitLog(level, message);
  });

  std::string display_version = manifest::ReadDisplayVersion();
  if (display_version.empty()) display_version = "unknown";
  if (auto st = manifest::WriteComponentManifest(display_version); !st)
    base::Logf("manifest write: {}", st.error());

  // Shared with the tasks below, which may outlive Run when they don't stop in time.
  std::shared_ptr<schedule::Runner> schedule = schedule::NewRunner();
  // The development capture exists only in a build configured for it; that configuration is read
  // once, here.
  std::shared_ptr<capture::DevUploader> dev_capture = capture::NewDevUploader(buildconfig::Load());
  std::function<void(const server::CaptureRequest&)> capture_show;
  std::function<void(const base::Context&)> capture_flush;
  if (dev_capture) {
    capture_show = [dev_capture](const server::CaptureRequest& r) { dev_capture->Handle(r); };
    capture_flush = [dev_capture](const base::Context& c) { dev_capture->FlushPending(c); };
  }
  auto file_counts = std::make_shared<filemanager::Status>();
  auto files = std::make_shared<filemanager::Runner>(file_counts);
  auto sync_status = std::make_shared<sync::Status>();
  // A cloud task runs on past the cycle that claimed it, until its own bound or the service's stop.
  auto sync = std::make_shared<sync::Runner>(sync_status, schedule.get(), files.get(),
                                             sync::Runner::Options{.tasks = {.life = ctx}});
  // Every reconcile first takes local mode and the cloud's slots from the stored configuration,
  // under the reconcile's context (the loop's, or the start-up burst's bounded one).
  schedule->SetGraphRefresher([sync](const base::Context& c) { return sync->RefreshShowSchedule(c); });

  // The first cycle after a new link (by pairing or by code) runs after any cycle in progress, on
  // the service's context rather than the caller's, bounded like a scheduled one.
  auto sync_once = [sync, ctx](const base::Context&) {
    auto [bounded, cancel] = base::WithTimeout(ctx, runtime::kIOLaneTimeout);
    sync->RunOnce(bounded);
    cancel();
  };
  std::shared_ptr<pairing::Runner> pairing_runner = pairing::NewRunner({.sync_once = sync_once});

  // The state route and DisplayAlive ask the same hang test the supervisor acts on.
  std::function<bool()> display_hung;
  if (supervisor::HangProbe* hang = facilities.supervisor.hang)
    display_hung = [hang] { return hang->Hung(); };
  const std::string display_dir = DisplayAssetDir(config.display_path);
  std::error_code no_pages;
  if (!std::filesystem::exists(std::filesystem::path(display_dir) / kDisplayStartPage, no_pages)) {
    // The display program would find nothing at /display/ and stay on a blank or error page.
    base::Logf(
        "display pages: none to serve ({}); /display/ answers 404 until the service is started with "
        "-display naming the display program or a folder of display pages",
        display_dir.empty() ? "no display program found"
                            : "no " + std::string(kDisplayStartPage) + " in " + display_dir);
  }
  auto api = std::make_shared<server::Server>(server::Deps{
      .display_dir = display_dir,
      .sync_status =
          [sync_status] {
            auto snap = sync_status->Snapshot();
            return server::SyncSnapshot{.last_api_contact = snap.last_api_contact,
                                        .last_sync_ok = snap.last_sync_ok,
                                        .last_sync_error = snap.last_sync_error};
          },
      .file_status =
          [file_counts] {
            return server::FileCounts{.desired = file_counts->DesiredCount(),
                                      .ready = file_counts->ReadyCount()};
          },
      .schedule = schedule.get(),
      .audit_snapshot = AuditSnapshot,
      .display_hung = std::move(display_hung),
      .set_file_counts = [file_counts](int desired, int ready) { file_counts->SetCounts(desired, ready); },
      .sync_once = sync_once,
      .pairing_status = [pairing_runner] { return pairing_runner->Status(); },
      .pairing_reset =
          [pairing_runner] {
            pairing_runner->ResetStatus();
            pairing_runner->Wake();
          },
      .pairing_dismiss_failure = [pairing_runner] { pairing_runner->DismissFailure(); },
      .capture = capture_show});

  // The cycle asks the display's liveness of the local API, and a cloud that rejects the token
  // unlinks the player and starts pairing again. Weak: the API server outlives neither.
  sync->SetCallbacks(
      {.display_alive =
           [weak_api = std::weak_ptr<server::Server>(api)](std::chrono::nanoseconds window) {
             auto a = weak_api.lock();
             return a && a->DisplayAlive(window);
           },
       .hub_screen_ws_open_report = [weak_api = std::weak_ptr<server::Server>(api)](
                                        std::chrono::nanoseconds window) -> std::optional<bool> {
         auto a = weak_api.lock();
         if (!a) return std::nullopt;
         return a->HubScreenWsOpenReport(window);
       },
       // Captures queued while the cloud was out of reach go up once a cycle has reached it.
       .on_api_reachable = capture::ReachableHook(dev_capture),
       // Weak as well: the schedule and the pairing runner hold the sync runner, and a strong
       // hold back would keep all three alive for ever.
       .on_cloud_revoked =
           [file_counts, weak_schedule = std::weak_ptr<schedule::Runner>(schedule),
            weak_pairing = std::weak_ptr<pairing::Runner>(pairing_runner)](std::string_view token) {
             if (auto st = pairing::ClearCloudLink(token); !st) {
               base::Logf("sync: remote revoke clear: {}", st.error());
               return;
             }
             file_counts->SetCounts(0, 0);
             if (auto s = weak_schedule.lock()) s->NotifyConfigChanged();
             if (auto p = weak_pairing.lock()) {
               p->ResetStatus();
               p->Wake();
             }
             base::LogLine("sync: remote cloud unlink — local credentials cleared, pairing started");
           }});

  // Bound before anything can reach the network or the screen, so a taken address stops the service
  // at once; served from then on. Shared with the serving thread, which may outlive Run when a
  // shutdown times out.
  auto listener = std::make_shared<server::HttpListener>();
  api->Handler(listener->http());
  if (auto st = listener->Bind(config.http_addr, config.allow_non_loopback); !st) return st;
  base::Logf("orvek-player:service {} listening on {}", version::String(), config.http_addr);
  // An installer asks the version it installed for /healthz here.
  updater::SetServiceAddress(config.http_addr, listener->port());

  auto listen_error = std::make_shared<ListenerError>();
  // The schedule runner lives as long as the requests that read it.
  servicediag::StartTask("http.listen", [listener, api, schedule, listen_error] {
    base::Status st = listener->Serve();
    if (!st) {
      std::lock_guard lock(listen_error->mu);
      if (!listen_error->err) listen_error->err = st.error();
      listen_error->cv.notify_all();
    }
  }).detach();

  std::shared_ptr<updater::Runner> updates = updater::NewRunner(updater::NewClient(), schedule.get());
  std::shared_ptr<runtime::Registry> registry =
      runtime::Wire({.schedule = schedule,
                     .files = files,
                     .updater = updates,
                     .sync_cycle = [sync](const base::Context& c) { sync->RunOnce(c); },
                     .sync_busy = [sync] { return sync->Busy(); }},
                    {.context = ctx});
  runtime::SetJobStartHook([](std::string_view name, bool quiet) { servicediag::JobStarted(name, quiet); });
  runtime::SetJobDoneHook([](std::string_view name, base::SysTime started_at, const base::Status& result,
                             bool quiet) { servicediag::JobDone(name, started_at, result, quiet); });

  std::shared_ptr<pluginhost::Host> host =
      pluginhost::Wire({.brightness = std::make_shared<plugins::brightnessfilter::Plugin>(
                            [schedule] { return schedule->PlaybackActive(); }),
                        .meter = std::make_shared<plugins::meterenergy::Plugin>(),
                        .audit = audit,
                        .capture_flush = capture_flush},
                       *registry);
  api->SetJobRecords([registry] { return runtime::RecordsJSON(registry->JobsSnapshot()); });
  api->SetBrightnessFilter([host] { return host->BrightnessFilterState(); });
  api->SetPluginHost(host);

  registry->StartupBurst(ctx, schedule.get(), [sync](const base::Context& c) { sync->RunOnce(c); });

  Loop jobs("runtime.jobs", ctx, [registry](const base::Context& c) { registry->Run(c); });
  Loop pairing_loop("pairing.loop", ctx,
                    [pairing_runner](const base::Context& c) { pairing_runner->RunLoop(c); });
  Loop schedule_loop("schedule.loop", ctx, [schedule](const base::Context& c) { schedule->RunLoop(c); });
  {
    std::lock_guard lock(startup_lines().mu);
    ++startup_lines().pending;
  }
  servicediag::StartTask("startup.telemetry", [ctx] {
    // Not cut short by a stop: only the end of the process ends it.
    std::this_thread::sleep_for(3s);
    telemetry::EmitLog("INFO", fmt::format("orvek-player service {} started", version::String()));
    // Waits for an installer that restarted this service; a stop ends only that wait.
    updater::EmitStartupResult({.ctx = ctx});
    std::lock_guard lock(startup_lines().mu);
    --startup_lines().pending;
    startup_lines().cv.notify_all();
  }).detach();

  std::optional<SupervisorLoop> supervised = StartSupervisorLoop(
      ctx, config,
      // Weak: the API server holds the supervisor's callbacks in turn.
      [weak_api = std::weak_ptr<server::Server>(api)](std::chrono::nanoseconds age) {
        auto a = weak_api.lock();
        return a && a->DisplayHeartbeatAlive(age);
      },
      facilities.supervisor);
  if (supervised) {
    api->SetDisplayRestarter(supervised->restart);
    api->SetRuntimeStop([stop_display = supervised->stop_display, systemd = facilities.systemd] {
      stop_display("api-runtime-stop");
      // The stop comes back as the service manager's ordinary stop. In a console run the request
      // goes to an installed service, if any.
      if (auto st = servicemanager::RequestStop(systemd); !st)
        base::Logf("runtime stop: service stop: {}", st.error());
    });
  }

  // Start-up has passed; a listener that failed already makes it a failed start instead.
  bool serving = false;
  {
    std::lock_guard lock(listen_error->mu);
    serving = !listen_error->err.has_value();
  }
  if (serving && facilities.ready) facilities.ready();

  std::optional<base::Error> failure;
  {
    std::unique_lock lock(listen_error->mu);
    listen_error->cv.wait(lock, ctx.token(), [&] { return listen_error->err.has_value(); });
    failure = listen_error->err;
  }
  const auto stop_began = std::chrono::steady_clock::now();
  if (!failure) {
    auto [shutdown_ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    if (auto st = listener->Shutdown(shutdown_ctx); !st) {
      base::Logf("http shutdown: {}", st.error());
      // Requests still running after the grace period (stream fetches) give up.
      api->CancelRequests();
    }
    cancel();
  }

  if (supervised) supervised->loop->Cancel();
  schedule_loop.Cancel();
  pairing_loop.Cancel();
  jobs.Cancel();
  const auto deadline = std::chrono::steady_clock::now() + kLoopsStopWait;
  if (supervised) supervised->loop->Finish(deadline);
  schedule_loop.Finish(deadline);
  pairing_loop.Finish(deadline);
  jobs.Finish(deadline);
  // Runs on threads of their own stop at their next request or wait; the process ends right after
  // Run, tearing down what they use, so they are waited for within the same bound.
  registry->WaitIdle(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()),
                              std::chrono::milliseconds(0)));
  // Screenshot uploads still under way stop at their next request or wait.
  if (dev_capture) dev_capture->Cancel();
  // Lines emitted up to here are on disk before the process ends, as far as the stop's time allows;
  // the rest are counted in the service log.
  telemetry::DrainBefore(stop_began + kLogStopWait);
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace orvek::app
