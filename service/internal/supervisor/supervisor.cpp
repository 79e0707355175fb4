#include "supervisor/supervisor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "supervisor/display_output.h"

namespace orvek::supervisor {
namespace {

constexpr auto kTick = std::chrono::seconds(15);
constexpr auto kFirstWatchdog = std::chrono::seconds(45);
constexpr auto kHeartbeatAge = std::chrono::seconds(90);
constexpr auto kSettle = std::chrono::seconds(2);

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::string DisplayEndedLine(const usersession::Ended& ended) {
  const std::string ran =
      base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(ended.ran));
  if (!ended.signaled)
    return fmt::format("supervisor: display pid {} exited with status {} after {}", ended.pid, ended.code,
                       ran);
  const char* name = ::sigabbrev_np(ended.code);
  return fmt::format("supervisor: display pid {} ended by signal {} ({}) after {}", ended.pid, ended.code,
                     name ? "SIG" + std::string(name) : std::string("unknown"), ran);
}

void LogDisplayEnded(const usersession::Ended& ended) { base::LogLine(DisplayEndedLine(ended)); }

base::Result<std::vector<std::string>> LaunchCommandLine(const std::filesystem::path& display_path) {
  const std::string path = display_path.string();
  if (EndsWithNoCase(path, ".sh")) return std::vector<std::string>{"/bin/sh", path};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::Error::FromErrno("stat", path, errno));
  return std::vector<std::string>{path};
}

Supervisor::Supervisor(Config config, Deps deps)
    : config_(std::move(config)),
      runner_(deps.runner ? *deps.runner : usersession::Default()),
      processes_(deps.processes ? *deps.processes : DefaultDisplayProcesses()),
      hang_(deps.hang ? *deps.hang : DefaultHangProbe()),
      tray_(deps.tray ? *deps.tray : DefaultTray()),
      clock_(deps.clock ? *deps.clock : base::RealClock()),
      on_tick_(std::move(deps.on_tick)) {}

void Supervisor::Run(const base::Context& ctx) {
  const bool supervised = !config_.display_path.empty();
  if (supervised) {
    ReconcileDisplay("startup");
  } else {
    base::LogLine("supervisor: display path empty — watchdog only (expect external display)");
  }
  const auto start = clock_.Steady();
  auto next = start + kTick;
  while (clock_.SleepUntil(ctx, next)) {
    if (supervised && clock_.Steady() - start >= kFirstWatchdog) ReconcileDisplay("watchdog");
    // Like a ticker: ticks missed while a pass ran are dropped, not made up.
    const auto now = clock_.Steady();
    do {
      next += kTick;
    } while (next <= now);
    if (on_tick_) on_tick_();
  }
}

void Supervisor::ReconcileDisplay(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (halted_ || config_.display_path.empty()) return;
  // A failure here shows at the next start, which trims too.
  if (!config_.output.empty()) (void)TrimDisplayOutput(config_.output);

  const int n = static_cast<int>(processes_.Pids().size());
  const bool alive = config_.alive ? config_.alive(kHeartbeatAge) : false;
  const bool hung = hang_.Hung();
  hung_strikes_ = hung ? hung_strikes_ + 1 : 0;

  if (n > 1) {
    base::Logf("supervisor: {}: {} display processes — resetting to one", reason, n);
    hung_strikes_ = 0;
    StopAllLocked();
    WaitLocked();
    if (auto st = SpawnDisplayBundleLocked(); !st)
      base::Logf("supervisor: spawn after reset: {}", st.error());
    return;
  }
  if (n == 1) {
    // A display we started a moment ago may not have posted its first heartbeat yet.
    const bool starting = last_spawn_ && clock_.Steady() - *last_spawn_ < kStartGrace;
    if (hung_strikes_ < 2 && (alive || starting)) return;
    if (hung_strikes_ >= 2) {
      base::Logf("supervisor: {}: display UI hung (IsHungAppWindow, strikes={}) — restarting", reason,
                 hung_strikes_);
    } else {
      base::Logf("supervisor: {}: display process without heartbeat — restarting", reason);
    }
    hung_strikes_ = 0;
    StopAllLocked();
    WaitLocked();
    if (auto st = SpawnDisplayBundleLocked(); !st) base::Logf("supervisor: spawn: {}", st.error());
    return;
  }
  base::Logf("supervisor: {}: spawning display", reason);
  hung_strikes_ = 0;
  if (auto st = SpawnDisplayBundleLocked(); !st) {
    base::Logf("supervisor: spawn: {}", st.error());
  } else {
    base::Logf("supervisor: spawned display {}", config_.display_path.string());
  }
}

void Supervisor::Restart(std::string_view reason) {
  std::lock_guard lock(mu_);
  halted_ = false;
  if (config_.display_path.empty()) {
    base::Logf("supervisor: restart ({}): display path empty — skipped", reason);
    return;
  }
  base::Logf("supervisor: restart ({}): stopping display", reason);
  StopAllLocked();
  WaitLocked();
  if (auto st = SpawnDisplayBundleLocked(); !st) {
    base::Logf("supervisor: restart ({}): spawn: {}", reason, st.error());
  } else {
    base::Logf("supervisor: restart ({}): spawned display {}", reason, config_.display_path.string());
  }
}

void Supervisor::StopDisplay(std::string_view reason) {
  std::lock_guard lock(mu_);
  halted_ = true;
  base::Logf("supervisor: stop ({}): stopping display (halted)", reason);
  StopAllLocked();
}

void Supervisor::StopAllLocked() {
  processes_.StopAll();
  hang_.Forget();
}

void Supervisor::WaitLocked() { clock_.SleepFor(base::Background(), kSettle); }

base::Status Supervisor::SpawnDisplayBundleLocked() {
  auto argv = LaunchCommandLine(config_.display_path);
  if (!argv) return std::unexpected(argv.error());
  usersession::Command command{.argv = std::move(*argv), .on_end = LogDisplayEnded};
  if (!config_.output.empty()) {
    // The display starts all the same when its output can't be kept.
    auto kept = TrimDisplayOutput(config_.output);
    if (kept) kept = MarkDisplayOutput(config_.output, clock_.Now(), "starting " + config_.display_path.string());
    if (kept) {
      command.output_path = config_.output;
    } else {
      base::Logf("supervisor: display output: {}", kept.error());
    }
  }
  if (auto st = runner_.RunCommandLine(command); !st) return st;
  last_spawn_ = clock_.Steady();
  SpawnTrayLocked(config_.display_path.parent_path());
  return {};
}

void Supervisor::SpawnTrayLocked(const std::filesystem::path& display_folder) {
  const auto install = display_folder.parent_path();
  const auto tray = install / "bin" / kTrayScriptName;
  std::error_code ec;
  if (!std::filesystem::exists(tray, ec)) return;
  tray_.StopTrayProcesses(install);
  if (auto st = runner_.RunCommandLine({.argv = {"/bin/sh", tray.string()}}); !st) {
    base::Logf("supervisor: spawn tray: {}", st.error());
  } else {
    base::LogLine("supervisor: spawned orvek-player-tray");
  }
}

}  // namespace orvek::supervisor
