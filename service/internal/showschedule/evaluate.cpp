#include "showschedule/evaluate.h"

#include <chrono>
#include <tuple>

#include "base/text.h"

namespace orvek::showschedule {
namespace {

using base::TrimView;
using namespace std::chrono;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int Digit(char c) { return c - '0'; }

// The calendar day of a wall-clock reading.
local_days DayOf(LocalTime t) { return floor<days>(t); }

SysTime At(const Zone& zone, local_days day, const HMS& hms) {
  if (hms.hour == 24) return zone.FromLocal(LocalTime(day + days(1)));
  return zone.FromLocal(LocalTime(day) + hours(hms.hour) + minutes(hms.minute) + seconds(hms.second));
}

// YYYY-MM-DD with surrounding blanks; the day must exist.
std::optional<local_days> ParseDate(std::string_view text) {
  text = TrimView(text);
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(text[i])) return std::nullopt;
  }
  const int y = Digit(text[0]) * 1000 + Digit(text[1]) * 100 + Digit(text[2]) * 10 + Digit(text[3]);
  const unsigned m = static_cast<unsigned>(Digit(text[5]) * 10 + Digit(text[6]));
  const unsigned d = static_cast<unsigned>(Digit(text[8]) * 10 + Digit(text[9]));
  const year_month_day ymd{year{y}, month{m}, day{d}};
  if (!ymd.ok()) return std::nullopt;
  return local_days(ymd);
}

bool DateInEffectiveRange(const Slot& slot, local_days today) {
  const std::string_view from = TrimView(slot.effective_from_date);
  const std::string_view to = TrimView(slot.effective_to_date);
  if (!from.empty()) {
    const auto d = ParseDate(from);
    if (!d || today < *d) return false;
  }
  if (!to.empty()) {
    const auto d = ParseDate(to);
    if (!d || today > *d) return false;
  }
  return true;
}

bool WeekdayAllowed(const Slot& slot, local_days today) {
  if (slot.days_of_week.empty()) return true;
  const auto monday_based = static_cast<std::int64_t>((weekday(today).c_encoding() + 6) % 7);
  for (std::int64_t d : slot.days_of_week) {
    if (d == monday_based) return true;
  }
  return false;
}

// The window check on `today`, t's calendar day.
bool WindowOpen(std::string_view start, std::string_view end, SysTime t, local_days today, const Zone& zone) {
  if (!Configured(start, end)) return true;
  const auto s = ParseHMS(start, false);
  const auto e = ParseHMS(end, true);
  if (!s || !e) return true;
  return At(zone, today, *s) <= t && t < At(zone, today, *e);
}

bool SlotActiveOn(const Slot& slot, SysTime t, local_days today, const Zone& zone) {
  if (!DateInEffectiveRange(slot, today)) return false;
  if (!WeekdayAllowed(slot, today)) return false;
  return WindowOpen(TrimView(slot.start_time), TrimView(slot.end_time), t, today, zone);
}

}  // namespace

std::optional<HMS> ParseHMS(std::string_view text, bool end) {
  text = TrimView(text);
  std::size_t i = 0;
  while (i < text.size() && i < 3 && IsDigit(text[i])) ++i;
  if (i == 0 || i > 2) return std::nullopt;
  HMS hms;
  hms.hour = i == 1 ? Digit(text[0]) : Digit(text[0]) * 10 + Digit(text[1]);
  auto two_digits_after_colon = [&](std::size_t at, int& out) {
    if (at + 3 > text.size() || text[at] != ':' || !IsDigit(text[at + 1]) || !IsDigit(text[at + 2]))
      return false;
    out = Digit(text[at + 1]) * 10 + Digit(text[at + 2]);
    return true;
  };
  if (!two_digits_after_colon(i, hms.minute)) return std::nullopt;
  if (!two_digits_after_colon(i + 3, hms.second)) hms.second = 0;
  if (end && hms.hour == 24 && hms.minute == 0 && hms.second == 0) return hms;
  if (hms.hour > 23 || hms.minute > 59 || hms.second > 59) return std::nullopt;
  return hms;
}

bool Configured(std::string_view start, std::string_view end) {
  return !TrimView(start).empty() && !TrimView(end).empty();
}

bool WithinPlayingHours(std::string_view start, std::string_view end, SysTime t, const Zone& zone) {
  return WindowOpen(start, end, t, DayOf(zone.ToLocal(t)), zone);
}

bool LocalHoursLimit(std::string_view start, std::string_view end) {
  if (!Configured(start, end)) return false;
  const auto s = ParseHMS(start, false);
  const auto e = ParseHMS(end, true);
  if (!s || !e) return false;
  return std::tie(s->hour, s->minute, s->second) < std::tie(e->hour, e->minute, e->second);
}

bool LocalHoursOpen(std::string_view start, std::string_view end, SysTime t, const Zone& zone) {
  return !LocalHoursLimit(start, end) || WithinPlayingHours(start, end, t, zone);
}

std::optional<Boundary> NextTransition(std::string_view start, std::string_view end, SysTime t,
                                       const Zone& zone) {
  const auto s = ParseHMS(start, false);
  const auto e = ParseHMS(end, true);
  if (!s || !e) return std::nullopt;
  const local_days today = DayOf(zone.ToLocal(t));
  const SysTime open = At(zone, today, *s);
  const SysTime close = At(zone, today, *e);
  if (open <= t && t < close) return Boundary{close, false};
  if (t < open) return Boundary{open, true};
  return Boundary{At(zone, today + days(1), *s), true};
}

bool SlotActiveAt(const Slot& slot, SysTime t, const Zone& zone) {
  return SlotActiveOn(slot, t, DayOf(zone.ToLocal(t)), zone);
}

const Slot* ActiveSlot(const Graph& graph, SysTime t, const Zone& zone) {
  const local_days today = DayOf(zone.ToLocal(t));
  const Slot* best = nullptr;
  for (const Slot& slot : graph.slots) {
    if (TrimView(slot.playlist_id).empty()) continue;
    if (!SlotActiveOn(slot, t, today, zone)) continue;
    if (!best || slot.z > best->z || (slot.z == best->z && slot.id > best->id)) best = &slot;
  }
  return best;
}

std::string SlotLabel(const Slot& slot) {
  if (!Configured(slot.start_time, slot.end_time)) return slot.playlist_id;
  return slot.playlist_id + " " + slot.start_time + "\u2013" + slot.end_time;
}

PlaybackState PlaybackStateAt(const Graph& graph, SysTime t, const Zone& zone) {
  const Slot* slot = ActiveSlot(graph, t, zone);
  if (!slot) return {};
  return PlaybackState{true, slot->playlist_id, SlotLabel(*slot)};
}

}  // namespace orvek::showschedule
