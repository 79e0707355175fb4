// Tests only: zones of the system's zone database and fixed offsets, handed to the reader as the
// service's zone, so DST days and +5:30 run the same on any machine.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader::testing {

class NamedZone final : public Zone {
 public:
  // Throws when the zone database has no such zone.
  explicit NamedZone(std::string_view name) : name_(name), tz_(date::locate_zone(name)) {}

  std::string_view Name() const override { return name_; }
  int OffsetAt(SysTime t) const override {
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    return static_cast<int>(tz_->get_info(date::sys_seconds(s.time_since_epoch())).offset.count());
  }
  SysTime FromLocal(LocalMillis t) const override {
    const auto info = tz_->get_info(date::local_time<std::chrono::milliseconds>(t.time_since_epoch()));
    return SysTime(std::chrono::duration_cast<SysTime::duration>(t.time_since_epoch() - info.first.offset));
  }

 private:
  std::string name_;
  const date::time_zone* tz_;
};

inline ZonePtr Named(std::string_view name) { return std::make_shared<NamedZone>(name); }
inline ZonePtr PlusFiveThirty() { return FixedZone("UTC+5:30", 330 * 60); }

// The instant of a UTC reading given in parts.
inline SysTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return MakeTime(UtcZone(), y, mo, d, h, mi, s).instant;
}

}  // namespace orvek::meterdlms::dlmsreader::testing
