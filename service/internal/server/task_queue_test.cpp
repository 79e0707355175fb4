#include "server/task_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace orvek::server {
namespace {

using namespace std::chrono_literals;

// Jobs that block until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int peak = 0;
  int done = 0;

  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    };
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(GrowingTaskQueue, EveryBlockedJobGetsAThreadUpToTheCap) {
  Gate gate;
  GrowingTaskQueue queue(8);
  for (int i = 0; i < 12; ++i) queue.enqueue(gate.Job());
  ASSERT_TRUE(gate.WaitRunning(8));
  EXPECT_EQ(queue.threads(), 8u);
  // A quick job waits behind the cap, then runs once a thread is free.
  std::atomic<bool> quick{false};
  queue.enqueue([&] { quick = true; });
  gate.Open();
  queue.shutdown();
  EXPECT_TRUE(quick);
  EXPECT_EQ(gate.done, 12);
  EXPECT_EQ(gate.peak, 8);
  EXPECT_EQ(queue.threads(), 0u);
}

TEST(GrowingTaskQueue, IdleThreadsEnd) {
  GrowingTaskQueue queue(64, 200ms);
  std::atomic<int> ran{0};
  for (int round = 0; round < 5; ++round) {
    queue.enqueue([&] { ++ran; });
    while (ran.load() <= round) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(queue.threads(), 1u);
  for (int i = 0; i < 500 && queue.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue.threads(), 0u);
  queue.shutdown();
}

}  // namespace
}  // namespace orvek::server
