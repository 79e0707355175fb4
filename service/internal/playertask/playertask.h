// Cloud tasks: at most one pending task per sync cycle, run and acknowledged with a result and a
// detail object. "ingest.upload" runs the registered ingest package flushers by name;
// "update.canary" runs the canary update the self-updater registers. A task runs on a task of its
// own under a bound of its own, so a long one holds up neither the cycle that claimed it nor the
// cycles after it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace orvek::playerapi {
struct Client;
struct PlayerTask;
}  // namespace orvek::playerapi

namespace orvek::playertask {

// The packages "ingest.upload" knows, in the order it runs them.
inline constexpr std::string_view kKnownPackages[] = {"logs", "audit.shows", "audit.photos", "meter.energy"};

// The longest a task may run: a canary package download may take this long.
inline constexpr std::chrono::seconds kTaskBound{600};
// The bound of one acknowledgement, which has a context of its own whatever became of the task.
inline constexpr std::chrono::seconds kAckBound{60};

// Uploads one package's pending data under `ctx`; true when the producer reports it as sent (as a
// rule: at least one batch went out).
using Flusher = std::function<base::Result<bool>(const base::Context& ctx)>;

// Stores `flusher` under `package`, replacing an earlier one of that name. Called by the service
// wiring at start-up, before any task runs.
void RegisterIngestPackageFlusher(std::string package, Flusher flusher);
// The flusher registered under `package`, or an empty function.
Flusher IngestPackageFlusher(std::string_view package);

// What a canary update run gives: its result text and its detail as a JSON object text (empty: {}).
struct CanaryOutcome {
  std::string result;
  std::string detail;
};
using CanaryRunner = std::function<CanaryOutcome(const base::Context&, const config::File&)>;
// The canary update of "update.canary"; without one such a task is acknowledged as unsupported.
void RegisterCanaryRunner(CanaryRunner runner);

// The packages a task's payload (JSON object text, "" when none) asks for: its member "packages"
// when that is a non-empty list (its known, non-empty texts, each once, in its order); otherwise
// every known package.
std::vector<std::string> RequestedPackages(std::string_view payload);

// Runs `task` under `ctx` and then acknowledges it under a context of its own that `ack_bound`
// bounds, also when the task failed or `ctx` ended: a package not run because `ctx` ended is a
// failed package, a canary cut short a failed canary. Only the acknowledgement fails it ("ack
// <kind>: ..."); the work done stays done.
base::Status RunTask(const base::Context& ctx, const playerapi::Client& client, const config::File& cfg,
                     const playerapi::PlayerTask& task, std::chrono::nanoseconds ack_bound = kAckBound);

struct RunnerOptions {
  // The parent of every task's context, so a stop of the service ends a task; never ends when empty.
  base::Context life;
  std::chrono::nanoseconds task_bound = kTaskBound;
  std::chrono::nanoseconds ack_bound = kAckBound;
};

// Claims the cloud's tasks and runs them one at a time.
class Runner {
 public:
  explicit Runner(RunnerOptions options = {});
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Claims the player's pending task under `ctx`, unless a task is still running (then nothing is
  // asked), and starts it on a task of its own with RunTask under `task_bound` from `life`, not
  // from `ctx`; returns once it has started. Without a client one is built from the configuration.
  // Only the claim fails ("get pending task: ..."); a task whose trimmed id is empty is no task. A
  // failed acknowledgement is logged ("playertask: ack <kind>: ...") and then handed to `failed`,
  // on the task's own thread, so the caller can still act on a 401.
  using Failed = std::function<void(const base::Error&)>;
  base::Status Sync(const base::Context& ctx, const playerapi::Client* client, const config::File& cfg,
                    Failed failed = {});

  // A task is being claimed or runs.
  bool Busy() const;
  // Waits (in real time, up to `limit`) until no task is being claimed or runs.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct State;
  RunnerOptions options_;
  // Shared with the running task, which may outlive the runner.
  std::shared_ptr<State> state_;
};

}  // namespace orvek::playertask
