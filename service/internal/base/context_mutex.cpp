#include "base/context_mutex.h"

namespace orvek::base {

void ContextMutex::lock() { LockWhileLive(Background()); }

void ContextMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool ContextMutex::LockWhileLive(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.token(), [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

std::unique_lock<ContextMutex> LockWhileLive(ContextMutex& mu, const Context& ctx) {
  if (!mu.LockWhileLive(ctx)) return {};
  return std::unique_lock(mu, std::adopt_lock);
}

}  // namespace orvek::base
