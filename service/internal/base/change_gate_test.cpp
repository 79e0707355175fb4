#include "base/change_gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

using namespace std::chrono_literals;

TEST(ChangeGateTest, AChangeCancelsTheWorkInsideAndWaitsForItToLeave) {
  ChangeGate gate;
  std::promise<void> inside;
  std::atomic<bool> left{false};
  std::atomic<bool> saw_change{false};
  std::thread work([&] {
    ChangeGate::Hold hold = gate.Enter();
    inside.set_value();
    // Work that runs until it is told otherwise, as a slow download does.
    while (!hold.ctx().Done()) std::this_thread::sleep_for(1ms);
    saw_change = hold.Changed();
    std::this_thread::sleep_for(20ms);  // the change must still wait for this
    left = true;
  });
  inside.get_future().wait();
  bool left_when_changed = false;
  gate.Change([&] { left_when_changed = left.load(); });
  work.join();
  EXPECT_TRUE(left_when_changed);
  EXPECT_TRUE(saw_change);
}

TEST(ChangeGateTest, WorkEnteringDuringAChangeWaitsAndSeesNoChangeOfItsOwn) {
  ChangeGate gate;
  std::promise<void> changing, release;
  std::thread change([&] {
    gate.Change([&] {
      changing.set_value();
      release.get_future().wait();
    });
  });
  changing.get_future().wait();
  auto entered = std::async(std::launch::async, [&] {
    ChangeGate::Hold hold = gate.Enter();
    return !hold.Changed() && !hold.ctx().Done();
  });
  EXPECT_EQ(entered.wait_for(50ms), std::future_status::timeout) << "no work enters while a change runs";
  release.set_value();
  EXPECT_TRUE(entered.get());
  change.join();
}

TEST(ChangeGateTest, AChangeFromInsideWorkCancelsThatWorkWithoutWaitingForIt) {
  ChangeGate gate;
  ChangeGate::Hold hold = gate.Enter();
  bool ran = false;
  gate.Change([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(hold.Changed());
  EXPECT_TRUE(hold.ctx().Done());
  // The parent's cancellation reaches the work as well, without any change.
  auto [parent, cancel] = WithCancel(Background());
  ChangeGate::Hold other = gate.Enter(parent);
  cancel();
  EXPECT_TRUE(other.ctx().Done());
  EXPECT_FALSE(other.Changed());
}

}  // namespace
}  // namespace orvek::base
