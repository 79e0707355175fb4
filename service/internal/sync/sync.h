// The sync cycle: a linked player takes its settings, show schedule, playlist, one cloud task and
// its plug-in list from the cloud, records the outcome and reports its health. Also the refresh of
// the show-schedule graph that every schedule reconcile runs first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "playerapi/playerapi.h"
#include "playertask/playertask.h"
#include "schedule/schedule.h"
#include "sync/report.h"

namespace orvek::filemanager {
class Runner;
}

namespace orvek::sync {

// How long one refresh of the show-schedule graph may wait for the cloud: the schedule loop and
// the start-up burst run it, and a cloud that never answers must not hold either for longer.
inline constexpr std::chrono::seconds kGraphRefreshBound{20};

// The outcome of the cycles so far, as the local API's state route shows it.
class Status {
 public:
  struct Snap {
    std::optional<base::SysTime> last_api_contact;
    bool last_sync_ok = false;
    std::string last_sync_error;
  };
  void SetContact(base::SysTime t);
  void SetResult(bool ok, std::string error_text);
  Snap Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  Snap snap_;
};

// What the runner asks of its surroundings; each may be empty.
struct Callbacks {
  // The display's heartbeat is younger than the window and its window answers.
  std::function<bool(std::chrono::nanoseconds window)> display_alive;
  // The display's last report of its devices-hub screen socket, when it is at most that old.
  std::function<std::optional<bool>(std::chrono::nanoseconds window)> hub_screen_ws_open_report;
  // Started in a task of its own after every cycle that ran through.
  std::function<void()> on_api_reachable;
  // The cloud rejected `token` (HTTP 401): clear the link if it is still that token's. Runs on the
  // cycle's task.
  std::function<void(std::string_view token)> on_cloud_revoked;
};

class Runner {
 public:
  // Builds the player-API client of one step; empty: playerapi::New.
  using ClientFactory = std::function<playerapi::Client(std::string_view base_url, std::string token)>;

  struct Options {
    ClientFactory client;
    // The bound of one graph refresh; kGraphRefreshBound outside tests.
    std::chrono::nanoseconds refresh_bound = kGraphRefreshBound;
    // The real clock when null.
    base::Clock* clock = nullptr;
    // How the cloud's tasks run: their parent context (the service's) and bounds.
    playertask::RunnerOptions tasks;
  };

  // `status` is made when null. `schedule` and `files` may be absent; they must outlive the runner.
  Runner(std::shared_ptr<Status> status, schedule::Runner* schedule, filemanager::Runner* files,
         Options options);
  explicit Runner(schedule::Runner* schedule, ClientFactory client = {},
                  std::chrono::nanoseconds refresh_bound = kGraphRefreshBound);

  const std::shared_ptr<Status>& status() const { return status_; }
  // Set before the first cycle.
  void SetCallbacks(Callbacks callbacks);

  // One cycle, after the one running (if any) has ended; gives up waiting when `ctx` ends. Every
  // cloud request of the cycle is bounded by `ctx` too, so a bounded caller is never held longer.
  void RunOnce(const base::Context& ctx);
  // A cycle is running now (the scheduled job skips then).
  bool Busy() const { return busy_.load(); }
  // The runner of the cloud tasks the cycles claim.
  const playertask::Runner& tasks() const { return tasks_; }

  // Nothing without a schedule runner. A configuration in local mode puts the engine in local
  // mode; otherwise the engine leaves it and, for a linked player, takes the slots of the cloud's
  // player record as its graph, asked for under `ctx` and at most the refresh bound. A
  // configuration or cloud error is returned ("context deadline exceeded" past the bound).
  base::Status RefreshShowSchedule(const base::Context& ctx) const;

  // The playlist step: the active playlist fetched and saved as the desired-content list (cached
  // stamps kept for the same player and playlist), the engine and the content store woken. A cloud,
  // read or save error is returned; nothing is saved then.
  base::Status SyncPlaylist(const base::Context& ctx, const config::File& cfg);

  // The health report of `cfg` and the runner's members now; never fails.
  ReportPayload BuildReport(const config::File& cfg) const;

 private:
  void Cycle(const base::Context& ctx);
  playerapi::Client Client(const config::File& cfg) const;
  // The settings step: `cfg` becomes the configuration as it now stands.
  base::Status RefreshPlayerSettings(const base::Context& ctx, config::File& cfg);
  void ApplyScheduleFromPlayer(const playerapi::Player& player) const;
  // The plug-in step: the cloud's list stored as the catalogue while the link of `cfg` is still the
  // stored one.
  base::Status SyncPlugins(const base::Context& ctx, const config::File& cfg);
  bool RevokeIfUnauthorized(const base::Error& err, const config::File& cfg);
  // `content_kept` false: the cycle could not store what the cloud sent, and the report says the
  // plan and the content are not in step.
  void PostReport(const base::Context& ctx, const config::File& cfg, bool content_kept = true);
  Callbacks TakeCallbacks() const;

  std::shared_ptr<Status> status_;
  schedule::Runner* schedule_;
  filemanager::Runner* files_;
  ClientFactory client_;
  std::chrono::nanoseconds refresh_bound_;
  base::Clock& clock_;

  mutable std::mutex callbacks_mu_;
  Callbacks callbacks_;

  playertask::Runner tasks_;

  std::timed_mutex cycle_mu_;  // held by the running cycle
  std::atomic<bool> busy_{false};
};

// A failure of this player's own state files (one that cannot be read or written, a disk without
// room), as opposed to one of the cloud's replies or of the way to it.
bool IsOwnStateFailure(const base::Error& err);

// The player record's schedule slots as the engine's graph input.
std::vector<showschedule::APISlot> SlotsFromPlayer(const playerapi::Player& player);

}  // namespace orvek::sync
