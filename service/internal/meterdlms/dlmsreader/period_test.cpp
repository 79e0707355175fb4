#include "meterdlms/dlmsreader/period.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meterdlms/dlmsreader/profile.h"
#include "meterdlms/dlmsreader/test_zones.h"
#include "meterdlms/dlmsreader/timetext.h"
#include "meterdlms/dlmsreader/values.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using testing::Named;
using testing::PlusFiveThirty;
using testing::Utc;

TEST(ProfileTest, EntryWindows) {
  const struct {
    bool billing;
    uint32_t in_use, default_count, asked;
    EntryWindow want;
  } cases[] = {
      // 100 in use, 35 asked: entries 65..100 read for the first difference, the range starts at 66.
      {true, 100, 12, 35, {66, 65, 36}}, {true, 20, 12, 35, {1, 1, 35}},
      {true, 0, 35, 0, {1, 1, 35}},      {true, 0, 0, 0, {1, 1, 12}},
      {true, 36, 35, 0, {2, 1, 36}},     {true, UINT32_MAX, 35, 0, {UINT32_MAX - 34, UINT32_MAX - 35, 36}},
      {false, 30, 12, 28, {3, 3, 28}},   {false, 0, 28, 0, {1, 1, 28}},
      {false, 0, 0, 0, {1, 1, 28}},      {false, 600, 28, 500, {101, 101, 500}},
  };
  for (const auto& c : cases) {
    const EntryWindow w = c.billing ? BillingEntryWindow(c.in_use, c.default_count, c.asked)
                                    : LoadEntryWindow(c.in_use, c.default_count, c.asked);
    EXPECT_EQ(w.start, c.want.start) << c.in_use << "/" << c.asked;
    EXPECT_EQ(w.first, c.want.first) << c.in_use << "/" << c.asked;
    EXPECT_EQ(w.count, c.want.count) << c.in_use << "/" << c.asked;
  }
}

TEST(ProfileTest, BillingIntervals) {
  const ZonePtr local = PlusFiveThirty();
  const std::vector<std::string> captures = {"0.0.1.0.0.255", "1.0.1.8.0.255"};
  const std::vector<ProfileRow> rows = {
      {10, {"2026-06-01T00:00:00+03:00", "1000"}},
      {11, {"2026-06-02T00:00:00+03:00", "n/a"}},  // skipped, the previous number stays
      {12, {"2026-06-03T00:00:00+03:00", "1500"}},
      {13, {"2026-06-04T00:00:00+03:00", "123,4"}},  // a meter reset: no consumption
      {14, {"2026-06-05T00:00:00+03:00"}},           // no energy cell
      {15, {"2026-06-06T00:00:00+03:00", "1300"}},
  };
  const auto iv = DeriveProfileIntervals(captures, rows, local);
  ASSERT_EQ(iv.size(), 4u);
  EXPECT_EQ(iv[0].entry_index, 10);
  EXPECT_FALSE(iv[0].consumption_wh);
  EXPECT_EQ(iv[0].timestamp_display, "01.06.2026");
  EXPECT_EQ(iv[1].entry_index, 12);
  EXPECT_EQ(iv[1].consumption_wh, 500);
  EXPECT_EQ(iv[2].cumulative_wh, 1234);
  EXPECT_FALSE(iv[2].consumption_wh);
  EXPECT_EQ(iv[3].consumption_wh, 66);

  // The first tariff stands in for the total; without either there are no intervals.
  EXPECT_EQ(DeriveProfileIntervals({"1.0.1.8.1.255"}, {{1, {"5"}}, {2, {"7"}}}, local)[1].consumption_wh, 2);
  EXPECT_TRUE(DeriveProfileIntervals({"0.0.1.0.0.255", "1.0.2.8.0.255"}, rows, local).empty());
  EXPECT_TRUE(DeriveProfileIntervals(captures, {}, local).empty());
}

TEST(ProfileTest, LoadIntervalsSumPerDay) {
  const ZonePtr local = PlusFiveThirty();
  const std::vector<std::string> captures = {"0.0.1.0.0.255", "1.0.1.29.0.255"};
  const std::vector<ProfileRow> rows = {
      {1, {"2026-06-26 22:00:00 +0300", "100"}},
      {2, {"2026-06-26 23:00:00 +0300", "200"}},
      {3, {"no time", "50"}},
      {4, {"2026-06-27 00:00:00 +0300", "300"}},
      {5, {"2026-06-27 01:00:00 +0300", "400"}},
  };
  const auto iv = DeriveLoadProfileIntervals(captures, rows, kLoadValueColumn, local);
  ASSERT_EQ(iv.size(), 5u);
  EXPECT_EQ(iv[1].cumulative_wh, 300);
  EXPECT_EQ(iv[1].timestamp_display, "26.06.2026 23:00");
  EXPECT_EQ(iv[2].cumulative_wh, 50);
  EXPECT_EQ(iv[2].consumption_wh, 50);
  EXPECT_EQ(iv[3].cumulative_wh, 300);
  EXPECT_EQ(iv[4].cumulative_wh, 700);
  EXPECT_TRUE(DeriveLoadProfileIntervals({"0.0.1.0.0.255"}, rows, kLoadValueColumn, local).empty());
}

// The spacing that most neighbouring entries have, taken at least twice, and an hour or a part of
// one that divides it; power cuts, extra captures and a clock set back change nothing.
TEST(ProfileTest, CapturePeriodFromTheEntriesTimeStamps) {
  const ZonePtr local = PlusFiveThirty();
  const auto stamps = [](std::initializer_list<const char*> times) {
    std::vector<ProfileInterval> out;
    int64_t entry = 1;
    for (const char* t : times) {
      ProfileInterval iv;
      iv.entry_index = entry++;
      iv.timestamp = fmt::format("2026-06-26 {}:00 +0300", t);
      out.push_back(iv);
    }
    return out;
  };
  const struct {
    const char* name;
    std::vector<ProfileInterval> in;
    std::optional<uint32_t> want;
  } cases[] = {
      {"half-hourly", stamps({"10:00", "10:30", "11:00", "11:30"}), 1800},
      {"quarter-hourly with a power cut", stamps({"10:00", "10:15", "10:30", "12:45", "13:00"}), 900},
      {"hourly with an extra capture", stamps({"10:00", "11:00", "11:17", "12:00", "13:00"}), 3600},
      {"half-hourly, the clock set back", stamps({"10:00", "10:30", "11:00", "10:40", "11:10", "11:40"}),
       1800},
      {"two-hourly", stamps({"10:00", "12:00", "14:00"}), 7200},
      {"one spacing alone", stamps({"10:00", "10:30"}), std::nullopt},
      {"each apart by another time", stamps({"10:00", "10:20", "10:50", "11:30", "12:20"}), std::nullopt},
      {"40 minutes, no part of an hour", stamps({"10:00", "10:40", "11:20", "12:00"}), std::nullopt},
      {"no time stamp", stamps({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CapturePeriodFromStamps(c.in, local), c.want) << c.name;
}

TEST(PeriodTest, EntriesNeeded) {
  const ZonePtr z = PlusFiveThirty();
  const Time clock = MakeTime(z, 2026, 6, 26, 10, 30);
  const struct {
    Time ref;
    uint32_t month, day;
  } cases[] = {
      {MakeTime(z, 2026, 6, 1), 35, 500},          {MakeTime(z, 2026, 6, 26), 35, 28},
      {MakeTime(z, 2026, 6, 23, 23, 59), 35, 100},  // three days back
      {MakeTime(z, 2026, 4, 10), 97, 500},          // two months back
      {MakeTime(z, 2025, 11, 1), 186, 500},         // seven months back, capped
      {MakeTime(z, 2026, 7, 1), 35, 28},            // later
      {MakeTime(z, 1700, 1, 1), 186, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntriesNeededForMonth(clock, c.ref), c.month) << DottedDate(c.ref);
    EXPECT_EQ(EntriesNeededForHourlyDay(clock, c.ref), c.day) << DottedDate(c.ref);
  }
  // Across the new year: November from January is two months back.
  EXPECT_EQ(EntriesNeededForMonth(MakeTime(z, 2027, 1, 5), MakeTime(z, 2026, 11, 1)), 97u);
  // The wanted day is read in the clock's zone: 20:00Z on the 25th is the 26th at +5:30.
  EXPECT_EQ(EntriesNeededForHourlyDay(clock, Time{Utc(2026, 6, 25, 20), z}), 28u);
  // The day after a spring-forward change is one calendar day back although only 23 hours lie
  // between the two midnights.
  const ZonePtr berlin = Named("Europe/Berlin");
  EXPECT_EQ(EntriesNeededForHourlyDay(MakeTime(berlin, 2026, 3, 30, 10), MakeTime(berlin, 2026, 3, 29)), 52u);

  // The hours from one on: whole hours up to the clock, rounded up, and four more.
  const struct {
    Time from;
    uint32_t want;
  } since[] = {
      {MakeTime(z, 2026, 6, 26, 10), 5}, {MakeTime(z, 2026, 6, 26, 9), 6}, {MakeTime(z, 2026, 6, 25, 23), 16},
      {MakeTime(z, 2026, 6, 26, 11), 4},  // after the clock: a meter behind the player
      {MakeTime(z, 2026, 6, 1), 500},
  };
  for (const auto& c : since)
    EXPECT_EQ(EntriesNeededSince(clock, c.from), c.want) << DottedMinuteTime(c.from);
}

ProfileInterval Hour(int64_t entry, std::string stamp, double wh) {
  ProfileInterval iv;
  iv.entry_index = entry;
  iv.timestamp = std::move(stamp);
  iv.consumption_wh = wh;
  iv.cumulative_wh = wh;
  return iv;
}

TEST(PeriodTest, Calibration) {
  auto hours = [] {
    std::vector<ProfileInterval> v;
    for (int i = 0; i < 4; ++i) v.push_back(Hour(i + 1, "", 2400));
    v.push_back(Hour(9, "", 0));
    v.back().consumption_wh.reset();
    return v;
  };
  auto v = hours();  // 9.6 kWh
  CalibrateHourlyToDailyWh(v, 10000);
  EXPECT_EQ(v[0].consumption_wh, 2400);  // 4 % apart: unchanged
  CalibrateHourlyToDailyWh(v, 11000);    // about 13 % apart: scaled
  EXPECT_DOUBLE_EQ(*v[0].consumption_wh, 2400 * 11000 / 9600.0);
  EXPECT_FALSE(v[4].consumption_wh);
  double sum = 0;
  for (const auto& iv : v) sum += iv.consumption_wh.value_or(0);
  EXPECT_DOUBLE_EQ(sum, 11000);
  for (double total : {0.0, -5.0}) {
    v = hours();
    CalibrateHourlyToDailyWh(v, total);
    EXPECT_EQ(v[0].consumption_wh, 2400);
  }
  std::vector<ProfileInterval> zero = {Hour(1, "", 0)};
  CalibrateHourlyToDailyWh(zero, 5000);
  EXPECT_EQ(zero[0].consumption_wh, 0);
}

TEST(PeriodTest, DuplicateHoursKeepTheLaterEntryInTheFirstPlace) {
  const ZonePtr local = PlusFiveThirty();
  const std::vector<ProfileInterval> in = {
      Hour(39, "06/26/2026 01:00:00 AM", 10),
      Hour(40, "06/26/2026 02:00:00 AM", 20),
      Hour(42, "06/26/2026 03:00:00 AM", 30),
      Hour(41, "06/26/2026 02:30:00 AM", 25),
      Hour(43, "unreadable", 99),
  };
  const auto out = DedupeProfileIntervalsByHour(in, local, local);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].entry_index, 39);
  EXPECT_EQ(out[1].entry_index, 41);
  EXPECT_EQ(out[1].consumption_wh, 25);
  EXPECT_EQ(out[2].entry_index, 42);
}

// Entries of one hour at distinct times are parts of it when the profile is captured more often
// than hourly, and add up under the hour's earliest time stamp; an entry written twice at one time
// still counts once, the later one. An hourly (or unknown) capture period keeps one entry an hour.
// An hour is there only once the meter's entries reach its end, wherever the player's clock stands:
// here the last one, of 03:00, reaches 03:30 (half-hourly) or 03:15 (quarter-hourly), so the hour
// of 03:00 waits, while a quarter-hour lost within the hour of 02:00 does not hold it back.
TEST(PeriodTest, EntriesOfAnHourAddUpWhenCapturedMoreOftenThanHourly) {
  const ZonePtr local = PlusFiveThirty();
  const std::vector<ProfileInterval> in = {
      Hour(1, "06/26/2026 01:00:00 AM", 10), Hour(2, "06/26/2026 01:30:00 AM", 15),
      Hour(3, "06/26/2026 02:00:00 AM", 20), Hour(4, "06/26/2026 02:30:00 AM", 25),
      Hour(5, "06/26/2026 02:30:00 AM", 26),  // 02:30 written again
      Hour(6, "06/26/2026 03:00:00 AM", 30),
  };
  const struct {
    uint32_t capture_period;
    std::vector<int64_t> entries;
    std::vector<double> wh;
  } cases[] = {
      {1800, {1, 3}, {25, 46}},     {900, {1, 3}, {25, 46}},          {3600, {2, 5, 6}, {15, 26, 30}},
      {0, {2, 5, 6}, {15, 26, 30}}, {86400, {2, 5, 6}, {15, 26, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture_period);
    const auto out = DedupeProfileIntervalsByHour(in, local, local, c.capture_period);
    std::vector<int64_t> entries;
    std::vector<double> wh;
    for (const auto& iv : out) {
      entries.push_back(iv.entry_index);
      wh.push_back(iv.consumption_wh.value_or(-1));
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(wh, c.wh);
    if (c.capture_period == 1800) EXPECT_EQ(out[1].timestamp, "06/26/2026 02:00:00 AM");
  }
  // The meter's entries reach further than those given (a later day's): the hour of 03:00, its second
  // half lost, is whole with its first.
  const auto at = [&](int h, int m) { return MakeTime(local, 2026, 6, 26, h, m).instant; };
  EXPECT_EQ(DedupeProfileIntervalsByHour(in, local, local, 1800, at(3, 59)).size(), 2u);
  const auto past = DedupeProfileIntervalsByHour(in, local, local, 1800, at(4, 30));
  ASSERT_EQ(past.size(), 3u);
  EXPECT_EQ(past[2].consumption_wh, 30);
  // An entry given that reaches further than `written_until` says counts too.
  EXPECT_EQ(DedupeProfileIntervalsByHour(in, local, local, 3600, at(3, 10)).size(), 3u);
}

TEST(PeriodTest, SortByTimeElseByEntry) {
  const ZonePtr local = PlusFiveThirty();
  std::vector<ProfileInterval> v = {Hour(3, "06/26/2026 03:00:00 AM", 0),
                                    Hour(1, "06/26/2026 05:00:00 AM", 0),
                                    Hour(2, "06/26/2026 04:00:00 AM", 0)};
  SortProfileIntervals(v, local);
  EXPECT_EQ(v[0].entry_index, 3);
  EXPECT_EQ(v[1].entry_index, 2);
  EXPECT_EQ(v[2].entry_index, 1);
  std::vector<ProfileInterval> mixed = {Hour(5, "x", 0), Hour(4, "y", 0),
                                        Hour(2, "06/26/2026 04:00:00 AM", 0)};
  SortProfileIntervals(mixed, local);
  EXPECT_EQ(mixed[0].entry_index, 2);
  EXPECT_EQ(mixed[2].entry_index, 5);
  // Equal times keep their order.
  std::vector<ProfileInterval> repeated = {Hour(5, "06/26/2026 03:00:00 AM", 0),
                                           Hour(4, "06/26/2026 03:00:00 AM", 0),
                                           Hour(3, "06/26/2026 02:00:00 AM", 0), Hour(1, "z", 0)};
  SortProfileIntervals(repeated, local);
  std::vector<int64_t> order;
  for (const auto& iv : repeated) order.push_back(iv.entry_index);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 3, 5, 4}));
}

// An hourly block as the load profile reader leaves it, one row per interval.
ProfileBlock HourlyBlock(const std::vector<ProfileInterval>& intervals) {
  ProfileBlock b;
  b.profile_kind = "hourly_load";
  b.columns = {"0.0.1.0.0.255", "1.0.1.29.0.255"};
  b.intervals = intervals;
  for (const auto& iv : intervals)
    b.rows.push_back({iv.entry_index, {iv.timestamp, FormatFloat(*iv.consumption_wh)}});
  return b;
}

TEST(PeriodTest, HourlyDayAtPlusFiveThirty) {
  // The service at +5:30 reads the meter's texts in its own zone: the day runs 00:00 to 23:00 local.
  const ZonePtr local = PlusFiveThirty();
  std::vector<ProfileInterval> in = {Hour(1, "06/25/2026 11:00:00 PM", 500)};
  for (int h = 0; h < 24; ++h) {
    const int h12 = h % 12 == 0 ? 12 : h % 12;
    in.push_back(Hour(2 + h, fmt::format("06/26/2026 {:02d}:00:00 {}", h12, h < 12 ? "AM" : "PM"), 100 + h));
  }
  in.push_back(Hour(26, "06/27/2026 12:00:00 AM", 700));
  ProfileBlock b = HourlyBlock(in);
  const Time day = MakeTime(local, 2026, 6, 26);
  FinalizeHourlyIntervals(b, day, std::nullopt, local);
  ASSERT_EQ(b.intervals.size(), 24u);
  EXPECT_EQ(b.intervals.front().timestamp_display, "26.06.2026 00:00");
  EXPECT_EQ(b.intervals.back().timestamp_display, "26.06.2026 23:00");
  EXPECT_EQ(b.intervals.back().cumulative_wh, 24 * 100 + 23 * 24 / 2);
  ASSERT_EQ(b.rows.size(), 24u);
  EXPECT_EQ(b.rows.front().index, 2);

  // Time stamps with an offset are read in the meter's zone, whatever the service's zone.
  std::vector<ProfileInterval> offset;
  for (int h = 0; h < 24; ++h)
    offset.push_back(Hour(h + 1, fmt::format("2026-06-26 {:02d}:00:00 +0300", h), 10));
  ProfileBlock ob = HourlyBlock(offset);
  FinalizeHourlyIntervals(ob, Time{Utc(2026, 6, 26, 12), local}, 480.0, local);
  ASSERT_EQ(ob.intervals.size(), 24u);
  EXPECT_EQ(ob.intervals[0].timestamp_display, "26.06.2026 00:00");
  EXPECT_DOUBLE_EQ(*ob.intervals[0].consumption_wh, 20);  // calibrated to 480 Wh
  EXPECT_DOUBLE_EQ(ob.intervals.back().cumulative_wh, 480);
}

TEST(PeriodTest, HourlyDayOnDaylightSavingChanges) {
  const ZonePtr berlin = Named("Europe/Berlin");
  // Spring forward (29 March 2026): 02:00 does not exist, the meter writes 23 hours.
  const auto us_clock = [](int month, int day, int h) {
    const int h12 = h % 12 == 0 ? 12 : h % 12;
    return fmt::format("{:02d}/{:02d}/2026 {:02d}:00:00 {}", month, day, h12, h < 12 ? "AM" : "PM");
  };
  std::vector<ProfileInterval> spring;
  for (int h = 0; h < 24; ++h) {
    if (h != 2) spring.push_back(Hour(static_cast<int64_t>(spring.size()) + 1, us_clock(3, 29, h), 100));
  }
  ProfileBlock sb = HourlyBlock(spring);
  FinalizeHourlyIntervals(sb, MakeTime(berlin, 2026, 3, 29), std::nullopt, berlin);
  EXPECT_EQ(sb.intervals.size(), 23u);
  EXPECT_EQ(sb.intervals.back().cumulative_wh, 2300);

  // Fall back (25 October 2026): the meter writes 02:00 twice in its local texts; both read as the
  // same hour and the later entry stays.
  std::vector<ProfileInterval> autumn;
  for (int h = 0; h < 24; ++h) {
    const std::string stamp = us_clock(10, 25, h);
    autumn.push_back(Hour(static_cast<int64_t>(autumn.size()) + 1, stamp, 100));
    if (h == 2) autumn.push_back(Hour(static_cast<int64_t>(autumn.size()) + 1, stamp, 150));
  }
  ASSERT_EQ(autumn.size(), 25u);
  ProfileBlock ab = HourlyBlock(autumn);
  FinalizeHourlyIntervals(ab, MakeTime(berlin, 2026, 10, 25), std::nullopt, berlin);
  ASSERT_EQ(ab.intervals.size(), 24u);
  EXPECT_EQ(ab.intervals[2].entry_index, 4);
  EXPECT_EQ(ab.intervals[2].consumption_wh, 150);
  EXPECT_EQ(ab.intervals[2].timestamp_display, "25.10.2026 02:00");
  EXPECT_EQ(ab.intervals.back().cumulative_wh, 23 * 100 + 150);
}

TEST(PeriodTest, HourlyRowsWithoutTimeStampsGiveNoIntervals) {
  const ZonePtr local = PlusFiveThirty();
  ProfileBlock b = HourlyBlock({Hour(1, "", 10), Hour(2, "", 20)});
  b.columns = {"1.0.1.29.0.255"};
  for (auto& r : b.rows) r.values = {"10"};
  FinalizeHourlyIntervals(b, MakeTime(local, 2026, 6, 26), 30.0, local);
  EXPECT_TRUE(b.intervals.empty());
  EXPECT_EQ(b.rows.size(), 2u);  // no clock column: the rows stay
}

TEST(PeriodTest, MonthNarrowingAndDailyTotal) {
  const ZonePtr local = PlusFiveThirty();
  ProfileBlock b;
  b.columns = {"0.0.1.0.0.255", "1.0.1.8.0.255"};
  const char* stamps[] = {"2026-05-31T00:00:00+03:00", "2026-06-02T00:00:00+03:00",
                          "2026-06-01T00:00:00+03:00", "2026-07-01T00:00:00+03:00"};
  const double consumption[] = {5, 20, 10, 40};
  for (int i = 0; i < 4; ++i) {
    ProfileInterval iv = Hour(i + 1, stamps[i], 0);
    iv.consumption_wh = consumption[i];
    iv.cumulative_wh = 1e6;
    iv.timestamp_display = FormatProfilePeriodDate(stamps[i], local);
    b.intervals.push_back(iv);
    b.rows.push_back({i + 1, {stamps[i], "1"}});
  }
  NarrowToMonth(b, "Ежесуточные показания", MakeTime(local, 2026, 6, 1), local);
  EXPECT_EQ(b.period_ref, "2026-06");
  EXPECT_EQ(b.title, "Ежесуточные показания — Июнь 2026");
  EXPECT_EQ(b.period_hint, "Расход за сутки за Июнь 2026. Накопительный итог — сумма с 1-го числа месяца.");
  ASSERT_EQ(b.intervals.size(), 2u);
  EXPECT_EQ(b.intervals[0].entry_index, 3);  // sorted by time
  EXPECT_EQ(b.intervals[0].cumulative_wh, 10);
  EXPECT_EQ(b.intervals[1].cumulative_wh, 30);
  ASSERT_EQ(b.rows.size(), 2u);
  EXPECT_EQ(b.rows[0].index, 2);
}

// A daily entry holds the meter's energy register when it was taken: a day's total is the energy
// between the entry at its start and the entry that closes it, whatever captures lie between.
TEST(PeriodTest, DailyTotalRunsFromTheDaysStartToTheEntryThatClosesIt) {
  const ZonePtr z = FixedZone("UTC+3", 3 * 3600);
  const auto block = [](std::vector<std::pair<std::string, double>> entries) {
    ProfileBlock b;
    for (auto& [stamp, register_wh] : entries) {
      ProfileInterval iv = Hour(static_cast<int64_t>(b.intervals.size()) + 1, stamp, 0);
      iv.cumulative_wh = register_wh;
      b.intervals.push_back(std::move(iv));
    }
    return b;
  };
  // Midnight entries at +3: the register goes down on the 3rd (a reset), the 4th is missing (the
  // meter was off), and on the 10th the meter took an extra entry at 10:00 (power-up, a clock
  // change or a reading on demand); on the 20th such an entry stands where the closing one is missing.
  const ProfileBlock midnights = block({{"2026-06-01 00:00:00 +0300", 1000},
                                        {"2026-06-02 00:00:00 +0300", 1020},
                                        {"2026-06-03 00:00:00 +0300", 5},
                                        {"2026-06-05 00:00:00 +0300", 55},
                                        {"2026-06-06 00:00:00 +0300", 115},
                                        {"2026-06-10 00:00:00 +0300", 20000},
                                        {"2026-06-10 10:00:00 +0300", 25416},
                                        {"2026-06-11 00:00:00 +0300", 33000},
                                        {"2026-06-20 00:00:00 +0300", 40000},
                                        {"2026-06-20 07:30:00 +0300", 40300},
                                        {"2026-06-30 00:00:00 +0300", 50000},
                                        {"2026-07-01 00:00:00 +0300", 50310}});
  // Entries taken at the end of each day instead.
  const ProfileBlock evenings =
      block({{"05/31/2026 11:59:59 PM", 5}, {"06/01/2026 11:59:59 PM", 16}, {"06/02/2026 11:59:59 PM", 38}});
  const struct {
    const ProfileBlock* b;
    int month, day;
    std::optional<double> want;
  } cases[] = {
      {&midnights, 6, 1, 20},
      {&midnights, 6, 2, std::nullopt},  // the register went down
      {&midnights, 6, 3, std::nullopt},  // no entry closes it
      {&midnights, 6, 4, std::nullopt},  // no entry at its start
      {&midnights, 6, 5, 60},
      {&midnights, 6, 6, std::nullopt},
      {&midnights, 6, 10, 13000},         // not the 5,416 Wh up to the extra entry
      {&midnights, 6, 20, std::nullopt},  // the 07:30 entry does not close the day
      {&midnights, 6, 30, 310},           // closed by the first entry of July
      {&evenings, 6, 1, 11},
      {&evenings, 6, 2, 22},
      {&evenings, 5, 31, std::nullopt},  // nothing before its entry
  };
  for (const auto& c : cases) {
    const Time day = MakeTime(z, 2026, c.month, c.day, 15);  // any time of the day
    EXPECT_EQ(FindDailyConsumptionWh(*c.b, day, z), c.want) << DottedDate(day);
  }

  // The day of the extra entry: 24 hours of 500 Wh are scaled to the day's 13,000 Wh.
  std::vector<ProfileInterval> hours;
  for (int h = 0; h < 24; ++h)
    hours.push_back(Hour(h + 1, fmt::format("2026-06-10 {:02d}:00:00 +0300", h), 500));
  ProfileBlock day = HourlyBlock(hours);
  const Time tenth = MakeTime(z, 2026, 6, 10);
  FinalizeHourlyIntervals(day, tenth, FindDailyConsumptionWh(midnights, tenth, z), z);
  ASSERT_EQ(day.intervals.size(), 24u);
  EXPECT_DOUBLE_EQ(*day.intervals[0].consumption_wh, 13000.0 / 24);
  EXPECT_DOUBLE_EQ(day.intervals.back().cumulative_wh, 13000);
}

}  // namespace
}  // namespace orvek::meterdlms::dlmsreader
