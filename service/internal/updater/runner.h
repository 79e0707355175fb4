// The update runner: keeps the service at the newest version its release feed offers. A check
// reads latest.yml, downloads a newer package and remembers it as the pending update
// (state/pending-update.json), and starts its installation when installing is allowed: right after
// a service start, always in development and staging, otherwise only while nothing plays.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "updater/feed.h"

namespace orvek::schedule {
class Runner;
}

namespace orvek::updater {

inline constexpr std::chrono::minutes kCheckIntervalProd{10};
inline constexpr std::chrono::minutes kCheckIntervalOther{5};
// Between two installation starts of one pending update.
inline constexpr std::chrono::minutes kInstallSpacing{10};

// A downloaded package waiting for its installation.
struct PendingUpdate {
  std::string version;
  std::string file_path;
  base::Timestamp last_install_attempt;  // unset when none was started

  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

struct RunnerOptions {
  // The real clock when null: the 10-minute spacing and the playing hours.
  base::Clock* clock = nullptr;
  // Cloud event log lines (level, text); EmitUpdate of telemetry, which tags them "[update] ".
  std::function<void(std::string_view level, std::string_view text)> emit;
  // The cloud event log's upload before an installation; FlushLogs of ingest, its error dropped.
  std::function<void(const base::Context&)> flush_logs;
  // Starts an installation; ApplyPackage.
  std::function<base::Status(std::string_view path)> apply;
  // Whether an installation runs now; InstallInProgress.
  std::function<bool()> install_in_progress;
  // The running version; CurrentVersion.
  std::function<std::string()> current_version;
  // The player configuration; config::Load.
  std::function<base::Result<config::File>()> load_config;
};

class Runner {
 public:
  // `playback_active` tells whether the show schedule plays now; without one, the configuration's
  // playing hours stand in for it. The runner starts in its cold start.
  Runner(Client client, std::function<bool()> playback_active, RunnerOptions options = {});
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Takes state/pending-update.json as the pending update when it decodes and names a package this
  // player installs (a zip) that is a regular file inside the updates folder; anything else leaves
  // no pending update (the file stays).
  void LoadPending();

  // One check; never fails (outcomes go to the service log and the cloud event log). Ends the cold
  // start. Checks don't overlap: one that finds another check (or a canary update) downloading or
  // installing ends at once. Every request observes `ctx`. A feed entry this player can't install
  // (a Windows installer) is refused before any download. After the check, unless an installation
  // runs, the updates folder keeps only the pending package, the part of the package the feed
  // names now (every part while the feed has not been read) and the installer script.
  void CheckNow(const base::Context& ctx);

  // 10 minutes when the effective environment is production, else (or when the configuration
  // can't be read) 5 minutes.
  std::chrono::nanoseconds CheckInterval() const;

  std::optional<PendingUpdate> Pending() const;
  bool ColdStart() const;

 private:
  void Tick(const base::Context& ctx);
  bool CanInstallNow(const config::File& cfg) const;
  bool InstallAllowed(const config::File& cfg) const;
  bool InstallOnColdStart(const config::File& cfg) const;
  void SetPending(PendingUpdate p);
  void ClearPending();
  // Removes from the updates folder the packages, parts and installer work folders nothing needs.
  void RemoveUnneeded();
  std::filesystem::path PendingPath() const;
  void Emit(std::string_view level, std::string_view text) const;

  Client client_;
  std::function<bool()> playback_active_;
  RunnerOptions options_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::optional<PendingUpdate> pending_;  // Guarded by mu_.
  bool cold_start_ = true;                // Guarded by mu_.
  // The file name of the package the feed named at its last read ("" when it named none this
  // player installs); unknown until the feed has been read.
  std::optional<std::string> feed_package_;  // Guarded by mu_.
};

// The runner of the service: the schedule runner's playback flag (none without one).
std::shared_ptr<Runner> NewRunner(Client client, schedule::Runner* sched);

// Whether an installation may start now outside the cold start: always in dev and stage (and
// their synonyms), else while nothing plays; without a playback flag, outside the playing hours.
bool CanInstallNow(std::string_view effective_env, const std::function<bool()>& playback_active,
                   const config::File& cfg, base::SysTime now);

}  // namespace orvek::updater
