#include "server/tasks.h"

#include <exception>
#include <thread>

#include "base/log.h"

namespace orvek::server {

void Tasks::Start(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  auto finish = [self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    if (--self->running_ == 0) self->done_.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), finish] {
      // The count must drop whatever happens.
      try {
        fn();
      } catch (const std::exception& e) {
        base::Logf("server: task: {}", e.what());
      }
      finish();
    }).detach();
  } catch (...) {
    finish();
    throw;
  }
}

void Tasks::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
}

std::size_t Tasks::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace orvek::server
