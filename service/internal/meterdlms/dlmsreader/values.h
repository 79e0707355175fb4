// Values of readings: how a meter's COSEM value is shown as text and kept in a reading, how a
// number is read back out of one, rounding and number texts, and which kind of register a logical
// name is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dlms/axdr.h"
#include "dlms/datetime.h"
#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

// A reading's value: absent, a flag, an integer as the meter sent it, a 64-bit float or a text.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

// How a meter's date-times are shown: in the service's zone, with the meter's deviation read the
// standard way (UTC = local + deviation) unless the meter is known to send the opposite sign.
struct DateTimeStyle {
  ZonePtr local;
  dlms::DeviationSign sign = dlms::DeviationSign::kUtcIsLocalPlusDeviation;
};

// Text of a value: null gives ""; a date the US clock form's date part; a time of day its time
// part; a date-time the US clock form (12-hour, AM or PM, seconds, ".mmm" when the milliseconds
// are not 0) in the service's zone, "*" for parts the meter leaves unspecified; an octet string its
// bytes in hexadecimal pairs; strings their text; numbers their shortest decimal form; lists their
// elements in square brackets.
std::string FormatValue(const dlms::Data& value, const DateTimeStyle& style);
// The longest text the reader takes from the meter for one reading or one profile cell. Names,
// versions and time stamps are far shorter; a longer answer is a broken or hostile meter.
inline constexpr size_t kMaxMeterText = 1024;
// Whether FormatValue(value) stays within kMaxMeterText characters; decided without building it.
bool FitsMeterText(const dlms::Data& value);
// FormatValue(value) when it fits; otherwise a short note of what the meter sent instead
// ("(visible-string of 3000000 bytes)").
std::string BoundedText(const dlms::Data& value, const DateTimeStyle& style);

// The value as a reading keeps it: dates and times as their text; floats as 64-bit floats (not a
// number or infinite gives absent); integers, flags and strings as they are; anything else as its
// text.
Value NormalizeJSONValue(const dlms::Data& value, const DateTimeStyle& style);

// Bytes, bit strings and lists: their text may hold digits, but they are no number.
bool IsNumberless(const dlms::Data& value);

// The ordinary text of a reading's value ("" when absent).
std::string ValueString(const Value& v);
// A number in a reading: integers and finite floats as themselves, texts (and anything else by
// its text) through ParseProfileNumber.
std::optional<double> NumericValue(const Value& v);
// The trimmed text as a decimal number; failing that, the same with every character other than
// "+-.0123456789Ee" dropped; only finite results count.
std::optional<double> ParseProfileNumber(std::string_view text);

// A register value times ten to the power of its scaler. A negative scaler divides by the power of
// ten, so 2301 with scaler -1 is the double nearest 230.1 (multiplying by 0.1 is not).
double ApplyScaler(double raw, int scaler);

// x rounded to `digits` decimals, halves away from zero.
double RoundTo(int digits, double x);
// The shortest text that reads back as `x`, never with an exponent: 180, 98.765424.
std::string FormatFloat(double x);
// The shortest text that reads back as `x`, with an exponent below 1e-4 and from 1e21 on.
std::string FormatShortest(double x);

// "energy", "power", "voltage", "current", "frequency" or "other", by logical name and unit label.
std::string ClassifyRegisterKind(std::string_view obis, std::string_view unit);
bool IsPowerOBIS(std::string_view obis);

}  // namespace orvek::meterdlms::dlmsreader
