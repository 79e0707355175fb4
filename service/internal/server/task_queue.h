// The HTTP server's workers: a thread per connection as long as connections come, up to a high
// cap, so a handful of slow requests (cloud calls, stream fetches) never hold up a heartbeat.
// Idle threads end after a while; beyond the cap connections wait their turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <httplib.h>

namespace orvek::server {

class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::size_t max_threads = 256,
                            std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~GrowingTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then waits for every thread to end.
  void shutdown() override;

  // Threads alive right now (for tests).
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvek::server
