// Time as a replaceable facility: components take a Clock& so that tests run schedules, retries and
// time-outs in virtual time with FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace orvek::base {

using SysTime = std::chrono::system_clock::time_point;

namespace detail {
struct TimerState;
}

// A pending AfterFunc call.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  // Keeps the function from running. True when this call stopped it; false when it had already run,
  // been stopped, or the timer is empty.
  bool Stop();

 private:
  std::shared_ptr<detail::TimerState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: for time stamps and wall-anchored rules (the next whole hour, local schedules).
  virtual SysTime Now() const = 0;
  // Monotonic time: for periods, time-outs and ages.
  virtual SteadyTime Steady() const = 0;
  // Blocks until Steady() reaches `t` or `ctx` is done. True when the time came.
  virtual bool SleepUntil(const Context& ctx, SteadyTime t) = 0;
  // Runs `fn` once on a thread of the clock when Steady() reaches Steady() + d, unless stopped first.
  // `fn` must not block for long: it delays the clock's other timers.
  virtual Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) = 0;

  bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) { return SleepUntil(ctx, Steady() + d); }
};

// The process's real clock (system_clock and steady_clock).
Clock& RealClock();

// Sleeps on the real clock; returns early (false) when ctx is done.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// Virtual time for tests. Time moves only through Advance (and SetWall for the wall clock alone).
class FakeClock final : public Clock {
 public:
  // Starts at `wall_start` (default 2024-01-02T03:04:05Z) and an arbitrary steady origin.
  FakeClock();
  explicit FakeClock(SysTime wall_start);
  ~FakeClock() override;

  SysTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepUntil(const Context& ctx, SteadyTime t) override;
  Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;

  // Moves both clocks forward by `d`. Timers that come due run on the calling thread in time order,
  // each with the clock standing at its due time; sleepers whose time came wake up.
  void Advance(std::chrono::nanoseconds d);
  // Steps the wall clock alone (as when the system time is set); steady time is unchanged.
  void SetWall(SysTime t);
  // Threads blocked in SleepUntil right now.
  std::size_t Sleepers() const;
  // Waits (in real time, up to `limit`) until at least `n` threads sleep on this clock, so a test
  // knows a worker reached its wait before it advances time. False on time-out.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Timers not yet run or stopped.
  std::size_t PendingTimers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  SysTime wall_;
  SteadyTime steady_;
  std::size_t sleepers_ = 0;
  std::multimap<SteadyTime, std::shared_ptr<detail::TimerState>> timers_;
};

// A wake-up flag that holds at most one pending notification, used to wake a loop: Notify never
// blocks and several notifications before a Wait count as one.
class WakeSignal {
 public:
  void Notify();
  // Waits until notified, `clock` reaches `until`, or `ctx` is done. True when a notification was
  // taken (a pending one is taken at once).
  bool WaitUntil(const Context& ctx, Clock& clock, SteadyTime until);
  bool WaitFor(const Context& ctx, Clock& clock, std::chrono::nanoseconds d) {
    return WaitUntil(ctx, clock, clock.Steady() + d);
  }
  // Takes a pending notification without waiting.
  bool TryTake();
  // A notification is pending; it stays so.
  bool Pending();

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::vector<CancelFunc> waiters_;
};

}  // namespace orvek::base
