#include "base/context.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace orvek::base {
namespace detail {

enum : int { kLive = 0, kCanceled = 1, kDeadline = 2 };

struct ContextState {
  std::stop_source source;
  std::atomic<int> cause{kLive};
  std::optional<SteadyTime> deadline;
  std::shared_ptr<ContextState> parent;
  std::mutex timer_mu;
  Timer timer;  // guarded by timer_mu: the deadline timer may fire while it is being stored
  // Declared last so it is destroyed first: it may call Cancel on this state.
  std::optional<std::stop_callback<std::function<void()>>> on_parent_done;

  ~ContextState() { timer.Stop(); }

  void Cancel(int why) {
    int expected = kLive;
    cause.compare_exchange_strong(expected, why);
    source.request_stop();
    std::lock_guard lock(timer_mu);
    timer.Stop();
  }
};

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
  static const std::shared_ptr<ContextState>& State(const Context& ctx) { return ctx.state_; }
};

}  // namespace detail

using detail::ContextState;

std::stop_token Context::token() const { return state_ ? state_->source.get_token() : std::stop_token{}; }

bool Context::Done() const { return state_ && state_->cause.load() != detail::kLive; }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  switch (state_->cause.load()) {
    case detail::kCanceled:
      return CanceledError();
    case detail::kDeadline:
      return DeadlineExceededError();
    default:
      return std::nullopt;
  }
}

std::optional<SteadyTime> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

Context Background() { return Context(); }

void CancelFunc::operator()() const {
  if (state) state->Cancel(detail::kCanceled);
}

namespace {

ContextWithCancel MakeChild(const Context& parent, std::optional<SteadyTime> deadline, Clock* clock) {
  auto state = std::make_shared<ContextState>();
  const auto& parent_state = detail::ContextAccess::State(parent);
  state->deadline = parent.Deadline();
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  if (parent_state) {
    state->parent = parent_state;
    ContextState* self = state.get();
    ContextState* up = parent_state.get();
    // Runs at once when the parent is already done.
    state->on_parent_done.emplace(up->source.get_token(), std::function<void()>([self, up] {
                                    int why = up->cause.load();
                                    self->Cancel(why == detail::kLive ? detail::kCanceled : why);
                                  }));
  }
  if (deadline && clock && !state->source.stop_requested()) {
    auto remaining = *deadline - clock->Steady();
    if (remaining <= SteadyTime::duration::zero()) {
      state->Cancel(detail::kDeadline);
    } else {
      std::weak_ptr<ContextState> weak = state;
      Timer timer = clock->AfterFunc(remaining, [weak] {
        if (auto s = weak.lock()) s->Cancel(detail::kDeadline);
      });
      std::lock_guard lock(state->timer_mu);
      state->timer = std::move(timer);
      if (state->source.stop_requested()) state->timer.Stop();
    }
  }
  return ContextWithCancel{detail::ContextAccess::Make(state), CancelFunc{state}};
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt, nullptr); }

ContextWithCancel WithDeadline(const Context& parent, SteadyTime deadline, Clock& clock) {
  return MakeChild(parent, deadline, &clock);
}

ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, Clock& clock) {
  return MakeChild(parent, clock.Steady() + timeout, &clock);
}

ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithTimeout(parent, timeout, RealClock());
}

}  // namespace orvek::base
