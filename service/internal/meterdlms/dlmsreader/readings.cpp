#include "meterdlms/dlmsreader/readings.h"

#include <fmt/format.h>

#include "dlms/units.h"
#include "meterdlms/dlmsreader/timetext.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

constexpr std::string_view kClockObis = "0.0.1.0.0.255";

std::string TooLong(const dlms::Data& v, const DateTimeStyle& style) {
  return fmt::format("value longer than {} characters: {}", kMaxMeterText, BoundedText(v, style));
}

}  // namespace

DataPoint ReadTargetPoint(Session& session, const config::ReadTarget& target) {
  DataPoint p;
  p.label = target.label;
  p.title = target.title.empty() ? target.label : target.title;
  p.kind = target.kind.empty() ? "cumulative" : target.kind;
  p.unit = target.unit;
  p.obis = target.obis;
  p.attribute = target.attribute;
  p.hint = target.hint;

  const auto obis = dlms::ParseObis(target.obis);
  if (!obis) {
    p.error = obis.error().message();
    return p;
  }
  DLMSReader& reader = session.reader();
  const DateTimeStyle style = reader.date_time_style();
  if (target.obis == kClockObis) {
    CosemObject clock{dlms::kClassClock, *obis};
    auto v = reader.Read(clock, target.attribute);
    if (!v) {
      p.error = v.error().message();
      return p;
    }
    // The time of a clock is a date-time; any other answer is a broken meter, not a reading.
    if (target.attribute == 2 && v->type() != dlms::DataType::kDateTime) {
      p.error = "not a date-time: " + BoundedText(*v, style);
      return p;
    }
    if (!FitsMeterText(*v)) {
      p.error = TooLong(*v, style);
      return p;
    }
    p.value = NormalizeJSONValue(*v, style);
    const std::string text = FormatValue(*v, style);
    p.value_text = FormatMeterDateTime(text);
    if (p.value_text.empty()) p.value_text = text;
    return p;
  }
  // Any other name, a profile's included, is read as a register. Its value means nothing without
  // its scaler (230.1 V comes as 2301): only a meter that answers that the register has no scaler
  // and unit for us leaves the value unscaled; a lost answer or one that is no scaler and unit
  // fails the reading.
  CosemObject reg{dlms::kClassRegister, *obis};
  if (auto scaler = reader.Read(reg, 3); !scaler) {
    if (!MeterHasNoSuchAttribute(scaler.error())) {
      p.error = "scaler and unit: " + scaler.error().message();
      return p;
    }
  } else if (!reg.scaler) {
    p.error = "scaler and unit: not a scaler and a unit: " + BoundedText(*scaler, style);
    return p;
  }
  auto v = reader.Read(reg, target.attribute);
  if (!v) {
    p.error = v.error().message();
    return p;
  }
  if (!FitsMeterText(*v)) {
    p.error = TooLong(*v, style);
    return p;
  }
  p.unit = p.cosem_unit = dlms::UnitLabel(reg.scaler ? reg.unit : 0);
  // Bytes, bits and lists are shown, never taken for a number, whatever digits their text holds.
  if (!IsNumberless(*v)) p.value = NormalizeJSONValue(*v, style);
  p.value_text = FormatValue(*v, style);
  return p;
}

Time ReferenceTimeFromClock(const DataPoint* clock, SysTime now, const ZonePtr& local) {
  if (clock && clock->error.empty()) {
    if (const auto* text = std::get_if<std::string>(&clock->value)) {
      if (auto t = ParseMeterDateTime(*text, local)) return *t;
    }
    if (!clock->value_text.empty()) {
      if (auto t = ParseDisplayDateTime(clock->value_text, local)) return *t;
    }
  }
  return Time{now, local};
}

}  // namespace orvek::meterdlms::dlmsreader
