#include "meterdlms/dlmsreader/period.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "meterdlms/dlmsreader/timetext.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using namespace std::chrono;

// The hint of an hourly day, by whether its hours were checked against the day's total.
constexpr std::string_view kHourlyHintHead = "Профиль нагрузки 1.0.99.1.0.255: энергия за час в Wh; ";
constexpr std::string_view kHourlyChecked = "сумма за сутки сверена с подневным профилем.";
constexpr std::string_view kHourlyDayNotOver =
    "сутки не завершены, сумма за сутки не сверялась с подневным профилем.";
constexpr std::string_view kHourlyNoDayTotal =
    "итога этих суток в подневном профиле нет, сумма за сутки не сверялась.";

int64_t DayNumber(const Civil& c) {
  return local_days{year{c.year} / month{c.month} / day{c.day}}.time_since_epoch().count();
}

bool SameDay(const Civil& a, const Civil& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Keeps the rows whose clock cell reads as a time for which `keep` holds; rows stay unchanged when
// the block shows no clock column.
template <class Keep>
void KeepRows(ProfileBlock& block, const Keep& keep) {
  const auto it = std::find(block.columns.begin(), block.columns.end(), kClockColumn);
  if (it == block.columns.end()) return;
  const size_t pos = static_cast<size_t>(it - block.columns.begin());
  std::erase_if(block.rows,
                [&](const ProfileRow& row) { return pos >= row.values.size() || !keep(row.values[pos]); });
}

// How far into a day both clocks must be before an entry of it is due: an hourly meter has written
// one by then whether it stamps an hour at its start or at its end, and however late in the hour it
// writes.
constexpr auto kFirstEntryDue = hours(2);
// How far apart the meter's clock and the player's may be for the meter's clock to say that the day
// has only just begun; a meter hours or years off says nothing about it.
constexpr auto kClocksAgree = minutes(15);

// Whether the meter may not yet have written an entry of the day that begins at `day`: the two
// clocks agree and the day is less than kFirstEntryDue old by one of them.
bool EntryMayNotBeDue(const Time& day, SysTime meter_now, SysTime service_now) {
  const auto apart = meter_now < service_now ? service_now - meter_now : meter_now - service_now;
  if (apart > kClocksAgree) return false;
  const SysTime due = day.instant + kFirstEntryDue;
  return meter_now < due || service_now < due;
}

// Why a day has no hours although the meter holds entries: the day, and where the entries lie.
std::string NoEntryOfDay(const Time& day_ref, const std::vector<ProfileInterval>& given, size_t rows,
                         uint32_t in_use, const ZonePtr& local) {
  std::optional<Time> first;
  std::optional<Time> last;
  for (const auto& iv : given) {
    const auto t = ParseProfileTimestamp(iv.timestamp, local);
    if (!t) continue;
    if (!first || t->instant < first->instant) first = t;
    if (!last || last->instant < t->instant) last = t;
  }
  std::string out = fmt::format("the meter gave no hourly entry of {} up to the player's time: {} entries",
                                DottedDate(day_ref), rows);
  if (first) out += fmt::format(" from {} to {}", DottedMinuteTime(*first), DottedMinuteTime(*last));
  if (rows == 0) out += fmt::format(", {} in use", in_use);
  return out;
}

}  // namespace

uint32_t EntriesNeededForMonth(const Time& clock_ref, const Time& month_ref) {
  const Time current = StartOfMonth(clock_ref);
  const Civil want = month_ref.Fields();
  const Time wanted = MakeTime(clock_ref.zone, want.year, static_cast<int>(want.month), 1);
  if (!(wanted.instant < current.instant)) return 35;
  const Civil now = clock_ref.Fields();
  const int64_t m = (int64_t{now.year} - want.year) * 12 + int64_t{now.month} - int64_t{want.month};
  if (m <= 0) return 35;
  return static_cast<uint32_t>(std::min<int64_t>(35 + 31 * m, 186));
}

uint32_t EntriesNeededForHourlyDay(const Time& clock_ref, const Time& day_ref) {
  const Civil now = clock_ref.Fields();
  const Civil want = day_ref.Fields();
  const Time current = StartOfDay(clock_ref);
  const Time wanted =
      MakeTime(clock_ref.zone, want.year, static_cast<int>(want.month), static_cast<int>(want.day));
  if (!(wanted.instant < current.instant)) return 28;
  // Calendar days, not 24-hour spans: the day after a spring-forward change is one day back too.
  const int64_t d = DayNumber(now) - DayNumber(want);
  if (d <= 0) return 28;
  return static_cast<uint32_t>(std::min<int64_t>(28 + 24 * std::min<int64_t>(d, 1000), 500));
}

uint32_t EntriesNeededSince(const Time& clock_ref, const Time& from) {
  int64_t hours = 0;
  if (from.instant < clock_ref.instant)
    hours = ceil<std::chrono::hours>(clock_ref.instant - from.instant).count();
  return static_cast<uint32_t>(std::min<int64_t>(hours + 4, 500));
}

void NarrowToMonth(ProfileBlock& block, std::string_view title, const Time& month_ref, const ZonePtr& local) {
  const Civil m = month_ref.Fields();
  const std::string month_name = RussianMonthName(static_cast<int>(m.month));
  block.period_ref = fmt::format("{:04d}-{:02d}", m.year, m.month);
  block.title = fmt::format("{} — {} {}", title, month_name, m.year);
  block.period_hint = fmt::format("Расход за сутки за {} {}. Накопительный итог — сумма с 1-го числа месяца.",
                                  month_name, m.year);
  const auto in_month = [&](std::string_view stamp) {
    const auto t = ParseProfileTimestamp(stamp, local);
    if (!t) return false;
    const Civil c = t->Fields();
    return c.year == m.year && c.month == m.month;
  };
  std::erase_if(block.intervals, [&](const ProfileInterval& iv) { return !in_month(iv.timestamp); });
  SortProfileIntervals(block.intervals, local);
  ApplyPeriodRunningTotals(block.intervals);
  KeepRows(block, in_month);
}

ZonePtr MeterZoneOf(const std::vector<ProfileInterval>& intervals, const ZonePtr& local) {
  for (const auto& iv : intervals) {
    ZonePtr z = MeterLocationFromTimestamp(iv.timestamp, local);
    if (z != local) return z;
  }
  return local;
}

void SortProfileIntervals(std::vector<ProfileInterval>& intervals, const ZonePtr& local) {
  using Item = std::pair<std::optional<SysTime>, ProfileInterval>;
  // Timed intervals go by time, the others by entry number, and the two runs are merged by entry
  // number: that is the order the rule gives wherever it is a total one, in O(n log n).
  std::vector<Item> timed;
  std::vector<Item> untimed;
  for (auto& iv : intervals) {
    auto t = ParseProfileTimestamp(iv.timestamp, local);
    (t ? timed : untimed).emplace_back(t ? std::optional<SysTime>(t->instant) : std::nullopt, std::move(iv));
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Item& a, const Item& b) { return *a.first < *b.first; });
  std::stable_sort(untimed.begin(), untimed.end(),
                   [](const Item& a, const Item& b) { return a.second.entry_index < b.second.entry_index; });
  intervals.clear();
  intervals.reserve(timed.size() + untimed.size());
  size_t i = 0;
  size_t j = 0;
  while (i < timed.size() || j < untimed.size()) {
    const bool take_untimed = i == timed.size() || (j < untimed.size() && untimed[j].second.entry_index <
                                                                              timed[i].second.entry_index);
    intervals.push_back(std::move(take_untimed ? untimed[j++].second : timed[i++].second));
  }
}

std::vector<ProfileInterval> DedupeProfileIntervalsByHour(const std::vector<ProfileInterval>& intervals,
                                                          const ZonePtr& zone, const ZonePtr& local,
                                                          uint32_t capture_period,
                                                          std::optional<SysTime> written_until) {
  struct Hour {
    SysTime end;                              // when the hour is over
    std::vector<const ProfileInterval*> all;  // in the order given
    // One per instant, the entry of the highest number (the first on equal numbers): two entries
    // of one instant are the same entry written twice.
    std::map<SysTime, const ProfileInterval*> by_instant;
  };
  const auto step = std::chrono::seconds(capture_period > 0 ? capture_period : 3600);
  std::vector<Hour> hours;
  std::map<std::string, size_t> slot;
  for (const auto& iv : intervals) {
    const auto t = ProfileInstantInLocation(iv.timestamp, zone, local);
    if (!t) continue;
    if (!written_until || *written_until < t->instant + step) written_until = t->instant + step;
    const Civil c = t->Fields();
    const std::string key = fmt::format("{:04d}-{:02d}-{:02d} {:02d}", c.year, c.month, c.day, c.hour);
    const auto [it, inserted] = slot.emplace(key, hours.size());
    if (inserted) {
      const Time start = MakeTime(zone, c.year, static_cast<int>(c.month), static_cast<int>(c.day),
                                  static_cast<int>(c.hour));
      hours.push_back({.end = start.instant + std::chrono::hours(1)});
    }
    Hour& h = hours[it->second];
    h.all.push_back(&iv);
    const ProfileInterval*& kept = h.by_instant[t->instant];
    if (!kept || iv.entry_index > kept->entry_index) kept = &iv;
  }
  // Entries of a profile captured more often than hourly are parts of their hour and add up to it;
  // otherwise two entries of one hour are one written twice, and the later one stands.
  const bool parts = capture_period > 0 && capture_period < 3600;
  std::vector<ProfileInterval> out;
  out.reserve(hours.size());
  for (const Hour& h : hours) {
    // The meter has not yet written past this hour: the rest of it may still come. It goes up once
    // whole, never as a part of itself first.
    if (*written_until < h.end) continue;
    if (!parts) {
      const ProfileInterval* latest = h.all.front();
      for (const ProfileInterval* iv : h.all) {
        if (iv->entry_index > latest->entry_index) latest = iv;
      }
      out.push_back(*latest);
      continue;
    }
    // The hour keeps its earliest entry's time stamp.
    ProfileInterval sum = *h.by_instant.begin()->second;
    for (auto it = std::next(h.by_instant.begin()); it != h.by_instant.end(); ++it) {
      if (!it->second->consumption_wh) continue;
      sum.consumption_wh = sum.consumption_wh.value_or(0) + *it->second->consumption_wh;
    }
    out.push_back(std::move(sum));
  }
  return out;
}

void ApplyPeriodRunningTotals(std::vector<ProfileInterval>& intervals) {
  double sum = 0;
  for (auto& iv : intervals) {
    if (iv.consumption_wh) sum += *iv.consumption_wh;
    iv.cumulative_wh = sum;
  }
}

std::optional<double> FindDailyConsumptionWh(const ProfileBlock& daily_block, const Time& day_ref,
                                             const ZonePtr& local) {
  const Time start = StartOfDay(day_ref);
  const Civil d = start.Fields();
  const auto day = [&](int shift) {
    return MakeTime(start.zone, d.year, static_cast<int>(d.month), static_cast<int>(d.day) + shift).instant;
  };
  const SysTime before = day(-1);
  const SysTime end = day(1);
  // The day's boundary entries: the last one taken during the day before, up to the day's start, and
  // the last one taken during the day, up to its end. Meters also capture on power-up, on clock
  // changes and on demand; such an entry in between changes nothing, while one that stands in for a
  // boundary is told apart by not lying one whole day after the other.
  const ProfileInterval* opening = nullptr;
  const ProfileInterval* closing = nullptr;
  std::optional<SysTime> opened_at;
  std::optional<SysTime> closed_at;
  for (const auto& iv : daily_block.intervals) {
    const auto t = ParseProfileTimestamp(iv.timestamp, local);
    if (!t) continue;
    if (before < t->instant && t->instant <= start.instant && (!opened_at || *opened_at <= t->instant)) {
      opening = &iv;
      opened_at = t->instant;
    } else if (start.instant < t->instant && t->instant <= end && (!closed_at || *closed_at <= t->instant)) {
      closing = &iv;
      closed_at = t->instant;
    }
  }
  if (!opening || !closing) return std::nullopt;
  const Civil o = Time{*opened_at, start.zone}.Fields();
  const SysTime day_after =
      MakeTime(start.zone, o.year, static_cast<int>(o.month), static_cast<int>(o.day) + 1,
               static_cast<int>(o.hour), static_cast<int>(o.minute), static_cast<int>(o.second), o.millis)
          .instant;
  if (*closed_at != day_after) return std::nullopt;
  const double used = closing->cumulative_wh - opening->cumulative_wh;
  if (!(used >= 0)) return std::nullopt;
  return used;
}

void CalibrateHourlyToDailyWh(std::vector<ProfileInterval>& intervals, double daily_wh) {
  if (!(daily_wh > 0)) return;
  double sum = 0;
  for (const auto& iv : intervals) {
    if (iv.consumption_wh) sum += *iv.consumption_wh;
  }
  if (!(sum > 0) || std::abs(sum - daily_wh) / daily_wh < 0.05) return;
  const double factor = daily_wh / sum;
  for (auto& iv : intervals) {
    if (iv.consumption_wh) *iv.consumption_wh *= factor;
  }
}

void FinalizeHourlyIntervals(ProfileBlock& block, const Time& day_ref, std::optional<double> daily_wh,
                             const ZonePtr& local, std::optional<SysTime> not_after) {
  const ZonePtr zone = MeterZoneOf(block.intervals, local);
  const Civil want = day_ref.In(zone).Fields();
  const auto on_day = [&](std::string_view stamp) {
    const auto t = ProfileInstantInLocation(stamp, zone, local);
    return t && SameDay(t->Fields(), want) && !(not_after && *not_after < t->instant);
  };
  std::erase_if(block.intervals, [&](const ProfileInterval& iv) { return !on_day(iv.timestamp); });
  SortProfileIntervals(block.intervals, local);
  block.intervals =
      DedupeProfileIntervalsByHour(block.intervals, zone, local, block.capture_period, block.written_until);
  if (daily_wh) CalibrateHourlyToDailyWh(block.intervals, *daily_wh);
  ApplyPeriodRunningTotals(block.intervals);
  for (auto& iv : block.intervals) iv.timestamp_display = FormatInstantInLocation(iv.timestamp, zone, local);
  KeepRows(block, on_day);
}

ProfileBlock ReadProfileForMonth(Session& session, bool enabled, std::string_view obis,
                                 std::string_view title, uint32_t default_count, const Time& month_ref,
                                 const Time& clock_ref) {
  if (!enabled) {
    ProfileBlock block;
    block.obis = obis;
    block.title = title;
    block.profile_kind = "daily_billing";
    block.hint = "Отключено в config.yaml (daily_profile.enabled).";
    return block;
  }
  ProfileBlock block =
      ReadProfile(session, true, obis, title, default_count, EntriesNeededForMonth(clock_ref, month_ref));
  if (!block.error.empty()) return block;
  NarrowToMonth(block, title, month_ref, session.reader().options().local_zone);
  return block;
}

ProfileBlock ReadProfileForDay(Session& session, bool enabled, std::string_view obis, std::string_view title,
                               uint32_t default_count, const config::ProfileConfig& daily,
                               const Time& day_ref, const Time& clock_ref, SysTime service_now,
                               const std::optional<Time>& from) {
  if (!enabled) {
    ProfileBlock block;
    block.obis = obis;
    block.title = title;
    block.profile_kind = "hourly_load";
    block.hint = "Отключено в config.yaml (hourly_profile.enabled).";
    return block;
  }
  const ZonePtr& local = session.reader().options().local_zone;
  const uint32_t hours =
      from ? EntriesNeededSince(clock_ref, *from) : EntriesNeededForHourlyDay(clock_ref, day_ref);
  ProfileBlock block = ReadLoadProfile(session, obis, title, default_count, hours);
  if (!block.error.empty()) return block;
  block.period_ref = IsoDate(day_ref);
  block.title = fmt::format("{} — {}", title, DottedDate(day_ref));

  // The hours are only ever scaled to their own day's total, and only once that day is over: the
  // daily entry of a day is captured at its end, and the one dated on the day closes the day before.
  // Over by both clocks: a meter that runs ahead has entries for hours that have not yet been.
  const Time day = StartOfDay(day_ref.In(MeterZoneOf(block.intervals, local)));
  const Civil d = day.Fields();
  const Time next = MakeTime(day.zone, d.year, static_cast<int>(d.month), static_cast<int>(d.day) + 1);
  const bool over = !(clock_ref.instant < next.instant) && !(service_now < next.instant);
  std::optional<double> daily_wh;
  if (over && daily.enabled) {
    const Civil m = day_ref.Fields();
    const Time month_ref = MakeTime(day_ref.zone, m.year, static_cast<int>(m.month), 1);
    // Not narrowed to the month: the entry that closes a month's last day is dated on the next.
    const ProfileBlock entries = ReadProfile(session, true, daily.obis, daily.title, daily.last_entries,
                                             EntriesNeededForMonth(clock_ref, month_ref));
    if (entries.error.empty()) daily_wh = FindDailyConsumptionWh(entries, day, local);
  }
  std::string_view check = kHourlyDayNotOver;
  if (daily_wh) {
    check = kHourlyChecked;
  } else if (over) {
    check = kHourlyNoDayTotal;
  }
  block.period_hint = std::string(kHourlyHintHead) + std::string(check);
  const std::vector<ProfileInterval> given = block.intervals;
  const size_t rows_given = block.rows.size();
  FinalizeHourlyIntervals(block, day_ref, daily_wh, local, service_now);
  if (from) {
    // The oldest hour a short read reaches may be cut by where the read began; it lies before `from`.
    const ZonePtr zone = MeterZoneOf(given, local);
    std::erase_if(block.intervals, [&](const ProfileInterval& iv) {
      const auto t = ProfileInstantInLocation(iv.timestamp, zone, local);
      if (!t) return true;
      const Civil c = t->Fields();
      return MakeTime(zone, c.year, static_cast<int>(c.month), static_cast<int>(c.day),
                      static_cast<int>(c.hour))
                 .instant < from->instant;
    });
    ApplyPeriodRunningTotals(block.intervals);
    return block;
  }
  // A meter that holds entries but gave none of this day up to now (its clock years off, its
  // entries stamped so, or an empty answer) has not said the day used nothing: an empty day would
  // be a made-up one. Only early in the day, by two clocks that agree, may no entry be written yet.
  const bool holds_entries = rows_given > 0 || block.entries_in_use > 0;
  if (block.intervals.empty() && holds_entries && !EntryMayNotBeDue(day, clock_ref.instant, service_now))
    block.error = NoEntryOfDay(day_ref, given, rows_given, block.entries_in_use, local);
  return block;
}

}  // namespace orvek::meterdlms::dlmsreader
