#include "base/timestamp.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace orvek::base {
namespace {

using namespace std::chrono;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

std::string Format(SysTime t, int offset_seconds, int digits, bool trim) {
  // Whole seconds toward minus infinity, so times before 1970 keep a positive fraction.
  const auto local = t + seconds(offset_seconds);
  const auto secs = floor<seconds>(local);
  const auto frac = duration_cast<nanoseconds>(local - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (digits > 0) {
    std::string f = fmt::format("{:09d}", frac).substr(0, static_cast<std::size_t>(digits));
    if (trim) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    }
    if (!f.empty()) out += "." + f;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Error ParseError(std::string_view s, std::string_view what) {
  return Errorf("parsing time {} as \"{}\": {}", Quote(s), kLayout, what);
}

std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339(SysTime t, int offset_seconds) { return Format(t, offset_seconds, 0, false); }

std::string FormatRFC3339Nano(SysTime t, int offset_seconds) { return Format(t, offset_seconds, 9, true); }

std::string FormatRFC3339Fixed(SysTime t, int digits, int offset_seconds) {
  return Format(t, offset_seconds, digits < 1 ? 1 : (digits > 9 ? 9 : digits), false);
}

std::string Timestamp::ToString() const {
  return set_ ? FormatRFC3339Nano(time_, offset_) : std::string(kZeroText);
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  auto hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':') {
    return std::unexpected(ParseError(s, "bad date or time"));
  }
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::unexpected(ParseError(s, "bad fraction"));
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::unexpected(ParseError(s, "bad time zone offset"));
    }
    offset = (s[pos] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::unexpected(ParseError(s, "missing time zone"));
  }
  if (pos != s.size())
    return std::unexpected(ParseError(s, fmt::format("extra text: {}", Quote(s.substr(pos)))));

  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::unexpected(ParseError(s, "day out of range"));
  if (*hour > 23 || *minute > 59 || *second > 59) return std::unexpected(ParseError(s, "time out of range"));
  if (*year == 1 && *month == 1 && *day == 1 && *hour == 0 && *minute == 0 && *second == 0 && frac_ns == 0 &&
      offset == 0) {
    return Timestamp();
  }
  // SysTime counts nanoseconds in 64 bits: roughly years 1678 to 2261.
  if (*year < 1678 || *year > 2261) return std::unexpected(ParseError(s, "year out of range"));
  const auto secs =
      sys_days(ymd).time_since_epoch() + hours(*hour) + minutes(*minute) + seconds(*second) - seconds(offset);
  return Timestamp(SysTime(duration_cast<SysTime::duration>(secs) + nanoseconds(frac_ns)), offset);
}

namespace {

template <class Json>
void ToJson(Json& j, const Timestamp& t) {
  j = t.ToString();
}

template <class Json>
void FromJson(const Json& j, Timestamp& t) {
  if (j.is_null()) {
    t = Timestamp();
    return;
  }
  if (!j.is_string()) throw Json::type_error::create(302, "time stamp must be a string", &j);
  auto parsed = ParseRFC3339(j.template get_ref<const std::string&>());
  if (!parsed) throw Json::other_error::create(501, parsed.error().message(), &j);
  t = *parsed;
}

}  // namespace

void to_json(nlohmann::json& j, const Timestamp& t) { ToJson(j, t); }
void from_json(const nlohmann::json& j, Timestamp& t) { FromJson(j, t); }
void to_json(nlohmann::ordered_json& j, const Timestamp& t) { ToJson(j, t); }
void from_json(const nlohmann::ordered_json& j, Timestamp& t) { FromJson(j, t); }

}  // namespace orvek::base
