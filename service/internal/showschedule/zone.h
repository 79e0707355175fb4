// The time zone that schedules are read in. Evaluation never asks the process for local time
// directly, so tests can run a schedule in a zone with daylight saving time on any machine.
#pragma once

#include <chrono>

namespace orvek::showschedule {

using SysTime = std::chrono::system_clock::time_point;
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

class Zone {
 public:
  virtual ~Zone() = default;
  // The wall-clock reading at `t`.
  virtual LocalTime ToLocal(SysTime t) const = 0;
  // The instant of a wall-clock reading. A reading that the clocks skip (spring forward) lands
  // after the gap (02:30 becomes 03:30); a reading that happens twice (fall back) gives the
  // earlier instant.
  virtual SysTime FromLocal(LocalTime t) const = 0;
};

// The process's zone as the localtime component has set it, looked up on every call.
const Zone& ProcessZone();

}  // namespace orvek::showschedule
