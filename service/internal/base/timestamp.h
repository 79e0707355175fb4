// RFC 3339 time stamps as the state files, outboxes and cloud records carry them, and the shared
// time-stamp type whose unset value is written "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::base {

using SysTime = std::chrono::system_clock::time_point;

// "2024-01-02T03:04:05Z" (whole seconds). With an offset in seconds east of UTC the time is shown
// in that offset: "2024-01-02T06:04:05+03:00".
std::string FormatRFC3339(SysTime t, int offset_seconds = 0);
// As FormatRFC3339 with up to nine fraction digits, trailing zeros dropped:
// "2024-01-02T03:04:05.12Z", and no fraction at all on a whole second.
std::string FormatRFC3339Nano(SysTime t, int offset_seconds = 0);
// As FormatRFC3339 with exactly `digits` fraction digits (1..9), zeros kept: "…05.120Z" for 3.
std::string FormatRFC3339Fixed(SysTime t, int digits, int offset_seconds = 0);

// A wall-clock instant with its offset, or unset. Unset is the zero value and reads and writes as
// "0001-01-01T00:00:00Z"; JSON null reads as unset too.
class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(SysTime t, int offset_seconds = 0) : set_(true), time_(t), offset_(offset_seconds) {}

  bool IsZero() const { return !set_; }
  // The instant; the epoch when unset.
  SysTime time() const { return time_; }
  int offset_seconds() const { return offset_; }

  // RFC 3339 with up to nine fraction digits; "0001-01-01T00:00:00Z" when unset.
  std::string ToString() const;

  // Same instant (offsets aside), or both unset.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.set_ == b.set_ && (!a.set_ || a.time_ == b.time_);
  }

 private:
  bool set_ = false;
  SysTime time_{};
  int offset_ = 0;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". "0001-01-01T00:00:00Z" gives the unset
// Timestamp; other instants outside what SysTime holds (years 1678 to 2261) are an error.
// Error text: parsing time "<s>" as "2006-01-02T15:04:05Z07:00": <what>.
Result<Timestamp> ParseRFC3339(std::string_view s);

// JSON form: the RFC 3339 text. Reading anything else throws nlohmann::json::exception, as every
// from_json does; decode inside ParseJson/DecodeJson (base/json.h), which turn that into an Error.
void to_json(nlohmann::json& j, const Timestamp& t);
void from_json(const nlohmann::json& j, Timestamp& t);
void to_json(nlohmann::ordered_json& j, const Timestamp& t);
void from_json(const nlohmann::ordered_json& j, Timestamp& t);

}  // namespace orvek::base
