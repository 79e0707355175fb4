#include "meterdlms/dlmsreader/timetext.h"

#include <gtest/gtest.h>

#include "meterdlms/dlmsreader/readings.h"
#include "meterdlms/dlmsreader/test_zones.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using testing::PlusFiveThirty;
using testing::Utc;

// A text that no date pattern can match, long enough to overflow any naive digit reading.
std::string LongDigits() { return std::string(5000, '9'); }

TEST(TimeTextTest, FormatMeterDateTime) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"06/26/2026 12:05:09 AM", "26.06.2026 00:05:09"},
      {"06/26/2026 01:05 PM", "26.06.2026 13:05:00"},
      {"06/26/2026 12:00:00 PM", "26.06.2026 12:00:00"},
      {"06/26/2026 3:04 pm", "26.06.2026 15:04:00"},
      {"06/26/2026 13:04:00 PM", "26.06.2026 13:04:00"},
      {"06/26/2026 15:04:00", "26.06.2026 15:04:00"},
      {"  06/26/2026  ", "26.06.2026"},
      // The milliseconds the reader writes do not hide the PM behind them.
      {"06/26/2026 03:04:05.120 PM", "26.06.2026 15:04:05"},
      // A prefix match: what follows the form is dropped, a broken time leaves the date.
      {"06/26/2026 03:04:05 PM (meter)", "26.06.2026 15:04:05"},
      {"06/26/2026 123:04", "26.06.2026"},
      {"06/26/20261", "26.06.2026"},
      {" 26.06.2026 15:04 ", "26.06.2026 15:04"},
      {"6/26/2026 03:04 PM", "6/26/2026 03:04 PM"},
      {"", ""},
      {LongDigits(), LongDigits()},
      {LongDigits() + "/26/2026", LongDigits() + "/26/2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMeterDateTime(c.in), c.want) << c.in.substr(0, 40);
}

TEST(TimeTextTest, ParseMeterDateTimeReadsLocalTime) {
  const ZonePtr local = PlusFiveThirty();
  const struct {
    std::string in;
    std::optional<SysTime> want;
  } cases[] = {
      {"06/26/2026 03:00:00 PM", Utc(2026, 6, 26, 9, 30)},
      {"06/26/2026 12:30 AM", Utc(2026, 6, 25, 19, 0)},
      {"06/26/2026", Utc(2026, 6, 25, 18, 30)},
      {"06/26/2026 03:04:05.120 PM", Utc(2026, 6, 26, 9, 34, 5) + std::chrono::milliseconds(120)},
      {"13/26/2026 03:00:00 PM", std::nullopt},
      {"02/30/2026", std::nullopt},
      {"06/26/2026 25:00", std::nullopt},
      {"06/26/9999 03:00:00 PM", std::nullopt},  // beyond the service's time range, no overflow
      {"26.06.2026 15:00:00", std::nullopt},
      {LongDigits(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = ParseMeterDateTime(c.in, local);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.in.substr(0, 40);
    if (t) {
      EXPECT_EQ(t->instant, *c.want) << c.in;
      EXPECT_EQ(t->zone, local);
    }
  }
}

TEST(TimeTextTest, ParseDisplayDateTimeIsLocalMidnight) {
  const ZonePtr local = PlusFiveThirty();
  EXPECT_EQ(ParseDisplayDateTime("26.06.2026 15:04:00", local)->instant, Utc(2026, 6, 25, 18, 30));
  EXPECT_EQ(ParseDisplayDateTime(" 26.06.2026", local)->instant, Utc(2026, 6, 25, 18, 30));
  for (const char* bad : {"", "31.02.2026", "26.06.26", "2026-06-26", "26.06.2026x", "99999999999.06.2026"})
    EXPECT_FALSE(ParseDisplayDateTime(bad, local)) << bad;
}

TEST(TimeTextTest, LoadProfileTimestamps) {
  EXPECT_EQ(NormalizeLoadProfileTimestamp(" {2026-06-26 15:00:00 +0300} rest"), "2026-06-26 15:00:00 +0300");
  EXPECT_EQ(NormalizeLoadProfileTimestamp("{2026-06-26 15:00:00"), "2026-06-26 15:00:00");
  EXPECT_EQ(NormalizeLoadProfileTimestamp("2026-06-26 15:00:00 UTC+03"), "2026-06-26 15:00:00");
  EXPECT_EQ(NormalizeLoadProfileTimestamp("{2026-06-26 15:00:00 UTC}"), "2026-06-26 15:00:00");

  auto with = ParseLoadProfileTimestamp("{2026-06-26 15:00:00 +0300}");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->instant, Utc(2026, 6, 26, 12));
  EXPECT_EQ(with->zone_or_utc().OffsetAt(with->instant), 3 * 3600);
  auto without = ParseLoadProfileTimestamp("2026-06-26 15:00:00 UTC");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->instant, Utc(2026, 6, 26, 15));
  EXPECT_EQ(without->zone_or_utc().OffsetAt(without->instant), 0);
  EXPECT_FALSE(ParseLoadProfileTimestamp("2026-06-26 15:00:00 +3"));
  EXPECT_FALSE(ParseLoadProfileTimestamp("2026-13-26 15:00:00"));
}

TEST(TimeTextTest, ParseProfileTimestampTriesEachForm) {
  const ZonePtr local = PlusFiveThirty();
  const struct {
    std::string in;
    std::optional<SysTime> want;
    int offset;  // of the zone the time is read in
  } cases[] = {
      {"2026-06-26T15:00:00+03:00", Utc(2026, 6, 26, 12), 3 * 3600},
      {"2026-06-26T15:00:00Z", Utc(2026, 6, 26, 15), 0},
      {"06/26/2026 03:00:00 PM", Utc(2026, 6, 26, 9, 30), 330 * 60},
      // The ISO blank time alone is UTC; found inside other words it is local time.
      {"2026-06-26 15:00:00", Utc(2026, 6, 26, 15), 0},
      {"запись 2026-06-26 15:00:00 конец", Utc(2026, 6, 26, 9, 30), 330 * 60},
      {"{2026-06-26 15:00:00 -0130}", Utc(2026, 6, 26, 16, 30), -90 * 60},
      {"", std::nullopt, 0},
      {"   ", std::nullopt, 0},
      {"26.06.2026", std::nullopt, 0},
      {"x 2026-06-26 25:00:00", std::nullopt, 0},
      {LongDigits(), std::nullopt, 0},
      {LongDigits() + "-06-26 15:00:00", std::nullopt, 0},  // the first match has year 9999
      {LongDigits() + " 2026-06-26 15:00:00", Utc(2026, 6, 26, 9, 30), 330 * 60},
  };
  for (const auto& c : cases) {
    const auto t = ParseProfileTimestamp(c.in, local);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.in.substr(0, 40);
    if (t) {
      EXPECT_EQ(t->instant, *c.want) << c.in.substr(0, 40);
      EXPECT_EQ(t->zone_or_utc().OffsetAt(t->instant), c.offset) << c.in.substr(0, 40);
    }
  }
}

TEST(TimeTextTest, MeterLocationAndDisplay) {
  const ZonePtr local = PlusFiveThirty();
  const ZonePtr east = MeterLocationFromTimestamp("2026-06-26 15:00:00 +0300", local);
  EXPECT_EQ(east->Name(), "meter");
  EXPECT_EQ(east->OffsetAt(Utc(2026, 6, 26)), 3 * 3600);
  EXPECT_EQ(MeterLocationFromTimestamp("{2026-01-05 10:00:00 -0130}  ", local)->OffsetAt(Utc(2026, 1, 1)),
            -5400);
  EXPECT_EQ(MeterLocationFromTimestamp("06/26/2026 03:00:00 PM", local), local);
  EXPECT_EQ(MeterLocationFromTimestamp("+03", local), local);

  EXPECT_EQ(FormatLoadProfileTimestampDisplay("2026-06-26 15:00:00 +0300", local), "26.06.2026 15:00");
  EXPECT_EQ(FormatLoadProfileTimestampDisplay("06/26/2026 11:00:00 PM", local), "26.06.2026 23:00");
  EXPECT_EQ(FormatLoadProfileTimestampDisplay(" not a time ", local), "not a time");
  EXPECT_EQ(FormatInstantInLocation("2026-06-26T23:00:00Z", local, local), "27.06.2026 04:30");

  EXPECT_EQ(FormatProfilePeriodDate("2026-06-26T23:30:00Z", local), "26.06.2026");
  EXPECT_EQ(FormatProfilePeriodDate("2026-06-27T01:30:00+03:00", local), "27.06.2026");
  EXPECT_EQ(FormatProfilePeriodDate("06/26/2026 11:30:00 PM", local), "26.06.2026");
  EXPECT_EQ(FormatProfilePeriodDate("02/30/2026", local), "30.02.2026");
  EXPECT_EQ(FormatProfilePeriodDate("  ", local), "");
  EXPECT_EQ(FormatProfilePeriodDate(" abc ", local), "abc");

  EXPECT_EQ(FormatRFC3339Local24(Utc(2026, 6, 26, 20, 45, 7), local), "27.06.2026 02:15:07");
}

TEST(TimeTextTest, RussianMonthNames) {
  EXPECT_EQ(RussianMonthName(1), "Январь");
  EXPECT_EQ(RussianMonthName(6), "Июнь");
  EXPECT_EQ(RussianMonthName(12), "Декабрь");
  EXPECT_EQ(RussianMonthName(13), "%!Month(13)");
  EXPECT_EQ(RussianMonthName(0), "%!Month(0)");
}

TEST(TimeTextTest, ReferenceTimeFromClock) {
  const ZonePtr local = PlusFiveThirty();
  const SysTime now = Utc(2026, 7, 1, 12);
  DataPoint clock;
  clock.value = std::string("06/26/2026 03:00:00 PM");
  clock.value_text = "26.06.2026 15:00:00";
  EXPECT_EQ(ReferenceTimeFromClock(&clock, now, local).instant, Utc(2026, 6, 26, 9, 30));

  clock.value = std::string("garbled");
  EXPECT_EQ(ReferenceTimeFromClock(&clock, now, local).instant, Utc(2026, 6, 25, 18, 30));

  clock.value_text = "garbled";
  EXPECT_EQ(ReferenceTimeFromClock(&clock, now, local).instant, now);

  DataPoint failed;
  failed.error = "read-write denied";
  EXPECT_EQ(ReferenceTimeFromClock(&failed, now, local).instant, now);
  const Time none = ReferenceTimeFromClock(nullptr, now, local);
  EXPECT_EQ(none.instant, now);
  EXPECT_EQ(none.zone, local);
}

}  // namespace
}  // namespace orvek::meterdlms::dlmsreader
