#include "runtime/registry.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/timestamp.h"

namespace orvek::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Holds job bodies until released; a body also returns when its context ends, with its error.
class Latch {
 public:
  base::Status Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, ctx.token(), [&] { return open_; });
    --waiting_;
    if (!open_) return std::unexpected(*ctx.Err());
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Collects the cloud event log lines and caught panics of one registry.
struct Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> panics;
  std::atomic<bool> debug{false};

  RegistryOptions Options(base::Clock* clock) {
    return {.clock = clock,
            .emit =
                [this](std::string_view level, std::string_view msg) {
                  std::lock_guard lock(mu);
                  lines.push_back(std::string(level) + " " + std::string(msg));
                },
            .debug = [this] { return debug.load(); },
            .log_panic =
                [this](std::string_view label, std::string_view value) {
                  std::lock_guard lock(mu);
                  panics.push_back(std::string(label) + ": " + std::string(value));
                }};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<std::string> Panics() {
    std::lock_guard lock(mu);
    return panics;
  }
};

Record Find(const Registry& reg, std::string_view name) {
  for (auto& r : reg.JobsSnapshot())
    if (r.name == name) return r;
  ADD_FAILURE() << "no record " << name;
  return {};
}

std::string Json(const Record& r) {
  nlohmann::ordered_json j = r;
  return j.dump();
}

// Waits in real time (generously) for a condition that another thread brings about.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

Job Counting(std::string name, Duration every, std::atomic<int>& runs, Lane lane = Lane::kScheduler) {
  return {.name = std::move(name),
          .every = every,
          .run = [&runs](const base::Context&) -> base::Status {
            ++runs;
            return {};
          },
          .lane = lane};
}

class RegistryTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  Sink sink;
  Registry reg{nullptr, sink.Options(&clock)};
  base::Context ctx;

  void TearDown() override { EXPECT_TRUE(reg.WaitIdle()); }
};

TEST_F(RegistryTest, PeriodCountsFromEachStart) {
  std::atomic<int> runs = 0;
  reg.Register({.name = "p", .every = 60s, .run = [&](const base::Context&) -> base::Status {
                  ++runs;
                  clock.Advance(5s);  // a run that takes 5 s does not push the next one back
                  return {};
                }});
  const SysTime first = clock.Now();
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Find(reg, "p").next_run_at, first + 60s);
  EXPECT_EQ(Find(reg, "p").last_duration_ms, 5000);

  clock.Advance(54s);  // 59 s after the start
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 1);
  clock.Advance(1s);
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 2);
}

TEST_F(RegistryTest, WhichJobsTheSchedulerStarts) {
  std::atomic<int> never = 0, falls_back = 0, uses_interval = 0;
  reg.Register(Counting("triggered-only", 0s, never));
  Job fb = Counting("interval-zero", 10s, falls_back);
  fb.interval = [] { return Duration(-5s); };
  reg.Register(fb);
  Job iv = Counting("interval-wins", 10s, uses_interval);
  iv.interval = [] { return Duration(3s); };
  reg.Register(iv);

  for (int i = 0; i < 10; ++i) {
    reg.RunPass(ctx);
    clock.Advance(1s);
  }
  EXPECT_EQ(never, 0);
  EXPECT_EQ(Json(Find(reg, "triggered-only")), R"({"name":"triggered-only"})");
  EXPECT_EQ(falls_back, 1);     // at 0 s; the next at 10 s
  EXPECT_EQ(uses_interval, 4);  // 0, 3, 6, 9 s

  reg.Trigger("triggered-only");
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(never, 1);
  reg.Trigger("no-such-job");  // nothing happens, nothing is recorded
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(reg.JobsSnapshot().size(), 3u);
}

TEST_F(RegistryTest, NextRunAtAloneDecides) {
  std::vector<SysTime> handed;
  const SysTime start = clock.Now();
  std::atomic<int> runs = 0;
  reg.Register({.name = "hourly",
                .every = 1s,  // only makes it scheduled
                .next_run_at =
                    [&](SysTime last) {
                      handed.push_back(last);
                      return last == kZeroTime ? start + 10s : last + 1h;
                    },
                .run = [&](const base::Context&) -> base::Status {
                  ++runs;
                  return {};
                }});
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Find(reg, "hourly").next_run_at, start + 10s);
  clock.Advance(10s);
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Find(reg, "hourly").next_run_at, start + 10s + 1h);
  clock.Advance(30min);
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(handed.front(), kZeroTime);
  EXPECT_EQ(handed.back(), start + 10s);

  // Scheduled even with no period at all; the rule is wall-anchored, so a wall step moves it.
  std::atomic<int> bare = 0;
  reg.Register({.name = "bare",
                .next_run_at = [&](SysTime) { return start + 2h; },
                .run = [&](const base::Context&) -> base::Status {
                  ++bare;
                  return {};
                }});
  reg.RunPass(ctx);
  EXPECT_EQ(bare, 0);
  clock.SetWall(start + 2h);
  reg.RunPass(ctx);
  EXPECT_EQ(bare, 1);
}

TEST_F(RegistryTest, WallClockStepsDoNotMovePeriods) {
  std::atomic<int> runs = 0;
  reg.Register(Counting("p", 60s, runs));
  reg.RunPass(ctx);
  clock.SetWall(clock.Now() - 2h);  // the system time is set back
  clock.Advance(60s);
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 2);
  clock.SetWall(clock.Now() + 5h);  // and forward
  clock.Advance(1s);
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 2);
}

// A wall clock set back past a job's last start: its wall-anchored rule is handed that start as
// the time the registry found it ahead, and keeps being handed that same time, so "the next whole
// hour after the last start" comes within the hour instead of when the clock catches up.
TEST_F(RegistryTest, ALastStartAheadOfTheWallClockCountsAsWhenItWasFound) {
  std::vector<SysTime> handed;
  std::atomic<int> runs = 0;
  reg.Register({.name = "hourly",
                .next_run_at =
                    [&](SysTime last) {
                      handed.push_back(last);
                      return last == kZeroTime ? kZeroTime
                                               : std::chrono::floor<std::chrono::hours>(last) + 1h;
                    },
                .run = [&](const base::Context&) -> base::Status {
                  ++runs;
                  return {};
                }});
  reg.RunPass(ctx);
  ASSERT_EQ(runs, 1);
  clock.SetWall(clock.Now() - 24h * 365);
  const SysTime found = clock.Now();
  handed.clear();
  reg.RunPass(ctx);
  clock.Advance(10min);
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(handed, ::testing::Each(found));
  EXPECT_EQ(Find(reg, "hourly").next_run_at, std::chrono::floor<std::chrono::hours>(found) + 1h);
  clock.Advance(std::chrono::floor<std::chrono::hours>(found) + 1h - clock.Now());
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 2);
}

TEST_F(RegistryTest, GateSkipsAreRecordedEachTickUntilTheGateOpens) {
  std::atomic<bool> linked = false;
  std::atomic<int> runs = 0;
  Job job = Counting("sync", 60s, runs, Lane::kIO);
  job.gate = [&](const base::Context&) { return linked ? std::string() : std::string("unlinked"); };
  reg.Register(job);

  reg.RunPass(ctx);
  const SysTime t0 = clock.Now();
  EXPECT_EQ(Json(Find(reg, "sync")), R"({"name":"sync","lastRunAt":")" + base::FormatRFC3339Nano(t0) +
                                         R"(","lastSkipReason":"unlinked"})");
  clock.Advance(1500ms);
  reg.RunPass(ctx);
  EXPECT_EQ(Find(reg, "sync").last_run_at, t0 + 1500ms);
  EXPECT_EQ(runs, 0);

  linked = true;
  clock.Advance(1s);
  reg.RunPass(ctx);
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Find(reg, "sync").last_skip_reason, "");

  // A trigger asks the gate as well, and runs nothing when it says no.
  linked = false;
  reg.Trigger("sync");
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Find(reg, "sync").last_skip_reason, "unlinked");
  EXPECT_EQ(Find(reg, "sync").next_run_at, t0 + 2500ms + 60s);
}

TEST_F(RegistryTest, IOLimitAndTriggers) {
  Latch latch;
  std::atomic<int> started = 0;
  auto blocking = [&](std::string name) {
    return Job{.name = std::move(name),
               .every = 60s,
               .run =
                   [&](const base::Context& c) {
                     ++started;
                     return latch.Wait(c);
                   },
               .lane = Lane::kIO};
  };
  reg.Register(blocking("a"));
  reg.Register(blocking("b"));
  reg.Register(blocking("c"));

  reg.RunPass(ctx);
  ASSERT_TRUE(latch.WaitForWaiters(2));
  const SysTime tick = clock.Now();
  EXPECT_EQ(started, 2);
  auto records = reg.JobsSnapshot();
  int busy = 0;
  for (auto& r : records) {
    if (r.last_skip_reason == "io_busy") {
      ++busy;
      EXPECT_EQ(r.next_run_at, tick);
      EXPECT_FALSE(r.in_flight);
    } else {
      EXPECT_TRUE(r.in_flight) << r.name;
    }
  }
  EXPECT_EQ(busy, 1);

  // Still full on the next tick.
  clock.Advance(1s);
  reg.RunPass(ctx);
  EXPECT_EQ(started, 2);

  // A trigger is not held back by the limit.
  std::string skipped;
  for (auto& r : reg.JobsSnapshot())
    if (r.last_skip_reason == "io_busy") skipped = r.name;
  reg.Trigger(skipped);
  ASSERT_TRUE(latch.WaitForWaiters(3));
  EXPECT_EQ(started, 3);
  EXPECT_TRUE(Find(reg, skipped).in_flight);

  // A trigger of a job in flight runs it once more after that run, however many came meanwhile.
  const std::string running = skipped == "a" ? "b" : "a";
  reg.Trigger(running);
  reg.Trigger(running);
  EXPECT_EQ(started, 3);
  latch.Open();
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(started, 4);
  for (auto& r : reg.JobsSnapshot()) {
    EXPECT_EQ(r.last_skip_reason, "") << r.name;
    EXPECT_FALSE(r.in_flight) << r.name;
  }
}

// A job whose run outlasts its period (a flush that waits on a silent disk until its deadline)
// keeps one slot, not one more each period, so the other jobs still get theirs.
TEST_F(RegistryTest, ARunLongerThanItsPeriodIsNotStartedAgain) {
  Latch latch;
  std::atomic<int> flushes = 0, syncs = 0;
  reg.Register({.name = "capture.flush",
                .every = 90s,
                .run =
                    [&](const base::Context& c) {
                      ++flushes;
                      return latch.Wait(c);
                    },
                .timeout = 1h,
                .lane = Lane::kIO});
  reg.Register(Counting("sync.cycle", 60s, syncs, Lane::kIO));
  // However the test ends, no run outlives what it uses.
  struct Release {
    Latch& latch;
    Registry& reg;
    ~Release() {
      latch.Open();
      reg.WaitIdle();
    }
  } release{latch, reg};

  reg.RunPass(ctx);
  ASSERT_TRUE(latch.WaitForWaiters(1));
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(Eventually([&] { return reg.TasksInProgress() == 1; })) << "tick " << tick;
    clock.Advance(60s);
    reg.RunPass(ctx);
  }
  ASSERT_TRUE(Eventually([&] { return reg.TasksInProgress() == 1; }));
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(syncs, 4);
  for (auto& r : reg.JobsSnapshot()) EXPECT_EQ(r.last_skip_reason, "") << r.name;
  EXPECT_TRUE(Find(reg, "capture.flush").in_flight);

  // Once it ended, the job runs at the next tick, being due.
  latch.Open();
  ASSERT_TRUE(Eventually([&] { return !Find(reg, "capture.flush").in_flight; }));
  clock.Advance(1s);
  reg.RunPass(ctx);
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(flushes, 2);
}

// A rule that answers "now" reads the clock after the pass did (the pass read files meanwhile):
// its job is due at once all the same, as is any answer not after the registry's time.
TEST_F(RegistryTest, ARuleAnsweringNowIsDueAtOnce) {
  // Gates that read files: the clock moves while the pass goes on.
  reg.Register({.name = "a.reads.files", .every = 1s, .gate = [&](const base::Context&) {
                  clock.Advance(3ms);
                  return std::string();
                }});
  struct Case {
    const char* name;
    std::function<SysTime()> answer;
    bool due;
  };
  const Case cases[] = {
      {"b.now", [&] { return clock.Now(); }, true},
      {"c.zero", [] { return kZeroTime; }, true},
      {"d.earlier", [&] { return clock.Now() - 1h; }, true},
      {"e.later", [&] { return clock.Now() + 1s; }, false},
  };
  std::map<std::string, int> runs;
  std::mutex runs_mu;
  for (const Case& c : cases) {
    reg.Register({.name = c.name,
                  .next_run_at = [&c](SysTime last) { return last == kZeroTime ? c.answer() : last + 300s; },
                  .run = [&, name = std::string(c.name)](const base::Context&) -> base::Status {
                    std::lock_guard lock(runs_mu);
                    ++runs[name];
                    return {};
                  }});
  }
  reg.RunPass(ctx);
  clock.Advance(1s);
  reg.RunPass(ctx);  // the time is only ever 3 ms further when a rule answers
  ASSERT_TRUE(reg.WaitIdle());
  for (const Case& c : cases) EXPECT_EQ(runs[c.name], c.due ? 1 : 0) << c.name;
}

TEST_F(RegistryTest, LaneTimeouts) {
  struct Case {
    Lane lane;
    Duration timeout;
    Duration expected;
  };
  for (const Case& c : {Case{Lane::kIO, 0s, 120s}, Case{Lane::kScheduler, 0s, 30s},
                        Case{Lane::kIO, 180s, 180s}, Case{Lane::kScheduler, -1s, 30s}}) {
    SCOPED_TRACE(fmt::format("lane {} timeout {}", static_cast<int>(c.lane), c.timeout.count()));
    Latch never;
    Registry r{nullptr, sink.Options(&clock)};
    r.Register({.name = "slow",
                .every = 1h,
                .run = [&](const base::Context& run_ctx) { return never.Wait(run_ctx); },
                .timeout = c.timeout,
                .lane = c.lane});
    // A scheduler-lane run holds the pass up, so the pass gets a thread of its own here.
    std::jthread pass([&] { r.RunPass(ctx); });
    ASSERT_TRUE(never.WaitForWaiters(1));
    clock.Advance(c.expected - 1s);
    EXPECT_TRUE(Find(r, "slow").in_flight);
    clock.Advance(1s);
    pass.join();
    ASSERT_TRUE(r.WaitIdle());
    const Record rec = Find(r, "slow");
    EXPECT_FALSE(rec.in_flight);
    EXPECT_EQ(rec.last_error, "context deadline exceeded");
    EXPECT_EQ(rec.last_duration_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>(c.expected).count());
  }
}

TEST_F(RegistryTest, ErrorsAndPanicsOfRuns) {
  base::LogCapture log;
  std::atomic<int> mode = 0;  // 0 error, 1 panic, 2 ok
  reg.Register({.name = "j", .every = 10s, .run = [&](const base::Context&) -> base::Status {
                  if (mode == 0) return std::unexpected(base::Error("upload failed"));
                  if (mode == 1) throw std::runtime_error("boom");
                  return {};
                }});
  sink.debug = true;
  reg.RunPass(ctx);
  EXPECT_EQ(Find(reg, "j").last_error, "upload failed");
  EXPECT_TRUE(log.Contains("runtime: job j: upload failed"));

  mode = 1;
  clock.Advance(10s);
  reg.RunPass(ctx);
  EXPECT_EQ(Find(reg, "j").last_error, "panic: boom");
  EXPECT_THAT(sink.Panics(), ElementsAre("runtime.job.j: boom"));

  mode = 2;
  clock.Advance(10s);
  reg.RunPass(ctx);
  EXPECT_EQ(Find(reg, "j").last_error, "");
  EXPECT_THAT(sink.Lines(),
              ElementsAre("INFO [runtime] job=j error: upload failed",
                          "INFO [runtime] job=j error: panic: boom", "INFO [runtime] job=j ok"));

  // Without the debug flag nothing goes to the cloud event log; quiet jobs never report success.
  sink.debug = false;
  clock.Advance(10s);
  reg.RunPass(ctx);
  sink.debug = true;
  std::atomic<int> quiet_runs = 0;
  Job quiet = Counting("quiet", 1s, quiet_runs);
  quiet.quiet_ok = true;
  reg.Register(quiet);
  reg.RunPass(ctx);
  EXPECT_EQ(quiet_runs, 1);
  EXPECT_EQ(sink.Lines().size(), 3u);
}

TEST_F(RegistryTest, ThrowingRulesAreRecordedAndHeldBack) {
  base::LogCapture log;
  std::atomic<int> runs = 0;
  Job gate = Counting("gate", 30s, runs, Lane::kIO);
  gate.gate = [](const base::Context&) -> std::string { throw std::runtime_error("bad plugins.json"); };
  Job interval = Counting("interval", 0s, runs);
  interval.interval = []() -> Duration { throw std::logic_error("no interval"); };
  Job next = Counting("next", 0s, runs);
  next.next_run_at = [](SysTime) -> SysTime { throw std::out_of_range("no next"); };
  reg.Register(gate);
  reg.Register(interval);
  reg.Register(next);

  const SysTime t0 = clock.Now();
  reg.RunPass(ctx);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Json(Find(reg, "gate")), R"({"name":"gate","lastRunAt":")" + base::FormatRFC3339Nano(t0) +
                                         R"(","lastError":"panic: bad plugins.json","nextRunAt":")" +
                                         base::FormatRFC3339Nano(t0 + 30s) + R"("})");
  EXPECT_EQ(Find(reg, "interval").last_error, "panic: no interval");
  EXPECT_EQ(Find(reg, "next").last_error, "panic: no next");
  EXPECT_EQ(Find(reg, "next").next_run_at, t0 + 60s);
  EXPECT_EQ(sink.Panics().size(), 3u);
  EXPECT_TRUE(log.Contains("runtime: job gate: panic: bad plugins.json"));

  // Held back: no new attempt (and no new stack in the log) every second.
  for (int i = 0; i < 29; ++i) {
    clock.Advance(1s);
    reg.RunPass(ctx);
  }
  EXPECT_EQ(sink.Panics().size(), 3u);
  clock.Advance(1s);
  reg.RunPass(ctx);
  EXPECT_EQ(sink.Panics().size(), 4u);  // the gate's job is tried again after its period

  // A trigger's gate is guarded too.
  reg.Trigger("gate");
  ASSERT_TRUE(reg.WaitIdle());
  EXPECT_EQ(sink.Panics().size(), 5u);
  EXPECT_EQ(runs, 0);
}

TEST_F(RegistryTest, HooksSeeEveryRun) {
  std::mutex mu;
  std::vector<std::string> calls;
  SetJobStartHook([&](std::string_view name, bool quiet) {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("start {} {}", name, quiet));
  });
  SetJobDoneHook([&](std::string_view name, SysTime, const base::Status& st, bool quiet) {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("done {} {} {}", name, st ? "ok" : st.error().message(), quiet));
  });
  reg.Register({.name = "tick",
                .every = 1s,
                .run = [](const base::Context&) -> base::Status { return {}; },
                .quiet_ok = true});
  reg.Register({.name = "io",
                .every = 1s,
                .run = [](const base::Context&) -> base::Status { return std::unexpected(base::Error("x")); },
                .lane = Lane::kIO,
                .quiet_ok = true});
  reg.RunPass(ctx);
  ASSERT_TRUE(reg.WaitIdle());
  SetJobStartHook(nullptr);
  SetJobDoneHook(nullptr);
  std::lock_guard lock(mu);
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls,
              ElementsAre("done io x false", "done tick ok true", "start io false", "start tick true"));
}

TEST_F(RegistryTest, TransitionsReachListenersInOrderThenTheUpdateCheck) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  reg.AddScheduleListener([&](const schedule::Transition& t) { note(fmt::format("first {}", t.active)); });
  reg.AddScheduleListener(nullptr);
  reg.AddScheduleListener([&](const schedule::Transition& t) { note(fmt::format("second {}", t.active)); });
  reg.Register({.name = "updater.check",
                .run = [&](const base::Context&) -> base::Status {
                  note("updater.check");
                  return {};
                },
                .lane = Lane::kIO});

  reg.HandleScheduleTransition({.active = true, .window = "w", .reason = "timer"});
  ASSERT_TRUE(reg.WaitIdle());
  reg.HandleScheduleTransition({.active = false, .reason = "timer"});
  ASSERT_TRUE(reg.WaitIdle());
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ElementsAre("first true", "second true", "first false", "second false", "updater.check"));
}

TEST_F(RegistryTest, SchedulerTicksOnceASecondUntilCanceled) {
  std::atomic<int> runs = 0;
  reg.Register(Counting("every-second", 1s, runs));
  auto [run_ctx, cancel] = base::WithCancel(base::Background());
  std::jthread scheduler([&, c = run_ctx] { reg.Run(c); });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return runs == i; })) << i;
  }
  // A long stretch at once is one tick, not a catch-up of missed ones.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return runs == 4; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(runs, 4);
  cancel();
  scheduler.join();
}

TEST(RecordJson, KeysOrderOmissionsAndTimes) {
  const SysTime t = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + 3h + 4min + 5s + 120ms;
  struct Case {
    Record record;
    std::string json;
  };
  const Case cases[] = {
      {{.name = "a"}, R"({"name":"a"})"},
      {{.name = "a",
        .last_run_at = t,
        .last_duration_ms = 1500,
        .last_error = "boom",
        .last_skip_reason = "unlinked",
        .next_run_at = t + 60s + 5ns,
        .in_flight = true},
       R"({"name":"a","lastRunAt":"2024-01-02T03:04:05.12Z","lastDurationMs":1500,"lastError":"boom",)"
       R"("lastSkipReason":"unlinked","nextRunAt":"2024-01-02T03:05:05.120000005Z","inFlight":true})"},
      {{.name = "b", .last_run_at = t - 120ms, .last_duration_ms = 0, .next_run_at = t + 1s - 120ms},
       R"({"name":"b","lastRunAt":"2024-01-02T03:04:05Z","nextRunAt":"2024-01-02T03:04:06Z"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.record), c.json);
  EXPECT_EQ(RecordsJSON({}), "[]");
  EXPECT_EQ(RecordsJSON({cases[0].record, cases[2].record}), "[" + cases[0].json + "," + cases[2].json + "]");
}

}  // namespace
}  // namespace orvek::runtime
