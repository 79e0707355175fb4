#include "runtime/screenpower.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/registry.h"

namespace orvek::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A monitor switch in virtual time: on at once, off 3.5 s after it was scheduled unless a switch-on
// or a newer off came first. Keeps one log of switch actions and policy reports, stamped with the
// seconds since the test began.
class FakeMonitors {
 public:
  explicit FakeMonitors(base::FakeClock& clock) : clock_(clock), origin_(clock.Steady()) {}

  MonitorSwitch Switch() {
    return {.turn_on = [this] { return TurnOn(); },
            .schedule_off = [this](std::function<void()> after) { ScheduleOff(std::move(after)); }};
  }
  std::function<void(std::string_view)> Reporter() {
    return [this](std::string_view msg) { Note("report " + std::string(msg)); };
  }

  bool TurnOn() {
    {
      std::unique_lock lock(mu_);
      ++on_calls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_on_; });
      pending_off_.Stop();
    }
    Note("on");
    std::lock_guard lock(mu_);
    if (on_works_) screen_on_ = true;
    return on_works_;
  }

  void ScheduleOff(std::function<void()> after) {
    std::lock_guard lock(mu_);
    pending_off_.Stop();
    pending_off_ = clock_.AfterFunc(3500ms, [this, after] {
      {
        std::lock_guard lock(mu_);
        screen_on_ = false;
      }
      Note("off");
      if (after) after();
    });
  }

  void Note(std::string what) {
    std::lock_guard lock(mu_);
    const double at = std::chrono::duration<double>(clock_.Steady() - origin_).count();
    log_.push_back(fmt::format("{:g} {}", at, what));
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  bool ScreenOn() {
    std::lock_guard lock(mu_);
    return screen_on_;
  }
  void SetOnWorks(bool works) {
    std::lock_guard lock(mu_);
    on_works_ = works;
  }
  // Makes the next switch-ons block until Release, so a test can decide things meanwhile.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_on_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_on_ = false;
    cv_.notify_all();
  }
  bool WaitForOnCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return on_calls_ >= n; });
  }

 private:
  base::FakeClock& clock_;
  base::SteadyTime origin_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  base::Timer pending_off_;
  bool on_works_ = true;
  bool screen_on_ = false;
  bool hold_on_ = false;
  int on_calls_ = 0;
};

class ScreenPowerTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  FakeMonitors monitors{clock};
  std::atomic<bool> want_on{false};
  ScreenPower policy{[this] { return want_on.load(); },
                     {.clock = &clock, .monitors = monitors.Switch(), .report = monitors.Reporter()}};

  void Start() {
    policy.OnTransition({.active = true, .window = "w", .reason = "timer", .playlist_id = "p"});
  }
  void End() { policy.OnTransition({.active = false, .reason = "timer"}); }
};

TEST_F(ScreenPowerTest, StartSwitchesOnAtOnceAndRetriesAt3And15And45Seconds) {
  Start();
  clock.Advance(60s);
  EXPECT_THAT(monitors.TakeLog(),
              ElementsAre("0 on", "0 report screen-on source=runtime reason=schedule-start",
                          "0 report schedule-start status=running", "3 on",
                          "3 report screen-on source=runtime reason=schedule-start-retry", "15 on",
                          "15 report screen-on source=runtime reason=schedule-start-retry-15s", "45 on",
                          "45 report screen-on source=runtime reason=schedule-start-retry-45s"));
}

TEST_F(ScreenPowerTest, EndSwitchesOffAfterThreeAndAHalfSecondsAndSilencesRetries) {
  Start();
  clock.Advance(2s);
  monitors.TakeLog();
  End();
  clock.Advance(60s);
  EXPECT_THAT(monitors.TakeLog(),
              ElementsAre("2 report screen-off-scheduled source=runtime reason=schedule-stop",
                          "2 report schedule-stop status=sleeping", "5.5 off",
                          "5.5 report screen-off source=runtime reason=schedule-stop"));
  EXPECT_FALSE(monitors.ScreenOn());
}

TEST_F(ScreenPowerTest, OnlyTheLatestBurstRetries) {
  Start();
  clock.Advance(2s);
  Start();
  monitors.TakeLog();
  clock.Advance(60s);
  auto log = monitors.TakeLog();
  // First burst would act at 3, 15, 45; the second acts at 5, 17, 47.
  EXPECT_THAT(log,
              ElementsAre("5 on", "5 report screen-on source=runtime reason=schedule-start-retry", "17 on",
                          "17 report screen-on source=runtime reason=schedule-start-retry-15s", "47 on",
                          "47 report screen-on source=runtime reason=schedule-start-retry-45s"));
}

TEST_F(ScreenPowerTest, FailedSwitchOnIsNotReported) {
  monitors.SetOnWorks(false);
  Start();
  clock.Advance(4s);
  EXPECT_THAT(monitors.TakeLog(), ElementsAre("0 on", "0 report schedule-start status=running", "3 on"));
}

TEST_F(ScreenPowerTest, EndWhileTheScreenShouldStayOn) {
  want_on = true;  // local mode, or unlinked
  End();
  EXPECT_THAT(monitors.TakeLog(), ElementsAre("0 report schedule-stop status=idle-display-on"));
  // Already wanting on: each periodic assertion switches on once more, without a burst.
  policy.ApplyPolicy("periodic");
  clock.Advance(600s);
  policy.ApplyPolicy("periodic");
  EXPECT_THAT(monitors.TakeLog(),
              ElementsAre("0 on", "0 report screen-on source=runtime reason=periodic-on", "600 on",
                          "600 report screen-on source=runtime reason=periodic-on"));
}

TEST_F(ScreenPowerTest, PeriodicOffIsHeldFor600SecondsAfterAnOff) {
  End();  // off at 0
  clock.Advance(300s);
  policy.ApplyPolicy("periodic");
  clock.Advance(299s);
  policy.ApplyPolicy("periodic");
  clock.Advance(1s);  // 600 s after the off
  monitors.TakeLog();
  policy.ApplyPolicy("periodic");
  EXPECT_THAT(monitors.TakeLog(),
              ElementsAre("600 report screen-off-scheduled source=runtime reason=periodic"));
  // Any other reason switches off whatever the last off.
  clock.Advance(10s);
  policy.AssertNow();
  EXPECT_THAT(monitors.TakeLog(),
              ElementsAre("603.5 off", "603.5 report screen-off source=runtime reason=periodic",
                          "610 report screen-off-scheduled source=runtime reason=startup-assert"));
}

TEST_F(ScreenPowerTest, AssertWhileWantingOffStartsABurst) {
  want_on = true;
  policy.AssertNow();
  policy.AssertNow();  // already wanting on: nothing more
  clock.Advance(3s);
  EXPECT_THAT(monitors.TakeLog(),
              ElementsAre("0 on", "0 report screen-on source=runtime reason=startup-assert", "3 on",
                          "3 report screen-on source=runtime reason=startup-assert-retry"));
}

TEST_F(ScreenPowerTest, SwitchOnDuringAPendingOffCancelsIt) {
  End();
  clock.Advance(1s);
  Start();
  clock.Advance(5s);
  const auto log = monitors.TakeLog();
  EXPECT_THAT(log, ::testing::Not(::testing::Contains("3.5 off")));
  EXPECT_TRUE(monitors.ScreenOn());
}

// An end of playback decided while a switch-on is still under way must leave the screen off: the
// off may not be scheduled before the switch-on that would then cancel it. Both the switch-on of a
// start and that of a retry are held inside the monitor switch while the end arrives.
TEST(ScreenPowerRace, OffDecidedDuringASwitchOnWins) {
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry" : "start of playback");
    base::FakeClock clock;
    FakeMonitors monitors{clock};
    ScreenPower policy{nullptr,
                       {.clock = &clock, .monitors = monitors.Switch(), .report = monitors.Reporter()}};
    int calls = 0;
    if (retry) {
      policy.OnTransition({.active = true});
      calls = 1;
    }
    monitors.Hold();
    std::jthread on_thread([&] {
      if (retry) {
        clock.Advance(3s);
      } else {
        policy.OnTransition({.active = true});
      }
    });
    ASSERT_TRUE(monitors.WaitForOnCalls(calls + 1));
    std::jthread off_thread([&] { policy.OnTransition({.active = false}); });
    std::this_thread::sleep_for(50ms);  // time for a faulty policy to schedule its off first
    monitors.Release();
    on_thread.join();
    off_thread.join();
    clock.Advance(60s);
    EXPECT_FALSE(monitors.ScreenOn());
  }
}

TEST_F(ScreenPowerTest, PeriodicJobOfTheRegistryReassertsEvery600Seconds) {
  Registry reg{nullptr, {.clock = &clock, .emit = [](auto, auto) {}, .debug = [] { return false; }}};
  reg.Register({.name = "screen.power", .every = 600s, .run = [this](const base::Context&) -> base::Status {
                  policy.ApplyPolicy("periodic");
                  return {};
                }});
  want_on = true;
  policy.AssertNow();
  monitors.TakeLog();
  for (int s = 0; s <= 1300; ++s) {
    reg.RunPass(base::Context());
    clock.Advance(1s);
  }
  // Each assertion while wanting on is one more switch-on: at the first tick, then every 600 s.
  std::vector<std::string> ons;
  for (auto& line : monitors.TakeLog())
    if (line.ends_with("reason=periodic-on")) ons.push_back(line);
  EXPECT_THAT(ons, ElementsAre("0 report screen-on source=runtime reason=periodic-on",
                               "600 report screen-on source=runtime reason=periodic-on",
                               "1200 report screen-on source=runtime reason=periodic-on"));
  ASSERT_TRUE(reg.WaitIdle());
}

}  // namespace
}  // namespace orvek::runtime
