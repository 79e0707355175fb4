// The screen-power policy: switches the venue screen's monitors on when playback starts and off
// when it ends (or keeps them on where the screen should stay on), asserts its decision at start-up
// and every 10 minutes, and repeats each switch-on 3, 15 and 45 seconds later. Every decision is
// reported to the cloud event log with the tag "[display] ".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "schedule/schedule.h"

namespace orvek::runtime {

// The monitor power switch the policy drives.
struct MonitorSwitch {
  // Drops a pending off and switches the monitors on; true when the switch-on was started.
  std::function<bool()> turn_on;
  // Replaces a pending off with one a short delay from now; `after` runs once the off was started.
  std::function<void(std::function<void()> after)> schedule_off;
};

struct ScreenPowerOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  MonitorSwitch monitors;        // the process's monitor power switch when either member is empty
  // Receives each report without its tag; the cloud event log ("[display] ", INFO) when empty.
  std::function<void(std::string_view message)> report;
};

inline constexpr std::chrono::seconds kPeriodicOffHold{600};

class ScreenPower {
 public:
  // `want_display_on` (may be empty): whether the screen should be on now.
  explicit ScreenPower(std::function<bool()> want_display_on, ScreenPowerOptions options = {});
  // Pending retries are dropped.
  ~ScreenPower();
  ScreenPower(const ScreenPower&) = delete;
  ScreenPower& operator=(const ScreenPower&) = delete;

  // A schedule transition; only its active flag is used.
  void OnTransition(const schedule::Transition& transition);
  // Asserts the current decision with `reason` ("periodic" from the job "screen.power").
  void ApplyPolicy(std::string_view reason);
  // ApplyPolicy("startup-assert"), once from the start-up burst.
  void AssertNow();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvek::runtime
