// One register or clock reading of a live read.
#pragma once

#include <string>

#include "meterdlms/config/config.h"
#include "meterdlms/dlmsreader/session.h"
#include "meterdlms/dlmsreader/values.h"
#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

struct DataPoint {
  std::string label;
  std::string title;  // the target's title, else its label
  std::string kind;   // the target's kind, else "cumulative"
  // The unit of `value`: the target's; after a register read the meter's unit label; after the
  // transform the primary-side unit.
  std::string unit;
  std::string cosem_unit;  // the meter's unit label as read (registers only)
  std::string meter_unit;  // the unit of `meter_value` (set by the transform)
  std::string obis;
  int attribute = 0;
  Value value;        // the reading; the primary-side number after the transform
  Value meter_value;  // the meter's own number, kept by the transform
  std::string value_text;
  std::string error;  // why the reading failed; empty on success
  std::string hint;

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// Reads one target. Never fails as a whole: a failure lands in `error`. The clock (0.0.1.0.0.255)
// is read as a clock, and its time must be a date-time; any other name as a register, its scaler
// and unit (attribute 3) first: a failed exchange there, or an answer that is no scaler and unit,
// fails the reading ("scaler and unit: ..."), while a meter that answers the attribute is not there
// gives the value unscaled. A value whose text would exceed kMaxMeterText fails too. A register
// value of bytes, bits or a list has only its text, no `value`.
DataPoint ReadTargetPoint(Session& session, const config::ReadTarget& target);

// The meter's time from a clock reading, as "now" for the profile periods: its value read as a US
// clock text; else its value text as a dotted date (local midnight); else `now` in `local`.
Time ReferenceTimeFromClock(const DataPoint* clock, SysTime now, const ZonePtr& local);

}  // namespace orvek::meterdlms::dlmsreader
