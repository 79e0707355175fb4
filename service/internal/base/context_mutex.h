// A mutex whose waiters can give up when their context ends, so work that waits for another's lock
// still stops at its own deadline.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace orvek::base {

class ContextMutex {
 public:
  void lock();
  void unlock();
  // Takes the mutex, waiting only while `ctx` lives; false (not taken) when `ctx` ended first.
  bool LockWhileLive(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;  // Requires: mu_ held.
};

// A lock of `mu` taken while `ctx` lives; one that owns nothing when `ctx` ended first.
std::unique_lock<ContextMutex> LockWhileLive(ContextMutex& mu, const Context& ctx);

}  // namespace orvek::base
