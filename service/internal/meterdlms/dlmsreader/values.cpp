#include "meterdlms/dlmsreader/values.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "dlms/bytes.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using dlms::Data;
using dlms::DataType;

// A field of a date or time: two digits (four for the year), "*" when not specified.
std::string Field(unsigned v, bool specified, int width = 2) {
  return specified ? fmt::format("{:0{}d}", v, width) : "*";
}

std::string UsDate(unsigned year, bool has_year, unsigned month, bool has_month, unsigned day, bool has_day) {
  return fmt::format("{}/{}/{}", Field(month, has_month), Field(day, has_day), Field(year, has_year, 4));
}

// hh:mm:ss[.mmm] AM, 12-hour.
std::string UsTime(unsigned hour, bool has_hour, unsigned minute, bool has_minute, unsigned second,
                   bool has_second, int millis) {
  std::string out =
      fmt::format("{}:{}:{}", has_hour ? fmt::format("{:02d}", hour % 12 == 0 ? 12 : hour % 12) : "*",
                  Field(minute, has_minute), Field(second, has_second));
  if (millis > 0) out += fmt::format(".{:03d}", millis);
  if (has_hour) out += hour < 12 ? " AM" : " PM";
  return out;
}

bool Specified(uint8_t v) { return v != dlms::kFieldUnspecified && v != 0xFD && v != 0xFE; }

std::string FormatDateTime(const dlms::DateTime& dt, const DateTimeStyle& style) {
  const bool in_range = dt.year >= kMinYear && dt.year <= kMaxYear;
  if (dt.IsComplete() && in_range) {
    Civil c;
    if (dt.has_deviation()) {
      auto utc = dlms::ToUtc(dt, style.sign);
      c = Time{SysTime(std::chrono::duration_cast<SysTime::duration>(utc->time_since_epoch())), style.local}
              .Fields();
    } else {
      c = {dt.year,
           dt.month,
           dt.day,
           dt.hour,
           dt.minute,
           dt.second,
           dt.hundredths == dlms::kFieldUnspecified ? 0 : dt.hundredths * 10};
    }
    return UsDate(static_cast<unsigned>(c.year), true, c.month, true, c.day, true) + " " +
           UsTime(static_cast<unsigned>(c.hour), true, static_cast<unsigned>(c.minute), true,
                  static_cast<unsigned>(c.second), true, c.millis);
  }
  const int millis = Specified(dt.hundredths) && dt.hundredths < 100 ? dt.hundredths * 10 : 0;
  return UsDate(dt.year, dt.year != dlms::kYearUnspecified, dt.month, Specified(dt.month), dt.day,
                Specified(dt.day)) +
         " " +
         UsTime(dt.hour, Specified(dt.hour), dt.minute, Specified(dt.minute), dt.second, Specified(dt.second),
                millis);
}

std::string FloatText(double v, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (!is32) return FormatShortest(v);
  // A 32-bit float in its own shortest form (0.1, not 0.10000000149011612).
  char buf[64];
  const float f = static_cast<float>(v);
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 21) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::optional<double> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// No less than FormatValue's length for `v`; the count stops once it passes `limit`.
size_t TextLengthUpTo(const Data& v, size_t limit) {
  switch (v.type()) {
    case DataType::kVisibleString:
    case DataType::kUtf8String:
      return v.bytes().size();
    case DataType::kOctetString:
      return v.bytes().size() * 3;
    case DataType::kBitString:
      return v.bit_count();
    case DataType::kArray:
    case DataType::kStructure: {
      size_t n = 2 + v.items().size();
      for (const Data& item : v.items()) {
        if (n > limit) break;
        n += TextLengthUpTo(item, limit);
      }
      return n;
    }
    default:
      // Numbers, flags and dates (or their bytes when malformed, at most a few dozen).
      return v.bytes().size() * 3 + 32;
  }
}

}  // namespace

bool FitsMeterText(const Data& value) { return TextLengthUpTo(value, kMaxMeterText) <= kMaxMeterText; }

std::string BoundedText(const Data& value, const DateTimeStyle& style) {
  if (FitsMeterText(value)) return FormatValue(value, style);
  if (value.is_list())
    return fmt::format("({} of {} elements)", dlms::DataTypeName(value.type()), value.items().size());
  return fmt::format("({} of {} bytes)", dlms::DataTypeName(value.type()), value.bytes().size());
}

std::string FormatValue(const Data& v, const DateTimeStyle& style) {
  const auto& b = v.bytes();
  switch (v.type()) {
    case DataType::kNull:
      return "";
    case DataType::kDateTime:
      if (b.size() == 12) {
        std::array<uint8_t, 12> a{};
        std::copy(b.begin(), b.end(), a.begin());
        return FormatDateTime(dlms::DateTime::FromBytes(a), style);
      }
      return dlms::Hex(b);
    case DataType::kDate:
      if (b.size() == 5) {
        const unsigned year = static_cast<unsigned>(b[0] << 8 | b[1]);
        return UsDate(year, year != dlms::kYearUnspecified, b[2], Specified(b[2]), b[3], Specified(b[3]));
      }
      return dlms::Hex(b);
    case DataType::kTime:
      if (b.size() == 4) {
        const int millis = Specified(b[3]) && b[3] < 100 ? b[3] * 10 : 0;
        return UsTime(b[0], Specified(b[0]), b[1], Specified(b[1]), b[2], Specified(b[2]), millis);
      }
      return dlms::Hex(b);
    case DataType::kOctetString:
      return dlms::Hex(b);
    case DataType::kVisibleString:
    case DataType::kUtf8String:
      return std::string(v.text());
    case DataType::kBoolean:
      return v.boolean() ? "true" : "false";
    case DataType::kBitString: {
      std::string out;
      for (uint32_t i = 0; i < v.bit_count() && i / 8 < b.size(); ++i)
        out += (b[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
      return out;
    }
    case DataType::kFloat32:
    case DataType::kFloat64:
      return FloatText(*v.AsDouble(), v.type() == DataType::kFloat32);
    case DataType::kArray:
    case DataType::kStructure: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(v.items()[i], style);
      }
      return out + "]";
    }
    default:
      if (auto i = v.AsInt64()) return std::to_string(*i);
      if (auto u = v.AsUInt64()) return std::to_string(*u);
      return "";
  }
}

Value NormalizeJSONValue(const Data& v, const DateTimeStyle& style) {
  switch (v.type()) {
    case DataType::kNull:
      return std::monostate{};
    case DataType::kBoolean:
      return v.boolean();
    case DataType::kFloat32:
    case DataType::kFloat64: {
      const double d = *v.AsDouble();
      if (!std::isfinite(d)) return std::monostate{};
      return d;
    }
    case DataType::kVisibleString:
    case DataType::kUtf8String:
      return std::string(v.text());
    default:
      break;
  }
  if (v.is_integer()) {
    if (auto i = v.AsInt64()) return *i;
    if (auto u = v.AsUInt64()) return *u;
  }
  return FormatValue(v, style);
}

bool IsNumberless(const Data& v) {
  return v.type() == DataType::kOctetString || v.type() == DataType::kBitString || v.is_list();
}

std::string ValueString(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FloatText(d, false); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

std::optional<double> NumericValue(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (auto d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    return *d;
  }
  return ParseProfileNumber(ValueString(v));
}

std::optional<double> ParseProfileNumber(std::string_view text) {
  const std::string_view s = base::TrimView(text);
  if (s.empty()) return std::nullopt;
  if (auto v = ParseDecimal(s)) return v;
  std::string kept;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e') kept += c;
  }
  return ParseDecimal(kept);
}

double ApplyScaler(double raw, int scaler) {
  // Powers of ten up to 1e22 are exact doubles; beyond that pow() is as close as it gets.
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const int n = scaler < 0 ? -scaler : scaler;
  const double p = n < static_cast<int>(std::size(kExact)) ? kExact[n] : std::pow(10.0, n);
  return scaler < 0 ? raw / p : raw * p;
}

double RoundTo(int digits, double x) {
  const double p = std::pow(10.0, digits);
  return std::round(x * p) / p;
}

std::string FormatFloat(double x) {
  if (!std::isfinite(x)) return FloatText(x, false);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatShortest(double x) {
  if (!std::isfinite(x)) return FloatText(x, false);
  char buf[400];
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string s(buf, sci.ptr);
  const int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 21) return s;
  return FormatFloat(x);
}

bool IsPowerOBIS(std::string_view obis) {
  if (obis == "1.0.1.7.0.255" || obis == "1.0.2.7.0.255" || obis == "1.0.15.7.0.255") return true;
  constexpr std::string_view kHead = "1.0.", kTail = ".7.0.255";
  if (obis.size() <= kHead.size() + kTail.size() || !obis.starts_with(kHead) || !obis.ends_with(kTail))
    return false;
  const std::string_view c = obis.substr(kHead.size(), obis.size() - kHead.size() - kTail.size());
  return c == "21" || c == "22" || c == "41" || c == "42" || c == "61" || c == "62";
}

std::string ClassifyRegisterKind(std::string_view obis, std::string_view unit) {
  const auto is = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (obis == n) return true;
    }
    return false;
  };
  if (obis.find(".8.") != std::string_view::npos || unit == "Wh") return "energy";
  if (IsPowerOBIS(obis) || unit == "W") return "power";
  if (is({"1.0.32.7.0.255", "1.0.52.7.0.255", "1.0.72.7.0.255"}) || unit == "V") return "voltage";
  if (is({"1.0.31.7.0.255", "1.0.51.7.0.255", "1.0.71.7.0.255"}) || unit == "A") return "current";
  if (obis == "1.0.14.7.0.255" || unit == "Hz") return "frequency";
  return "other";
}

}  // namespace orvek::meterdlms::dlmsreader
