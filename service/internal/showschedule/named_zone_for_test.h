// Tests only: a Zone for one IANA zone of the system's zone database, with the same rules for
// skipped and repeated readings as the process zone.
#pragma once

#include <string_view>

#include <date/tz.h>

#include "showschedule/zone.h"

namespace orvek::showschedule::testing {

class NamedZone final : public Zone {
 public:
  // Throws when the zone database has no such zone.
  explicit NamedZone(std::string_view name) : tz_(date::locate_zone(name)) {}

  LocalTime ToLocal(SysTime t) const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const auto info = tz_->get_info(date::sys_time<std::chrono::nanoseconds>(ns));
    return LocalTime(ns + info.offset);
  }
  SysTime FromLocal(LocalTime t) const override {
    const auto info = tz_->get_info(date::local_time<std::chrono::nanoseconds>(t.time_since_epoch()));
    return SysTime(std::chrono::duration_cast<SysTime::duration>(t.time_since_epoch() - info.first.offset));
  }

  // Test convenience: the instant of a wall-clock reading given in parts.
  SysTime At(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) const {
    using namespace std::chrono;
    const local_days date{year{y} / month{mo} / day{d}};
    return FromLocal(LocalTime(date.time_since_epoch() + hours(h) + minutes(mi) + seconds(s)));
  }

 private:
  const date::time_zone* tz_;
};

// The zone most tests read their wall times in.
inline const NamedZone& Berlin() {
  static const NamedZone zone("Europe/Berlin");
  return zone;
}

}  // namespace orvek::showschedule::testing
