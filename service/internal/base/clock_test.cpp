#include "base/clock.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  EXPECT_FALSE(Background().Done());
  EXPECT_FALSE(grandchild.Err());

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCanceled));

  cancel_parent();
  cancel_parent();  // twice is harmless
  EXPECT_TRUE(sibling.Done());

  // A child of a context that is already done starts done.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineOnVirtualTime) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(Background(), 10s, clock);
  auto [longer, cancel_longer] = WithTimeout(parent, 60s, clock);
  auto [plain, cancel_plain] = WithCancel(parent);

  ASSERT_TRUE(longer.Deadline());
  EXPECT_EQ(*longer.Deadline(), clock.Steady() + 10s);  // the parent's earlier deadline holds
  clock.Advance(9s);
  EXPECT_FALSE(parent.Done());
  clock.Advance(1s);
  ASSERT_TRUE(parent.Err());
  EXPECT_EQ(parent.Err()->message(), "context deadline exceeded");
  // Children report the parent's reason.
  ASSERT_TRUE(plain.Err());
  EXPECT_TRUE(plain.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(longer.Err()->Is(ErrorKind::kDeadlineExceeded));

  auto [past, cancel_past] = WithTimeout(Background(), -1s, clock);
  EXPECT_TRUE(past.Done());

  // Canceling first keeps the reason "canceled"; the timer is dropped.
  auto [early, cancel_early] = WithTimeout(Background(), 5s, clock);
  cancel_early();
  clock.Advance(10s);
  EXPECT_TRUE(early.Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, SleepersWakeWhenTheirTimeComes) {
  FakeClock clock;
  auto slept = std::async(std::launch::async, [&] { return clock.SleepFor(Background(), 45s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(44s);
  EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(slept.get());
}

TEST(FakeClockTest, CancelWakesASleeper) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto slept = std::async(std::launch::async, [&, c = ctx] { return clock.SleepFor(c, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, TimersRunInOrderAtTheirOwnTime) {
  FakeClock clock;
  const auto start = clock.Steady();
  const auto wall_start = clock.Now();
  std::vector<std::pair<int, std::chrono::nanoseconds>> ran;
  clock.AfterFunc(3s, [&] { ran.emplace_back(3, clock.Steady() - start); });
  clock.AfterFunc(1s, [&] { ran.emplace_back(1, clock.Steady() - start); });
  Timer stopped = clock.AfterFunc(2s, [&] { ran.emplace_back(2, clock.Steady() - start); });
  clock.AfterFunc(10s, [&] { ran.emplace_back(10, clock.Steady() - start); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  clock.Advance(5s);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::make_pair(1, std::chrono::nanoseconds(1s)));
  EXPECT_EQ(ran[1], std::make_pair(3, std::chrono::nanoseconds(3s)));
  EXPECT_EQ(clock.Steady() - start, 5s);
  EXPECT_EQ(clock.Now() - wall_start, 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);

  // A wall-clock step leaves steady time alone.
  clock.SetWall(wall_start - 2h);
  EXPECT_EQ(clock.Steady() - start, 5s);
}

TEST(RealClockTest, CancelInterruptsSleepAndDeadlineFires) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceler([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(ctx, 1h));
  canceler.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  auto [timed, cancel_timed] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(SleepFor(timed, 1h));
  ASSERT_TRUE(timed.Err());
  EXPECT_TRUE(timed.Err()->Is(ErrorKind::kDeadlineExceeded));

  EXPECT_TRUE(SleepFor(Background(), 1ms));
}

TEST(WakeSignalTest, NotificationsCoalesceAndWakeWaiters) {
  FakeClock clock;
  WakeSignal wake;
  wake.Notify();
  wake.Notify();
  EXPECT_TRUE(wake.WaitFor(Background(), clock, 1h));  // pending: at once
  EXPECT_FALSE(wake.TryTake());                        // two notifications counted once

  auto woken = std::async(std::launch::async, [&] { return wake.WaitFor(Background(), clock, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  wake.Notify();
  EXPECT_TRUE(woken.get());

  auto timed_out = std::async(std::launch::async, [&] { return wake.WaitFor(Background(), clock, 30s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  EXPECT_FALSE(timed_out.get());
}

}  // namespace
}  // namespace orvek::base
