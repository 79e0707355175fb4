#include "meterdlms/dlmsreader/zone.h"

#include "localtime/localtime.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using namespace std::chrono;

class ProcessZoneImpl final : public Zone {
 public:
  std::string_view Name() const override {
    thread_local std::string name;
    name = localtime::ZoneName();
    return name;
  }
  int OffsetAt(SysTime t) const override { return localtime::OffsetAt(t); }
  SysTime FromLocal(LocalMillis t) const override {
    return localtime::FromLocal(localtime::LocalTime(t.time_since_epoch()));
  }
};

class FixedZoneImpl final : public Zone {
 public:
  FixedZoneImpl(std::string name, int offset) : name_(std::move(name)), offset_(offset) {}
  std::string_view Name() const override { return name_; }
  int OffsetAt(SysTime) const override { return offset_; }
  SysTime FromLocal(LocalMillis t) const override {
    return SysTime(duration_cast<SysTime::duration>(t.time_since_epoch() - seconds(offset_)));
  }

 private:
  std::string name_;
  int offset_;
};

}  // namespace

ZonePtr ProcessZone() {
  static const ZonePtr zone = std::make_shared<ProcessZoneImpl>();
  return zone;
}

ZonePtr UtcZone() {
  static const ZonePtr zone = std::make_shared<FixedZoneImpl>("UTC", 0);
  return zone;
}

ZonePtr FixedZone(std::string name, int offset_seconds) {
  return std::make_shared<FixedZoneImpl>(std::move(name), offset_seconds);
}

const Zone& Time::zone_or_utc() const { return zone ? *zone : *UtcZone(); }

LocalMillis Time::Local() const {
  const auto ms = floor<milliseconds>(instant);
  return LocalMillis(ms.time_since_epoch() + seconds(zone_or_utc().OffsetAt(instant)));
}

Civil Time::Fields() const {
  const LocalMillis l = Local();
  const auto day = floor<days>(l);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{l - day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count()),
               static_cast<int>(hms.subseconds().count())};
}

Time MakeTime(const ZonePtr& zone, int year, int month, int day, int hour, int minute, int second,
              int millis) {
  const int months = month - 1;
  year += months >= 0 ? months / 12 : (months - 11) / 12;
  month = ((months % 12) + 12) % 12 + 1;
  const local_days date{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} / 1};
  const LocalMillis local = LocalMillis(date.time_since_epoch()) + days(day - 1) + hours(hour) +
                            minutes(minute) + seconds(second) + milliseconds(millis);
  const Time base{SysTime{}, zone};
  return Time{base.zone_or_utc().FromLocal(local), zone};
}

Time StartOfDay(const Time& t) {
  const Civil c = t.Fields();
  return MakeTime(t.zone, c.year, static_cast<int>(c.month), static_cast<int>(c.day));
}

Time StartOfMonth(const Time& t) {
  const Civil c = t.Fields();
  return MakeTime(t.zone, c.year, static_cast<int>(c.month), 1);
}

}  // namespace orvek::meterdlms::dlmsreader
