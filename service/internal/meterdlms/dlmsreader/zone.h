// Times as the reader reads and writes them: an instant together with the zone it is read in, as
// the meter's texts carry either the service's zone, a fixed offset or UTC. The service's zone is
// one of these zones too, so tests hand the reader any zone instead of changing the process's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace orvek::meterdlms::dlmsreader {

using SysTime = std::chrono::system_clock::time_point;
using LocalMillis = std::chrono::local_time<std::chrono::milliseconds>;

class Zone {
 public:
  virtual ~Zone() = default;
  virtual std::string_view Name() const = 0;
  // Seconds east of UTC at `t`.
  virtual int OffsetAt(SysTime t) const = 0;
  // The instant of a wall-clock reading. A reading that the clocks skip lands after the gap; one
  // that happens twice gives the earlier instant.
  virtual SysTime FromLocal(LocalMillis t) const = 0;
};
using ZonePtr = std::shared_ptr<const Zone>;

// The service's zone as the localtime component has set it, looked up on every call.
ZonePtr ProcessZone();
ZonePtr UtcZone();
ZonePtr FixedZone(std::string name, int offset_seconds);

struct Civil {
  int year = 1;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
};

// An instant and the zone its calendar fields are read in (UTC when `zone` is null).
struct Time {
  SysTime instant{};
  ZonePtr zone;

  const Zone& zone_or_utc() const;
  LocalMillis Local() const;
  Civil Fields() const;
  // The same instant read in `z`.
  Time In(ZonePtr z) const { return Time{instant, std::move(z)}; }
};

// The instant of the given wall-clock reading in `zone`. Fields beyond their range carry over as
// on a calendar (month 13 is January of the next year, day 32 the first of the next month).
Time MakeTime(const ZonePtr& zone, int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
              int millis = 0);
// Years whose instants the service's time type holds; texts with other years do not parse.
inline constexpr int kMinYear = 1678;
inline constexpr int kMaxYear = 2261;
// 00:00 of the day of `t`, and of the first day of its month, in its zone.
Time StartOfDay(const Time& t);
Time StartOfMonth(const Time& t);

}  // namespace orvek::meterdlms::dlmsreader
