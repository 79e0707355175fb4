// The process time zone: chosen once at start from ORVEK_UTC_OFFSET_MINUTES, TZ or the system, and
// then the local time of every part of the service (schedules, playing hours, brightness intervals,
// daily flushes, log time stamps). Only this component turns instants into local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::localtime {

using SysTime = std::chrono::system_clock::time_point;
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// First match wins, each logged: ORVEK_UTC_OFFSET_MINUTES (a whole number of minutes east of UTC,
// optional sign) as a fixed zone; else TZ as a zone name from the system's zone database; else the
// system's zone. Bad values are logged and the next source is tried. Call before other threads use
// local time.
void ApplyFromEnv();

// Installs a fixed zone `minutes` east of UTC, named by FormatOffsetName.
void ApplyOffsetMinutes(std::int64_t minutes);
// Installs a zone by its IANA name ("Europe/Moscow", "UTC"). Error: "unknown time zone <name>".
base::Status ApplyZoneName(std::string_view name);
// Installs the system's zone (/etc/localtime), UTC when it has none.
void ApplySystemZone();

// "UTC" and the signed whole hours, with ":MM" when minutes remain: 180 -> "UTC+3", 0 -> "UTC+0",
// 330 -> "UTC+5:30", -90 -> "UTC-1:30", 45 -> "UTC+0:45".
std::string FormatOffsetName(std::int64_t minutes);

// The largest offset, in minutes either way, that ORVEK_UTC_OFFSET_MINUTES may give; beyond it
// local times would leave the range the service computes with.
inline constexpr std::int64_t kMaxOffsetMinutes = 1'000'000;

struct Local {
  LocalTime time;          // wall-clock reading in the process zone
  int offset_seconds = 0;  // east of UTC
  std::string abbrev;      // "CET", "MSK", "+03"; a fixed zone's name
};

// `t` in the process zone.
Local ToLocal(SysTime t);
// Offset of the process zone at `t`, seconds east of UTC.
int OffsetAt(SysTime t);
// The instant of a local wall-clock reading. A reading that the clocks skip (spring forward) is
// taken with the offset before the change, so it lands after it (02:30 becomes 03:30); a reading
// that happens twice (fall back) gives the earlier instant.
SysTime FromLocal(LocalTime t);
// The zone's name: the IANA name, the fixed zone's name, or the system zone's name.
std::string ZoneName();

}  // namespace orvek::localtime
