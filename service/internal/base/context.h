// Cancellation passed down explicitly: a Context is a stop token plus an optional deadline.
// Canceling a context cancels every context derived from it; Err() says why.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace orvek::base {

class Clock;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct ContextState;
struct ContextAccess;
}  // namespace detail

class Context {
 public:
  // The background context: never canceled, no deadline (same as Background()).
  Context() = default;

  // Stops when the context is canceled or its deadline passes; use it with std::stop_callback or
  // std::condition_variable_any to make a blocking wait return early.
  std::stop_token token() const;
  bool Done() const;
  // Empty while the context is live; "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents, on the clock that set it.
  std::optional<SteadyTime> Deadline() const;

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

Context Background();

// Cancels its context and the contexts derived from it. Copyable; later calls do nothing.
// Dropping it does not cancel.
struct CancelFunc {
  void operator()() const;
  std::shared_ptr<detail::ContextState> state;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

// A child of `parent` that is canceled by `cancel` or when the parent is done.
ContextWithCancel WithCancel(const Context& parent);
// A child that is also done with "context deadline exceeded" once `clock` reaches `deadline`.
ContextWithCancel WithDeadline(const Context& parent, SteadyTime deadline, Clock& clock);
// WithDeadline at clock.Steady() + timeout.
ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, Clock& clock);
// WithTimeout on the real clock.
ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace orvek::base
