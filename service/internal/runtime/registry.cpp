#include "runtime/registry.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "buildconfig/buildconfig.h"
#include "runtime/screenpower.h"
#include "servicediag/servicediag.h"
#include "telemetry/telemetry.h"

namespace orvek::runtime {
namespace {

using base::SteadyTime;
using namespace std::chrono_literals;

// A job whose gate, interval or next-run rule threw is left alone this long when it has no period
// of its own, so a rule that always throws is not retried (and its stack logged) every second.
constexpr Duration kFaultHold = 60s;

struct Hooks {
  std::mutex mu;
  JobStartHook start;
  JobDoneHook done;
};

Hooks& ProcessHooks() {
  static Hooks* hooks = new Hooks();
  return *hooks;
}

// When a job next runs. Period jobs count on the steady clock from their last start; jobs with a
// next-run rule are anchored to the wall clock.
struct NextRun {
  bool at_once = false;  // due now (never ran, or the rule answered the zero time)
  bool wall = false;     // `wall_at` decides; otherwise `steady_at`
  SysTime wall_at{};
  SteadyTime steady_at{};
  // The wall time right after the rule answered. A rule that answers "now" reads the clock after
  // the pass did, so its answer is compared with this as well as with the pass's time.
  SysTime answered_at{};

  bool Due(SysTime now_wall, SteadyTime now_steady) const {
    if (at_once) return true;
    return wall ? std::max(now_wall, answered_at) >= wall_at : now_steady >= steady_at;
  }
  // The wall time of the next run for the record; empty for "at once".
  std::optional<SysTime> ForRecord(SysTime now_wall, SteadyTime now_steady) const {
    if (at_once) return std::nullopt;
    if (wall) return wall_at;
    return now_wall + std::chrono::duration_cast<SysTime::duration>(steady_at - now_steady);
  }
};

// A start of a job: the steady time decides periods, the wall time is handed to next-run rules.
struct Start {
  SteadyTime steady{};
  SysTime wall{};
};

// Why a job's own rule failed: the exception's text.
struct Fault {
  std::string value;
};

}  // namespace

struct Registry::State {
  explicit State(std::shared_ptr<ScreenPower> policy, RegistryOptions opts)
      : options(std::move(opts)),
        clock(options.clock ? *options.clock : base::RealClock()),
        screen(std::move(policy)) {}

  struct Entry {
    Job job;
    std::optional<Start> last_start;
    std::optional<SteadyTime> hold_until;
    // A run is on its way (from the decision to start it until it ended): no second one starts.
    bool busy = false;
    // A trigger arrived while busy: one more run once this one ends.
    bool rerun = false;
  };
  struct RecordSlot {
    Record record;
    int in_flight = 0;
  };

  RegistryOptions options;
  base::Clock& clock;
  std::shared_ptr<ScreenPower> screen;

  std::mutex mu;  // guards jobs (their busy and rerun marks included), io_in_flight
  std::map<std::string, Entry, std::less<>> jobs;
  int io_in_flight = 0;

  mutable std::shared_mutex records_mu;
  std::map<std::string, RecordSlot, std::less<>> records;

  std::mutex listeners_mu;
  std::vector<ScheduleListener> listeners;

  mutable std::mutex tasks_mu;
  mutable std::condition_variable tasks_cv;
  int tasks = 0;  // threads of runs and triggers, and runs on the calling thread

  // --- helpers ---

  void Emit(std::string_view level, std::string_view message) {
    if (options.emit) {
      options.emit(level, message);
    } else {
      telemetry::EmitLog(level, message);
    }
  }

  bool Debug() {
    if (options.debug) return options.debug();
    return buildconfig::Load().debug;
  }

  void LogPanic(std::string_view label, std::string_view value) {
    if (options.log_panic) {
      options.log_panic(label, value);
    } else {
      servicediag::LogPanic(label, value);
    }
  }

  void Report(std::string_view name, std::string_view text) {
    if (!Debug()) return;
    Emit("INFO", fmt::format("[runtime] job={} {}", name, text));
  }

  void TaskBegin() {
    std::lock_guard lock(tasks_mu);
    ++tasks;
  }
  void TaskEnd() {
    std::lock_guard lock(tasks_mu);
    if (--tasks == 0) tasks_cv.notify_all();
  }

  // The period: interval() when set and above 0, else every. May throw (the job's own code).
  static Duration Period(const Job& job) {
    if (job.interval) {
      Duration d = job.interval();
      if (d > Duration::zero()) return d;
    }
    return job.every;
  }

  static bool Scheduled(const Job& job) { return job.next_run_at || Period(job) > Duration::zero(); }

  // The next run after a start `last` (none: never ran). May throw.
  NextRun Next(const Job& job, const std::optional<Start>& last) const {
    NextRun next;
    if (job.next_run_at) {
      SysTime from = kZeroTime;
      if (last) from = std::min(last->wall, clock.Now());
      SysTime at = job.next_run_at(from);
      next.wall = true;
      next.wall_at = at;
      next.answered_at = clock.Now();
      next.at_once = at == kZeroTime;
      return next;
    }
    if (!last) {
      next.at_once = true;
      return next;
    }
    next.steady_at = last->steady + Period(job);
    return next;
  }

  // Runs one of the job's own functions; an exception becomes a Fault.
  template <class F>
  static auto Guard(F&& f) -> std::expected<decltype(f()), Fault> {
    try {
      return f();
    } catch (...) {
      return std::unexpected(Fault{servicediag::DescribeException(std::current_exception())});
    }
  }

  // The job's rule threw: logged with the stack, recorded like a failed run, and the job held back
  // for its period (a minute without one).
  void RecordFault(const Job& job, const Fault& fault) {
    LogPanic("runtime.job." + job.name, fault.value);
    const Duration hold = job.every > Duration::zero() ? job.every : kFaultHold;
    const SteadyTime now_steady = clock.Steady();
    const SysTime now_wall = clock.Now();
    {
      std::lock_guard lock(mu);
      if (auto it = jobs.find(job.name); it != jobs.end()) it->second.hold_until = now_steady + hold;
    }
    const std::string err = "panic: " + fault.value;
    {
      std::unique_lock lock(records_mu);
      Record& r = records[job.name].record;
      r.name = job.name;
      r.last_run_at = now_wall;
      r.last_duration_ms = 0;
      r.last_error = err;
      r.last_skip_reason.clear();
      r.next_run_at = now_wall + std::chrono::duration_cast<SysTime::duration>(hold);
    }
    base::Logf("runtime: job {}: {}", job.name, err);
    Report(job.name, "error: " + err);
  }

  // A skip with reason `reason`; `next` is left out when empty.
  void RecordSkip(const std::string& name, std::string_view reason, std::optional<SysTime> next) {
    const SysTime now = clock.Now();
    std::unique_lock lock(records_mu);
    Record& r = records[name].record;
    r.name = name;
    r.last_skip_reason = std::string(reason);
    r.last_run_at = now;
    r.last_error.clear();
    r.last_duration_ms = 0;
    if (next) r.next_run_at = next;
  }

  void RecordNext(const std::string& name, std::optional<SysTime> next) {
    std::unique_lock lock(records_mu);
    Record& r = records[name].record;
    r.name = name;
    r.next_run_at = next;
  }

  // The last start of a job, as its wall-anchored rule is to see it: a start that lies ahead of
  // the wall clock (the clock was set back since) counts as made now, and stays so, or a rule such
  // as "the next whole hour after the last start" would hold the job off until the clock caught up.
  // Requires: mu held.
  static std::optional<Start> LastStart(Entry& e, SysTime now_wall) {
    if (e.last_start && e.last_start->wall > now_wall) e.last_start->wall = now_wall;
    return e.last_start;
  }

  // The skip of a run that does not happen, with the next run worked out from the last start.
  void SkipWithNextFromLast(const Job& job, std::string_view reason) {
    std::optional<Start> last;
    {
      std::lock_guard lock(mu);
      if (auto it = jobs.find(job.name); it != jobs.end()) last = LastStart(it->second, clock.Now());
    }
    auto next = Guard([&] { return Next(job, last); });
    if (!next) {
      RecordFault(job, next.error());
      return;
    }
    RecordSkip(job.name, reason, next->ForRecord(clock.Now(), clock.Steady()));
  }

  // The run itself: record, deadline, the job's function, record again, log and report.
  void Carry(const Job& job, const base::Context& ctx, Start start) {
    const bool quiet = job.quiet_ok && job.lane == Lane::kScheduler;
    {
      std::unique_lock lock(records_mu);
      RecordSlot& slot = records[job.name];
      slot.record.name = job.name;
      ++slot.in_flight;
      slot.record.in_flight = true;
      slot.record.last_skip_reason.clear();
      JobStartHook hook;
      {
        std::lock_guard hooks_lock(ProcessHooks().mu);
        hook = ProcessHooks().start;
      }
      if (hook) hook(job.name, quiet);
    }

    Duration timeout = job.timeout;
    if (timeout <= Duration::zero()) timeout = job.lane == Lane::kIO ? kIOLaneTimeout : kSchedulerLaneTimeout;
    base::Status result;
    {
      auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout, clock);
      try {
        if (job.run) result = job.run(run_ctx);
      } catch (...) {
        std::string value = servicediag::DescribeException(std::current_exception());
        LogPanic("runtime.job." + job.name, value);
        result = std::unexpected(base::Error("panic: " + value));
      }
      cancel();
    }

    const SysTime end_wall = clock.Now();
    const SteadyTime end_steady = clock.Steady();
    auto next = Guard([&] { return Next(job, start); });
    {
      std::unique_lock lock(records_mu);
      RecordSlot& slot = records[job.name];
      if (slot.in_flight > 0) --slot.in_flight;
      slot.record.in_flight = slot.in_flight > 0;
      slot.record.last_run_at = end_wall;
      slot.record.last_duration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(end_steady - start.steady).count();
      slot.record.last_error = result ? std::string() : result.error().message();
      if (next) {
        if (auto at = next->ForRecord(end_wall, end_steady)) slot.record.next_run_at = at;
      }
      JobDoneHook hook;
      {
        std::lock_guard hooks_lock(ProcessHooks().mu);
        hook = ProcessHooks().done;
      }
      if (hook) hook(job.name, start.wall, result, quiet);
    }
    if (!next) RecordFault(job, next.error());

    if (!result) {
      base::Logf("runtime: job {}: {}", job.name, result.error());
      Report(job.name, "error: " + result.error().message());
    } else if (!job.quiet_ok) {
      Report(job.name, "ok");
    }
  }

  // Marks a start of the job: its last start, and an IO slot unless `io_reserved`.
  Start BeginRun(const Job& job, bool io_reserved) {
    std::lock_guard lock(mu);
    Start start{clock.Steady(), clock.Now()};
    if (auto it = jobs.find(job.name); it != jobs.end()) it->second.last_start = start;
    if (job.lane == Lane::kIO && !io_reserved) ++io_in_flight;
    return start;
  }

  // Runs a started job, then frees its IO slot.
  void RunStarted(const Job& job, const base::Context& ctx, Start start) {
    Carry(job, ctx, start);
    if (job.lane != Lane::kIO) return;
    std::lock_guard lock(mu);
    if (io_in_flight > 0) --io_in_flight;
  }

  // The job's run (or a trigger's refusal) is over: the job is free again, unless a trigger came
  // meanwhile, whose run starts now on a thread of its own.
  void Finish(const std::shared_ptr<State>& self, const std::string& name) {
    Job next;
    {
      std::lock_guard lock(mu);
      auto it = jobs.find(name);
      if (it == jobs.end()) return;
      if (!it->second.rerun) {
        it->second.busy = false;
        return;
      }
      it->second.rerun = false;
      next = it->second.job;
    }
    StartTriggered(self, std::move(next));
  }

  // Starts the run on a thread of its own (IO lane) or carries it out here. The job is claimed.
  void Launch(std::shared_ptr<State> self, const Job& job, const base::Context& ctx, Start start) {
    if (job.lane == Lane::kIO) {
      TaskBegin();
      std::thread([self = std::move(self), job, ctx, start] {
        self->RunStarted(job, ctx, start);
        self->Finish(self, job.name);
        self->TaskEnd();
      }).detach();
      return;
    }
    TaskBegin();
    RunStarted(job, ctx, start);
    Finish(self, job.name);
    TaskEnd();
  }

  // A triggered run of a claimed job on a thread of its own.
  void StartTriggered(std::shared_ptr<State> self, Job job) {
    TaskBegin();
    std::thread([self = std::move(self), job = std::move(job)] {
      self->Triggered(job);
      self->Finish(self, job.name);
      self->TaskEnd();
    }).detach();
  }

  void Triggered(const Job& job) {
    auto reason = Guard([&] { return job.gate ? job.gate(base::Background()) : std::string(); });
    if (!reason) {
      RecordFault(job, reason.error());
      return;
    }
    if (!reason->empty()) {
      SkipWithNextFromLast(job, *reason);
      return;
    }
    const Start start = BeginRun(job, false);
    // Already on the trigger's own thread: the run is carried out here whatever its lane.
    RunStarted(job, base::Background(), start);
  }
};

void to_json(nlohmann::ordered_json& j, const Record& r) {
  j = nlohmann::ordered_json::object();
  j["name"] = r.name;
  if (r.last_run_at) j["lastRunAt"] = base::FormatRFC3339Nano(*r.last_run_at);
  if (r.last_duration_ms != 0) j["lastDurationMs"] = r.last_duration_ms;
  if (!r.last_error.empty()) j["lastError"] = r.last_error;
  if (!r.last_skip_reason.empty()) j["lastSkipReason"] = r.last_skip_reason;
  if (r.next_run_at) j["nextRunAt"] = base::FormatRFC3339Nano(*r.next_run_at);
  if (r.in_flight) j["inFlight"] = true;
}

std::string RecordsJSON(const std::vector<Record>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Record& r : records) list.push_back(r);
  return base::DumpCompact(list);
}

void SetJobStartHook(JobStartHook hook) {
  std::lock_guard lock(ProcessHooks().mu);
  ProcessHooks().start = std::move(hook);
}

void SetJobDoneHook(JobDoneHook hook) {
  std::lock_guard lock(ProcessHooks().mu);
  ProcessHooks().done = std::move(hook);
}

Registry::Registry(std::shared_ptr<ScreenPower> screen, RegistryOptions options)
    : state_(std::make_shared<State>(std::move(screen), std::move(options))) {
  if (state_->screen) {
    std::weak_ptr<ScreenPower> weak = state_->screen;
    state_->listeners.push_back([weak](const schedule::Transition& t) {
      if (auto policy = weak.lock()) policy->OnTransition(t);
    });
  }
}

Registry::~Registry() = default;

void Registry::Register(Job job) {
  if (job.name.empty()) return;
  const std::string name = job.name;
  {
    std::lock_guard lock(state_->mu);
    auto& entry = state_->jobs[name];
    entry.job = std::move(job);
  }
  std::unique_lock lock(state_->records_mu);
  auto& slot = state_->records[name];
  slot.record.name = name;
}

void Registry::NoteStart(std::string_view name) {
  std::lock_guard lock(state_->mu);
  auto it = state_->jobs.find(name);
  if (it == state_->jobs.end()) return;
  it->second.last_start = Start{state_->clock.Steady(), state_->clock.Now()};
}

void Registry::Trigger(std::string_view name) {
  Job job;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->jobs.find(name);
    if (it == state_->jobs.end()) return;
    State::Entry& entry = it->second;
    if (entry.busy) {
      entry.rerun = true;
      return;
    }
    entry.busy = true;
    job = entry.job;
  }
  state_->StartTriggered(state_, std::move(job));
}

void Registry::Run(const base::Context& ctx) {
  base::Clock& clock = state_->clock;
  SteadyTime next = clock.Steady() + 1s;
  while (clock.SleepUntil(ctx, next)) {
    RunPass(ctx);
    const SteadyTime now = clock.Steady();
    next += 1s;
    while (next <= now) next += 1s;  // missed ticks are not made up
  }
}

void Registry::RunPass(const base::Context& ctx) {
  State& s = *state_;
  const SysTime now_wall = s.clock.Now();
  const SteadyTime now_steady = s.clock.Steady();

  struct Copy {
    Job job;
    std::optional<Start> last_start;
    std::optional<SteadyTime> hold_until;
    bool busy = false;
  };
  std::vector<Copy> copies;
  {
    std::lock_guard lock(s.mu);
    copies.reserve(s.jobs.size());
    for (auto& [name, e] : s.jobs)
      copies.push_back({e.job, State::LastStart(e, now_wall), e.hold_until, e.busy});
  }

  for (const Copy& c : copies) {
    if (ctx.Done()) return;
    const Job& job = c.job;
    if (c.hold_until && now_steady < *c.hold_until) continue;

    auto scheduled = State::Guard([&] { return State::Scheduled(job); });
    if (!scheduled) {
      s.RecordFault(job, scheduled.error());
      continue;
    }
    if (!*scheduled) continue;

    auto next = State::Guard([&] { return s.Next(job, c.last_start); });
    if (!next) {
      s.RecordFault(job, next.error());
      continue;
    }
    if (!next->Due(now_wall, now_steady)) {
      s.RecordNext(job.name, next->ForRecord(now_wall, now_steady));
      continue;
    }
    // Due while its run is still on its way (a run longer than its period): it starts once that
    // run ended, at the next tick, rather than wait for the first run's locks on a slot of its own.
    if (c.busy) continue;
    auto reason = State::Guard([&] { return job.gate ? job.gate(ctx) : std::string(); });
    if (!reason) {
      s.RecordFault(job, reason.error());
      continue;
    }
    if (!reason->empty()) {
      s.RecordSkip(job.name, *reason, next->ForRecord(now_wall, now_steady));
      continue;
    }

    // The checks and the taking of the job and its slot are one step, so the limits hold against
    // triggers and runs ending meanwhile.
    bool io_busy = false;
    {
      std::lock_guard lock(s.mu);
      auto it = s.jobs.find(job.name);
      if (it == s.jobs.end() || it->second.busy) continue;
      if (job.lane == Lane::kIO) {
        io_busy = s.io_in_flight >= s.options.max_io;
        if (!io_busy) ++s.io_in_flight;
      }
      if (!io_busy) it->second.busy = true;
    }
    if (io_busy) {
      s.RecordSkip(job.name, "io_busy", now_wall);
      continue;
    }
    s.Launch(state_, job, ctx, s.BeginRun(job, job.lane == Lane::kIO));
  }
}

void Registry::AddScheduleListener(ScheduleListener listener) {
  if (!listener) return;
  std::lock_guard lock(state_->listeners_mu);
  state_->listeners.push_back(std::move(listener));
}

void Registry::HandleScheduleTransition(const schedule::Transition& transition) {
  std::vector<ScheduleListener> listeners;
  {
    std::lock_guard lock(state_->listeners_mu);
    listeners = state_->listeners;
  }
  for (const auto& fn : listeners) {
    if (fn) fn(transition);
  }
  if (!transition.active) Trigger("updater.check");
}

std::vector<Record> Registry::JobsSnapshot() const {
  std::shared_lock lock(state_->records_mu);
  std::vector<Record> out;
  out.reserve(state_->records.size());
  for (const auto& [name, slot] : state_->records) out.push_back(slot.record);
  return out;
}

void Registry::StartupBurst(const base::Context& ctx, schedule::Runner* schedule,
                            const std::function<void(const base::Context&)>& sync_cycle) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kBurstBound, state_->clock);
  if (schedule) schedule->ReconcileNow("startup", bounded);
  if (sync_cycle) sync_cycle(bounded);
  if (schedule) schedule->ReconcileNow("startup", bounded);
  cancel();
  if (state_->screen) state_->screen->AssertNow();
  Report("startup", "burst complete");
}

void Registry::Spawn(std::function<void()> fn) {
  state_->TaskBegin();
  std::thread([self = state_, fn = std::move(fn)] {
    fn();
    self->TaskEnd();
  }).detach();
}

int Registry::TasksInProgress() const {
  std::lock_guard lock(state_->tasks_mu);
  return state_->tasks;
}

ScreenPower* Registry::screen() const { return state_->screen.get(); }

void Registry::Report(std::string_view name, std::string_view text) { state_->Report(name, text); }

bool Registry::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->tasks_mu);
  return state_->tasks_cv.wait_for(lock, limit, [&] { return state_->tasks == 0; });
}

}  // namespace orvek::runtime
