// Work that a request starts and that outlives it (reports to the cloud): each runs on a thread of
// its own, and the server waits for them before it goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace orvek::server {

class Tasks : public std::enable_shared_from_this<Tasks> {
 public:
  // Runs `fn` on a new thread. Throws what thread creation throws (nothing is run then).
  void Start(std::function<void()> fn);
  // Blocks until every task started so far has returned.
  void Wait();
  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::size_t running_ = 0;  // Requires: mu_ held.
};

}  // namespace orvek::server
