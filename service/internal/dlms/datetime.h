// COSEM date-time: twelve bytes of local calendar fields, each of which may be "not specified",
// plus the deviation of local time from UTC and a clock status byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "dlms/bytes.h"

namespace orvek::dlms {

inline constexpr uint16_t kYearUnspecified = 0xFFFF;
inline constexpr uint8_t kFieldUnspecified = 0xFF;
inline constexpr int16_t kDeviationUnspecified = INT16_MIN;  // 0x8000
inline constexpr uint8_t kStatusDaylightSaving = 0x80;

// Which way the deviation field turns local time into UTC. The standard says UTC = local +
// deviation (a meter east of Greenwich sends a negative deviation); some meters send the
// opposite sign.
enum class DeviationSign { kUtcIsLocalPlusDeviation, kUtcIsLocalMinusDeviation };

struct DateTime {
  uint16_t year = kYearUnspecified;
  uint8_t month = kFieldUnspecified;    // 1..12; 0xFD/0xFE daylight saving end/begin
  uint8_t day = kFieldUnspecified;      // 1..31; 0xFD/0xFE second last/last day of the month
  uint8_t weekday = kFieldUnspecified;  // 1 Monday .. 7 Sunday
  uint8_t hour = kFieldUnspecified;
  uint8_t minute = kFieldUnspecified;
  uint8_t second = kFieldUnspecified;
  uint8_t hundredths = kFieldUnspecified;
  int16_t deviation = kDeviationUnspecified;  // minutes
  uint8_t status = kFieldUnspecified;

  // Reads the twelve bytes as they are; no field is checked here.
  static DateTime FromBytes(const std::array<uint8_t, 12>& b);
  std::array<uint8_t, 12> ToBytes() const;

  bool has_deviation() const { return deviation != kDeviationUnspecified; }
  // True when year, month, day, hour, minute and second are all given and in range (hundredths
  // may be unspecified).
  bool IsComplete() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Exactly twelve bytes; fails with "date-time: need 12 bytes, got N".
base::Result<DateTime> DecodeDateTime(ByteSpan bytes);

using LocalMillis = std::chrono::local_time<std::chrono::milliseconds>;
using SysMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// The calendar fields as a time without zone; fails unless IsComplete().
base::Result<LocalMillis> LocalFields(const DateTime& dt);
// The instant; fails unless IsComplete() and the deviation is given.
base::Result<SysMillis> ToUtc(const DateTime& dt, DeviationSign sign);
// The fields of `utc` shifted into local time by `deviation_minutes` (interpreted with `sign`), with
// the weekday filled, hundredths from the milliseconds, and the given status.
DateTime FromUtc(SysMillis utc, int16_t deviation_minutes, DeviationSign sign, uint8_t status = 0);
// The fields of a zone-less local time, deviation unspecified.
DateTime FromLocal(LocalMillis local, uint8_t status = 0);

}  // namespace orvek::dlms
