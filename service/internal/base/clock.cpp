#include "base/clock.h"

#include <atomic>
#include <thread>

namespace orvek::base {
namespace detail {

struct TimerState {
  std::function<void()> fn;
  std::atomic<bool> done{false};  // ran or stopped

  // Runs fn unless it was stopped; the caller holds no lock.
  void Fire() {
    if (done.exchange(true)) return;
    auto f = std::move(fn);
    fn = nullptr;
    if (f) f();
  }
};

}  // namespace detail

using detail::TimerState;

bool Timer::Stop() {
  if (!state_) return false;
  if (state_->done.exchange(true)) return false;
  state_->fn = nullptr;  // frees what it captured; nobody else touches fn once done is set
  return true;
}

namespace {

class RealClockImpl final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(const Context& ctx, SteadyTime t) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, ctx.token(), t, [] { return false; });
    return !ctx.Done() && std::chrono::steady_clock::now() >= t;
  }

  Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    auto state = std::make_shared<TimerState>();
    state->fn = std::move(fn);
    auto when = std::chrono::steady_clock::now() + d;
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, state);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
    return Timer(state);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->second->done.load()) {
        queue_.erase(it);
        continue;
      }
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto state = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      state->Fire();
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::shared_ptr<TimerState>> queue_;
  bool started_ = false;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: its timer thread may outlive static destruction.
  static auto* clock = new RealClockImpl();
  return *clock;
}

bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) { return RealClock().SleepFor(ctx, d); }

// 2024-01-02T03:04:05Z
FakeClock::FakeClock() : FakeClock(SysTime(std::chrono::seconds(1704164645))) {}

FakeClock::FakeClock(SysTime wall_start) : wall_(wall_start), steady_(std::chrono::hours(1000)) {}

FakeClock::~FakeClock() = default;

SysTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool FakeClock::SleepUntil(const Context& ctx, SteadyTime t) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();  // WaitForSleepers
  bool came = cv_.wait(lock, ctx.token(), [&] { return steady_ >= t; });
  --sleepers_;
  return came && !ctx.Done();
}

Timer FakeClock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  state->fn = std::move(fn);
  std::lock_guard lock(mu_);
  timers_.emplace(steady_ + d, state);
  return Timer(state);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  const SteadyTime target = steady_ + d;
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first > target) break;
    auto state = std::move(it->second);
    auto due = it->first;
    timers_.erase(it);
    if (state->done.load()) continue;
    if (due > steady_) {
      wall_ += due - steady_;
      steady_ = due;
    }
    cv_.notify_all();
    lock.unlock();
    state->Fire();
    state.reset();
    lock.lock();
  }
  if (target > steady_) {
    wall_ += target - steady_;
    steady_ = target;
  }
  cv_.notify_all();
}

void FakeClock::SetWall(SysTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [when, state] : timers_) n += state->done.load() ? 0 : 1;
  return n;
}

void WakeSignal::Notify() {
  std::vector<CancelFunc> waiters;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    waiters = waiters_;
  }
  for (const auto& cancel : waiters) cancel();
}

bool WakeSignal::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool WakeSignal::Pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

bool WakeSignal::WaitUntil(const Context& ctx, Clock& clock, SteadyTime until) {
  auto [wait_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (std::exchange(pending_, false)) return true;
    waiters_.push_back(cancel);
  }
  clock.SleepUntil(wait_ctx, until);
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const CancelFunc& c) { return c.state == cancel.state; });
  return std::exchange(pending_, false);
}

}  // namespace orvek::base
