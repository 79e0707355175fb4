#include "meterdlms/dlmsreader/timetext.h"

#include <fmt/format.h>

#include "base/timestamp.h"
#include "base/text.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The blanks of a text pattern: space, tab, line feed, form feed, carriage return.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Exactly `n` digits (at most 4) at `pos`.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  if (pos > s.size() || s.size() - pos < n) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Milliseconds of a fraction that starts at `pos` (just after the point); `end` gets the first
// position after its digits. Only the first three digits count, so any length is safe.
int Fraction(std::string_view s, size_t pos, size_t& end) {
  int ms = 0;
  int scale = 100;
  end = pos;
  while (end < s.size() && IsDigit(s[end])) {
    ms += (s[end] - '0') * scale;
    scale /= 10;
    ++end;
  }
  return ms;
}

bool ValidDate(int y, int m, int d) {
  if (y < kMinYear || y > kMaxYear || m < 1 || m > 12 || d < 1) return false;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  return ymd.ok();
}

bool ValidTime(int h, int mi, int s) { return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59; }

// The US clock form at the start of `s`, as far as it goes.
struct UsClock {
  std::string_view month, day, year;
  bool has_time = false;
  int hour = 0;
  std::string_view minute;
  std::string_view second;  // empty when absent
  int millis = 0;
  char meridiem = 0;  // 'A', 'P' or 0

  // 12 AM is 00, 1 PM to 11 PM add 12, 12 PM stays 12.
  int Hour24() const {
    if (meridiem == 'A' && hour == 12) return 0;
    if (meridiem == 'P' && hour >= 1 && hour <= 11) return hour + 12;
    return hour;
  }
};

std::optional<UsClock> MatchUsClock(std::string_view s) {
  if (!Digits(s, 0, 2) || s.size() < 10 || s[2] != '/' || !Digits(s, 3, 2) || s[5] != '/' || !Digits(s, 6, 4))
    return std::nullopt;
  UsClock c;
  c.month = s.substr(0, 2);
  c.day = s.substr(3, 2);
  c.year = s.substr(6, 4);
  size_t p = 10;
  if (p >= s.size() || !IsBlank(s[p])) return c;
  while (p < s.size() && IsBlank(s[p])) ++p;
  size_t hour_digits = 0;
  if (Digits(s, p, 2) && p + 2 < s.size() && s[p + 2] == ':') {
    hour_digits = 2;
  } else if (Digits(s, p, 1) && p + 1 < s.size() && s[p + 1] == ':') {
    hour_digits = 1;
  } else {
    return c;
  }
  const int hour = *Digits(s, p, hour_digits);
  p += hour_digits + 1;
  if (!Digits(s, p, 2)) return c;
  c.has_time = true;
  c.hour = hour;
  c.minute = s.substr(p, 2);
  p += 2;
  if (p < s.size() && s[p] == ':' && Digits(s, p + 1, 2)) {
    c.second = s.substr(p + 1, 2);
    p += 3;
    // Milliseconds as the reader writes them (".120"); without this a PM after them was lost.
    if (p + 1 < s.size() && s[p] == '.' && IsDigit(s[p + 1])) c.millis = Fraction(s, p + 1, p);
  }
  size_t q = p;
  while (q < s.size() && IsBlank(s[q])) ++q;
  if (q + 1 < s.size() && (s[q + 1] == 'M' || s[q + 1] == 'm')) {
    if (s[q] == 'A' || s[q] == 'a') c.meridiem = 'A';
    if (s[q] == 'P' || s[q] == 'p') c.meridiem = 'P';
  }
  return c;
}

int ToInt(std::string_view digits) {
  int v = 0;
  for (char ch : digits) v = v * 10 + (ch - '0');
  return v;
}

// An ISO blank time filling `s` exactly: "2006-01-02 15:04:05", a fraction allowed after the
// seconds, and with `with_offset` a blank and "-0700".
std::optional<Time> ParseIsoBlankTime(std::string_view s, bool with_offset) {
  const auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  const auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  size_t p = 19;
  int ms = 0;
  if (p + 1 < s.size() && (s[p] == '.' || s[p] == ',') && IsDigit(s[p + 1])) ms = Fraction(s, p + 1, p);
  ZonePtr zone = UtcZone();
  if (with_offset) {
    if (p >= s.size() || s[p] != ' ' || p + 6 != s.size() || (s[p + 1] != '+' && s[p + 1] != '-'))
      return std::nullopt;
    const auto oh = Digits(s, p + 2, 2), om = Digits(s, p + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    zone = FixedZone("", (s[p + 1] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60));
  } else if (p != s.size()) {
    return std::nullopt;
  }
  if (!ValidDate(*y, *mo, *d) || !ValidTime(*h, *mi, *sec)) return std::nullopt;
  return MakeTime(zone, *y, *mo, *d, *h, *mi, *sec, ms);
}

// The first "dddd-dd-dd<blanks>dd:dd:dd" anywhere in `s`, as local time.
std::optional<Time> FindIsoDateTime(std::string_view s, const ZonePtr& local) {
  for (size_t i = 0; i + 10 <= s.size(); ++i) {
    if (!Digits(s, i, 4) || s[i + 4] != '-' || !Digits(s, i + 5, 2) || s[i + 7] != '-' ||
        !Digits(s, i + 8, 2))
      continue;
    size_t p = i + 10;
    if (p >= s.size() || !IsBlank(s[p])) continue;
    while (p < s.size() && IsBlank(s[p])) ++p;
    if (!Digits(s, p, 2) || p + 8 > s.size() || s[p + 2] != ':' || !Digits(s, p + 3, 2) || s[p + 5] != ':' ||
        !Digits(s, p + 6, 2)) {
      continue;
    }
    const int y = *Digits(s, i, 4), mo = *Digits(s, i + 5, 2), d = *Digits(s, i + 8, 2);
    const int h = *Digits(s, p, 2), mi = *Digits(s, p + 3, 2), sec = *Digits(s, p + 6, 2);
    if (!ValidDate(y, mo, d) || !ValidTime(h, mi, sec)) return std::nullopt;
    return MakeTime(local, y, mo, d, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace

std::string FormatMeterDateTime(std::string_view text) {
  const std::string_view s = base::TrimView(text);
  const auto c = MatchUsClock(s);
  if (!c) return std::string(s);
  if (!c->has_time) return fmt::format("{}.{}.{}", c->day, c->month, c->year);
  return fmt::format("{}.{}.{} {:02d}:{}:{}", c->day, c->month, c->year, c->Hour24(), c->minute,
                     c->second.empty() ? std::string_view("00") : c->second);
}

std::optional<Time> ParseMeterDateTime(std::string_view text, const ZonePtr& local) {
  const auto c = MatchUsClock(base::TrimView(text));
  if (!c) return std::nullopt;
  const int y = ToInt(c->year), mo = ToInt(c->month), d = ToInt(c->day);
  const int h = c->has_time ? c->Hour24() : 0;
  const int mi = c->has_time ? ToInt(c->minute) : 0;
  const int sec = ToInt(c->second);
  if (!ValidDate(y, mo, d) || !ValidTime(h, mi, sec)) return std::nullopt;
  return MakeTime(local, y, mo, d, h, mi, sec, c->millis);
}

std::optional<Time> ParseDisplayDateTime(std::string_view text, const ZonePtr& local) {
  std::string_view s = base::TrimView(text);
  if (const size_t blank = s.find(' '); blank != std::string_view::npos) s = s.substr(0, blank);
  const auto d = Digits(s, 0, 2), mo = Digits(s, 3, 2), y = Digits(s, 6, 4);
  if (s.size() != 10 || !d || !mo || !y || s[2] != '.' || s[5] != '.' || !ValidDate(*y, *mo, *d))
    return std::nullopt;
  return MakeTime(local, *y, *mo, *d);
}

std::string NormalizeLoadProfileTimestamp(std::string_view text) {
  std::string_view s = base::TrimView(text);
  if (!s.empty() && s.front() == '{') {
    s = s.substr(1);
    if (const size_t close = s.find('}'); close != std::string_view::npos)
      s = base::TrimView(s.substr(0, close));
  }
  if (const size_t utc = s.find(" UTC"); utc != std::string_view::npos && utc > 0) {
    s = base::TrimView(s.substr(0, utc));
  }
  return std::string(s);
}

std::optional<Time> ParseLoadProfileTimestamp(std::string_view text) {
  const std::string s = NormalizeLoadProfileTimestamp(text);
  if (auto t = ParseIsoBlankTime(s, true)) return t;
  return ParseIsoBlankTime(s, false);
}

std::optional<Time> ParseProfileTimestamp(std::string_view text, const ZonePtr& local) {
  const std::string_view s = base::TrimView(text);
  if (s.empty()) return std::nullopt;
  if (auto ts = base::ParseRFC3339(s); ts && !ts->IsZero()) {
    const bool utc = s.back() == 'Z' || s.back() == 'z';
    return Time{ts->time(), utc ? UtcZone() : FixedZone("", ts->offset_seconds())};
  }
  if (auto t = ParseMeterDateTime(s, local)) return t;
  if (auto t = ParseLoadProfileTimestamp(s)) return t;
  return FindIsoDateTime(s, local);
}

std::optional<Time> ParseProfileTimestamp(std::string_view text) {
  return ParseProfileTimestamp(text, ProcessZone());
}

ZonePtr MeterLocationFromTimestamp(std::string_view text, const ZonePtr& local) {
  std::string s = NormalizeLoadProfileTimestamp(text);
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  if (s.size() < 5) return local;
  const size_t p = s.size() - 5;
  const auto hh = Digits(s, p + 1, 2), mm = Digits(s, p + 3, 2);
  if ((s[p] != '+' && s[p] != '-') || !hh || !mm) return local;
  return FixedZone("meter", (s[p] == '-' ? -1 : 1) * (*hh * 3600 + *mm * 60));
}

std::optional<Time> ProfileInstantInLocation(std::string_view text, const ZonePtr& zone,
                                             const ZonePtr& local) {
  auto t = ParseProfileTimestamp(text, local);
  if (t && zone) t->zone = zone;
  return t;
}

std::string FormatInstantInLocation(std::string_view text, const ZonePtr& zone, const ZonePtr& local) {
  if (auto t = ProfileInstantInLocation(text, zone, local)) return DottedMinuteTime(*t);
  return FormatProfilePeriodDate(text, local);
}

std::string FormatLoadProfileTimestampDisplay(std::string_view text, const ZonePtr& local) {
  return FormatInstantInLocation(text, MeterLocationFromTimestamp(text, local), local);
}

std::string FormatProfilePeriodDate(std::string_view text, const ZonePtr& local) {
  const std::string_view s = base::TrimView(text);
  if (s.empty()) return "";
  if (auto t = ParseProfileTimestamp(s, local)) return DottedDate(*t);
  if (auto c = MatchUsClock(s)) return fmt::format("{}.{}.{}", c->day, c->month, c->year);
  return std::string(s);
}

std::string FormatRFC3339Local24(SysTime t, const ZonePtr& local) { return DottedDateTime(Time{t, local}); }

std::string RussianMonthName(int month) {
  static constexpr const char* kNames[] = {"Январь", "Февраль", "Март",     "Апрель",  "Май",    "Июнь",
                                           "Июль",   "Август",  "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"};
  if (month >= 1 && month <= 12) return kNames[month - 1];
  return fmt::format("%!Month({})", month);
}

std::string DottedDate(const Time& t) {
  const Civil c = t.Fields();
  return fmt::format("{:02d}.{:02d}.{:04d}", c.day, c.month, c.year);
}

std::string DottedDateTime(const Time& t) {
  const Civil c = t.Fields();
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute,
                     c.second);
}

std::string DottedMinuteTime(const Time& t) {
  const Civil c = t.Fields();
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute);
}

std::string IsoDate(const Time& t) {
  const Civil c = t.Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace orvek::meterdlms::dlmsreader
