// Run diagnostics: a runtime snapshot that always says which process runs, since when, which jobs
// are in flight and which ended last; an exit marker left by an orderly end; at the next start a
// post-mortem of a run that died without one. Also the guard of named tasks: an exception that
// escapes one is a panic, written with its stack to the service log before it ends the process,
// and crash signals leave their stack there too.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace orvek::servicediag {

using base::SysTime;

// Receives the cloud event log line of a post-mortem (level "WARN").
using CloudLogFunc = std::function<void(std::string_view level, std::string_view message)>;

// Where the post-mortem's cloud line goes; nothing is sent until one is set. Set it before
// OnStartup.
void SetCloudLog(CloudLogFunc fn);

// Start-up diagnostics of the process, right after the service log is opened: post-mortem of the
// previous run, the start-up line, the runtime snapshot, and a heartbeat task that rewrites the
// snapshot every 60 s. Also installs the crash-signal handlers. Files live in the state folder.
void OnStartup();

// Job hooks of the job registry, called under its record lock. `quiet` marks a quiet lane-0 run:
// it is entered in the tables but does not rewrite the snapshot by itself. Otherwise the snapshot
// is rewritten at once, or within a second when it was written less than a second ago.
void JobStarted(std::string_view name, bool quiet = false);
// `started_at` is when the run began; `result` its outcome (the error's text is recorded).
void JobDone(std::string_view name, SysTime started_at, const base::Status& result, bool quiet = false);

// The orderly end: stops the heartbeat, rewrites the snapshot, writes the exit marker with
// `reason`, syncs the service log and logs "service shutdown: <reason>". Job hooks after this
// write nothing, so the marker stays the last word of the run.
void NotifyShutdown(std::string_view reason);

// Runs `work` on a thread of its own under the panic guard: an exception escaping it is logged as
// "panic in <name>: <what>" with the stack, the log is synced, and the process ends (abort).
[[nodiscard]] std::jthread StartTask(std::string name, std::function<void()> work);

// For a catch (...) block on the way out of a guarded function: logs the exception being handled
// as a panic of `label` (with LogPanic) and rethrows it.
[[noreturn]] void RecoverAndLog(std::string_view label);

// Logs one entry "panic in <label>: <value>\n<stack of the calling thread>" (the stack cut at
// 65,536 bytes) and syncs the service log. The job registry calls it with "runtime.job.<name>"
// for a job's exception, which it then turns into the job's error.
void LogPanic(std::string_view label, std::string_view value);

// The text form of an exception: what() of a std::exception, else a note of its type.
std::string DescribeException(std::exception_ptr e);

// Handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that write the signal and the stack to
// the service log (standard error before it is open), sync it, and let the signal end the process.
// OnStartup installs them; tasks of StartTask get a signal stack of their own.
void InstallCrashHandlers();

namespace internal {

// The body of a StartTask thread (a named function, so it shows in stacks).
void RunGuarded(const std::string& name, const std::function<void()>& work);

// The run-time fields of the snapshot.
std::string RuntimeVersion();  // "gcc-12.2.0"
std::string OsName();          // "linux"
std::string ArchName();        // "amd64", "arm64", ...

// The stack of the calling thread, one frame per line, at most `max_bytes`.
std::string CaptureStack(std::size_t max_bytes = 65536);

struct Options {
  base::Clock* clock = nullptr;
  std::filesystem::path state_dir;
  int pid = 0;
  std::function<std::string()> service_version;
  CloudLogFunc cloud_log;  // may be empty
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(60);
  std::chrono::nanoseconds min_rewrite = std::chrono::seconds(1);
};

// The diagnostics state of one process; the functions above use one on the real clock.
class Diagnostics {
 public:
  explicit Diagnostics(Options options);
  ~Diagnostics();  // stops the heartbeat task
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  void OnStartup();
  void JobStarted(std::string_view name, bool quiet);
  void JobDone(std::string_view name, SysTime started_at, const base::Status& result, bool quiet);
  void NotifyShutdown(std::string_view reason);

  std::filesystem::path RuntimePath() const { return options_.state_dir / "service-runtime.json"; }
  std::filesystem::path ExitPath() const { return options_.state_dir / "service-exit.json"; }
  std::filesystem::path LastDeathPath() const { return options_.state_dir / "service-last-death.json"; }

 private:
  struct JobSnap {
    std::string name;
    SysTime at;
    std::int64_t duration_ms = 0;
    std::string error;
  };

  void PostMortem();
  void HeartbeatLoop(std::stop_token stop, base::SteadyTime next_beat);
  // Requires: mu_ held.
  void WriteSnapshotLocked();
  void RequestSnapshotLocked();
  // Writes `data` to `path` through path.tmp; failures are logged.
  void WriteFile(const std::filesystem::path& path, const std::string& data);

  Options options_;
  std::mutex mu_;
  SysTime started_at_{};
  std::multimap<std::string, SysTime, std::less<>> in_flight_;
  std::optional<JobSnap> last_completed_;
  std::optional<JobSnap> last_error_;
  bool running_ = false;  // between OnStartup and NotifyShutdown
  bool dirty_ = false;    // a rewrite is owed
  std::optional<base::SteadyTime> last_write_;
  base::WakeSignal wake_;
  std::jthread heartbeat_;
};

}  // namespace internal
}  // namespace orvek::servicediag
