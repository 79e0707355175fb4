// The job registry: every periodic piece of the service's work is a named job with a period (or a
// rule for its next run), an optional gate that skips a run with a reason, a lane and a time-out.
// A scheduler ticks once a second and starts the jobs that are due; any part of the service can
// also run a job at once by name. Each job keeps a run record that the local API lists. The
// registry also hands the show schedule's transitions to its listeners, in the order added.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "schedule/schedule.h"

namespace orvek::runtime {

using base::SysTime;
using Duration = std::chrono::nanoseconds;

class ScreenPower;

// The zero time of a job's last start and next run: "never ran" and "due at once".
inline constexpr SysTime kZeroTime{};

enum class Lane : int {
  // Runs inside the scheduler's own thread (or the trigger's); holds the scheduler up while it runs.
  kScheduler = 0,
  // The IO lane: each run on a thread of its own, at most two started by the scheduler at a time.
  kIO = 1,
};

inline constexpr Duration kIOLaneTimeout = std::chrono::seconds(120);
inline constexpr Duration kSchedulerLaneTimeout = std::chrono::seconds(30);
// How long the start-up burst's cloud work (the graph refreshes of its two schedule reconciles and
// its sync cycle) may take all together, so a cloud that never answers can't keep the screen dark:
// the display supervisor starts after the burst.
inline constexpr Duration kBurstBound = std::chrono::seconds(20);

// A job description; copied into the registry on Register and again for every run.
struct Job {
  std::string name;   // unique key; an empty name is never registered
  Duration every{0};  // the period; 0 means none
  // When set and its answer is above 0, that answer replaces `every`; asked afresh every time.
  std::function<Duration()> interval;
  // When set, it alone decides the next run from the last start (kZeroTime when the job never ran);
  // `every` and `interval` then only decide whether the job is scheduled, and it is scheduled even
  // when both are 0. Wall time: for rules anchored to the clock on the wall (the next whole hour).
  // An answer not after the clock's time when it was given (such as "now") is due at once. A last
  // start that lies ahead of the wall clock (set back since) is handed over as the time it was
  // found so, so no rule holds its job off until the clock catches up.
  std::function<SysTime(SysTime last_start)> next_run_at;
  // Asked right before a run would start; a non-empty answer is the skip reason.
  std::function<std::string(const base::Context&)> gate;
  // The work; success is an empty Status.
  std::function<base::Status(const base::Context&)> run;
  Duration timeout{0};  // 0 or less: the lane's default (120 s IO lane, 30 s otherwise)
  Lane lane = Lane::kScheduler;
  bool quiet_ok = false;  // a successful run is not reported to the cloud event log
};

// The run record of a job, as the local API lists it.
struct Record {
  std::string name;
  std::optional<SysTime> last_run_at;  // end of the last run, or time of the last skip
  std::int64_t last_duration_ms = 0;
  std::string last_error;
  std::string last_skip_reason;
  std::optional<SysTime> next_run_at;
  bool in_flight = false;

  friend bool operator==(const Record&, const Record&) = default;
};

// JSON keys in this order: name, lastRunAt, lastDurationMs, lastError, lastSkipReason, nextRunAt,
// inFlight; each but the name left out when absent, 0, empty or false. Times in UTC, RFC 3339 with
// up to nine fraction digits.
void to_json(nlohmann::ordered_json& j, const Record& record);
// The records as one compact JSON list (what GET /debug/jobs answers).
std::string RecordsJSON(const std::vector<Record>& records);

// The process-wide job hooks (the run diagnostics). Set them once before the scheduler starts.
// They are called while the registry's record lock is held and must not call back into it.
// `quiet` marks the run of a quiet job of the scheduler lane.
using JobStartHook = std::function<void(std::string_view name, bool quiet)>;
using JobDoneHook =
    std::function<void(std::string_view name, SysTime started_at, const base::Status& result, bool quiet)>;
void SetJobStartHook(JobStartHook hook);
void SetJobDoneHook(JobDoneHook hook);

using ScheduleListener = std::function<void(const schedule::Transition&)>;

struct RegistryOptions {
  // The real clock when null. Periods and time-outs use its steady time, stamps its wall time.
  base::Clock* clock = nullptr;
  // A cloud event log line (level, message); the cloud event log when empty.
  std::function<void(std::string_view level, std::string_view message)> emit;
  // Whether job outcomes go to the cloud event log; the build configuration's debug flag, read
  // afresh for every report, when empty.
  std::function<bool()> debug;
  // Logs a caught exception with its stack; the run diagnostics' LogPanic when empty.
  std::function<void(std::string_view label, std::string_view value)> log_panic;
  int max_io = 2;
};

class Registry {
 public:
  // `screen` may be null; when set, its OnTransition is the first schedule listener and the
  // start-up burst asserts it.
  explicit Registry(std::shared_ptr<ScreenPower> screen = nullptr, RegistryOptions options = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the job under its name (an empty name is ignored), replacing a job of that name but
  // keeping its record and last start.
  void Register(Job job);

  // Counts a run of the named job made outside the registry, now, as its last start (the start-up
  // update check): its next scheduled run follows from it. An unknown name does nothing.
  void NoteStart(std::string_view name);

  // Runs the named job once, on a thread of its own: at once when no run of it is on its way, else
  // once that run ended (triggers meanwhile count as one). The gate is still asked (with a context
  // that never ends); the IO limit does not hold it back. An unknown name does nothing.
  void Trigger(std::string_view name);

  // The scheduler: one pass a second until `ctx` ends. Runs in progress are not waited for. Runs of
  // one job never overlap: a job due while its run is still on its way starts at the first tick
  // after that run ended, so a run longer than its period never takes a second slot.
  void Run(const base::Context& ctx);
  // One pass of the scheduler over every job, with `ctx` handed to gates and runs.
  void RunPass(const base::Context& ctx);

  // Appends a listener; an empty function is ignored.
  void AddScheduleListener(ScheduleListener listener);
  // Calls every listener in order on the calling thread, then, on an end of playback, triggers
  // "updater.check".
  void HandleScheduleTransition(const schedule::Transition& transition);

  // The start-up burst, once, before the scheduler starts: a schedule reconcile ("startup"), one
  // sync cycle, the reconcile again, all three within one deadline kBurstBound after the start
  // (past it the reconcile applies the last known graph), the screen-power assertion, then the
  // report "burst complete" for "startup". `schedule` and `sync_cycle` may be absent.
  void StartupBurst(const base::Context& ctx, schedule::Runner* schedule,
                    const std::function<void(const base::Context&)>& sync_cycle);

  // Runs `fn` on a thread of its own, counted by WaitIdle (work a listener hands off).
  void Spawn(std::function<void()> fn);

  // Copies of every run record, ordered by name.
  std::vector<Record> JobsSnapshot() const;

  ScreenPower* screen() const;

  // Reports `text` for job `name` the way job outcomes are reported: the cloud event log line
  // "[runtime] job=<name> <text>", only when the debug flag is set.
  void Report(std::string_view name, std::string_view text);

  // Waits (in real time, up to `limit`) until no run and no trigger of this registry is in
  // progress. For tests and orderly benches; the service never waits for its jobs.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Runs and triggers in progress (a trigger counts until its gate said no or its run ended).
  int TasksInProgress() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvek::runtime
