// The simulated meter's objects: its clock, registers with scaler and unit, and load profiles kept
// as ring buffers whose entries carry their time, plus a factory for the meter the reader tests use.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dlms/axdr.h"
#include "dlms/datetime.h"
#include "dlms/obis.h"
#include "dlms/xdlms.h"

namespace orvek::metersim {

using SysTime = std::chrono::system_clock::time_point;

// How the meter writes times: its offset from UTC in the deviation field and which sign
// convention it uses.
struct TimeStyle {
  int16_t deviation = -180;  // UTC+3 written the standard way
  dlms::DeviationSign sign = dlms::DeviationSign::kUtcIsLocalPlusDeviation;
  uint8_t status = 0x00;
  // Leave the deviation out (0x8000) and send local fields only.
  bool omit_deviation = false;

  // The twelve bytes of `t` in this style.
  dlms::Bytes Encode(SysTime t) const;
  // The instant of a date-time the meter reads: with the deviation given, by this style's sign;
  // without it, as the meter's own local time. Empty unless the date and time are complete.
  std::optional<SysTime> Instant(dlms::ByteSpan twelve_bytes) const;
  // The meter's local time is UTC moved by this much.
  std::chrono::minutes LocalOffset() const;
};

struct ClockObject {
  dlms::Obis obis = {{0, 0, 1, 0, 0, 255}};
  // The meter's time is the wall clock plus this offset (a meter that runs fast or slow).
  std::chrono::seconds offset{0};
  // A fixed time instead of the wall clock.
  std::optional<SysTime> fixed;
  TimeStyle style;
};

// A register (class 3) or a data object (class 1).
struct RegisterObject {
  dlms::Obis obis;
  uint16_t class_id = dlms::kClassRegister;
  dlms::Data value;
  int8_t scaler = 0;
  uint8_t unit = 255;
  // Every read of the object is answered with this data-access-result (3: read-write denied).
  std::optional<uint8_t> deny;
  // Reads of the scaler and unit (attribute 3) alone are answered with this data-access-result (4:
  // object undefined): a register that keeps no scaler.
  std::optional<uint8_t> deny_scaler;
};

struct CaptureColumn {
  uint16_t class_id = dlms::kClassRegister;
  dlms::Obis obis;
  int8_t attribute = 2;
  uint16_t data_index = 0;
};

// A profile-generic object (class 7): a ring buffer of rows, oldest first; entry 1 is the oldest.
struct ProfileObject {
  dlms::Obis obis;
  std::vector<CaptureColumn> columns;
  uint32_t capacity = 1000;  // profile_entries
  uint32_t capture_period = 3600;
  std::deque<dlms::Data::List> rows;
  // A meter that captures each period at its end: a row is there for readers (in the buffer and in
  // the entries in use) only once the meter's clock has reached its time stamp plus the capture
  // period. Otherwise a row is there from its time stamp on.
  bool written_at_period_end = false;
  // Reads of the capture period (attribute 4) are answered with this data-access-result (4: object
  // undefined, 3: read-write denied): a meter that does not say how often it captures.
  std::optional<uint8_t> deny_capture_period;

  // Appends a row and drops the oldest beyond the capacity.
  void Push(dlms::Data::List row);
  uint32_t entries_in_use() const { return static_cast<uint32_t>(rows.size()); }
  // The rows readers see when the meter's clock reads `now` (the oldest that many of `rows`), their
  // time stamps written in `style`. A row whose stamp does not read counts as written.
  uint32_t WrittenBy(SysTime now, const TimeStyle& style) const;
};

struct MeterModel {
  ClockObject clock;
  std::vector<RegisterObject> registers;
  std::vector<ProfileObject> profiles;

  RegisterObject* FindRegister(const dlms::Obis& obis);
  ProfileObject* FindProfile(const dlms::Obis& obis);
  // The clock's current time.
  SysTime Now() const;
};

struct DefaultMeterOptions {
  SysTime now = std::chrono::system_clock::now();
  TimeStyle style;
  uint32_t hourly_entries = 240;  // 1.0.99.1.0.255, one entry per load period
  // The load profile's capture period: an hour, or a part of one that divides it (1800: every 30
  // minutes).
  std::chrono::seconds load_period{3600};
  uint32_t daily_entries = 62;    // 1.0.98.2.0.255, one entry per day at midnight
  uint32_t monthly_entries = 12;  // 1.0.98.1.0.255, one entry per month
};

// What the meter counts, in the meter's local time, so that every profile row differs from its
// neighbours and a test can tell which entry it holds:
// - the hour starting at h:00 on day d of a month takes 100 × d + h Wh (15th, 05:00: 1505 Wh) and
//   exports h Wh;
// - a whole day d therefore takes 2400 × d + 276 Wh;
// - the energy register at a local midnight holds every hour counted since 1970-01-01.
uint32_t HourWh(std::chrono::local_time<std::chrono::hours> hour);
uint64_t EnergyAtStartOf(std::chrono::local_days day);

// A three-phase meter: the clock; nine registers (energy 1.0.1.8.0.255 in Wh, power 1.0.1.7.0.255
// in W, frequency 1.0.14.7.0.255 with scaler -2, voltages 1.0.{32,52,72}.7.0.255 with scaler -1
// (raw 2301, 2298, 2305), currents 1.0.{31,51,71}.7.0.255 with scaler -2); the hourly load profile
// (clock, 1.0.1.29.0.255, 1.0.2.29.0.255: Wh per hour, scaler 0), the daily billing profile
// (clock, 1.0.1.8.0.255 cumulative Wh at the start of each day) and the monthly billing profile
// (clock, 1.0.1.8.0.255, 1.0.1.8.1.255, 1.0.1.8.2.255 at the start of each month, the tariffs
// splitting the total 60:40). Profile stamps are whole hours, days and months of the meter's local
// time, the newest at or before `now`; the values are those above.
MeterModel DefaultMeter(const DefaultMeterOptions& options = {});

// The load profile alone: `entries` rows ending at the last whole local period at or before `end`,
// each (stamp, Wh this period, Wh exported this period), with `period` as its capture period. With
// a period shorter than an hour, each hour's Wh above is spread over its periods, the earlier ones
// taking the remainder, so that they add up to it.
ProfileObject HourlyLoadProfile(SysTime end, uint32_t entries, const TimeStyle& style,
                                std::chrono::seconds period = std::chrono::hours(1));
// The daily billing profile: `entries` rows ending at the last local midnight at or before `end`,
// each (stamp, cumulative Wh).
ProfileObject DailyBillingProfile(SysTime end, uint32_t entries, const TimeStyle& style);

}  // namespace orvek::metersim
