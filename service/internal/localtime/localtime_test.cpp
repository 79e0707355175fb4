#include "localtime/localtime.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"

namespace orvek::localtime {
namespace {

using namespace std::chrono;

SysTime Utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return SysTime(sys_days(year(y) / m / d).time_since_epoch() + hours(hh) + minutes(mm));
}

LocalTime Wall(int y, unsigned m, unsigned d, int hh, int mm) {
  return LocalTime(local_days(year(y) / m / d).time_since_epoch() + hours(hh) + minutes(mm));
}

TEST(LocalTimeTest, OffsetNames) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {180, "UTC+3"},   {0, "UTC+0"},   {330, "UTC+5:30"}, {-90, "UTC-1:30"},
      {45, "UTC+0:45"}, {-60, "UTC-1"}, {-5, "UTC-0:05"},  {1'000'000, "UTC+16666:40"},
  };
  for (const auto& [minutes, name] : cases) EXPECT_EQ(FormatOffsetName(minutes), name);
}

class ApplyFromEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("ORVEK_UTC_OFFSET_MINUTES");
    ::unsetenv("TZ");
    ApplySystemZone();
  }
  // Runs ApplyFromEnv with these variables (nullptr: unset) and returns its log lines.
  std::vector<std::string> Apply(const char* offset, const char* tz) {
    offset ? ::setenv("ORVEK_UTC_OFFSET_MINUTES", offset, 1) : ::unsetenv("ORVEK_UTC_OFFSET_MINUTES");
    tz ? ::setenv("TZ", tz, 1) : ::unsetenv("TZ");
    base::LogCapture capture;
    ApplyFromEnv();
    return capture.Lines();
  }
};

TEST_F(ApplyFromEnvTest, SourcesInOrderWithTheirLogLines) {
  const std::string now = R"(now=\d{4}-\d\d-\d\d \d\d:\d\d )";
  struct Case {
    const char* offset;
    const char* tz;
    std::vector<std::string> patterns;
    std::string zone;
  };
  const Case cases[] = {
      {"+180", "Europe/Berlin", {"localtime: offset=\\+180min \\(UTC\\+3\\) " + now + "UTC\\+3"}, "UTC+3"},
      {" -90 ", nullptr, {"localtime: offset=-90min \\(UTC-1:30\\) " + now + "UTC-1:30"}, "UTC-1:30"},
      {"0", nullptr, {"localtime: offset=\\+0min \\(UTC\\+0\\) " + now + "UTC\\+0"}, "UTC+0"},
      {"3h",
       "Europe/Berlin",
       {R"(localtime: ignore ORVEK_UTC_OFFSET_MINUTES="3h": strconv.Atoi: parsing "3h": invalid syntax)",
        "localtime: TZ=Europe/Berlin " + now + "CES?T"},
       "Europe/Berlin"},
      {"99999999999999999999",
       " Asia/Tokyo ",
       {R"(localtime: ignore ORVEK_UTC_OFFSET_MINUTES="99999999999999999999": strconv.Atoi: parsing "99999999999999999999": value out of range)",
        "localtime: TZ=Asia/Tokyo " + now + "JST"},
       "Asia/Tokyo"},
      {"+",
       "UTC",
       {R"(localtime: ignore ORVEK_UTC_OFFSET_MINUTES="\+": .*invalid syntax)",
        "localtime: TZ=UTC " + now + "UTC"},
       "UTC"},
      {"   ",
       "Mars/Olympus",
       {"localtime: TZ=Mars/Olympus load failed: unknown time zone Mars/Olympus",
        "localtime: system default " + now + ".+"},
       ""},
  };
  for (const auto& c : cases) {
    auto lines = Apply(c.offset, c.tz);
    ASSERT_EQ(lines.size(), c.patterns.size()) << c.offset;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.patterns[i])))
          << lines[i] << "\n  vs " << c.patterns[i];
    }
    if (!c.zone.empty()) {
      EXPECT_EQ(ZoneName(), c.zone);
    }
  }
}

TEST_F(ApplyFromEnvTest, FixedOffsetDrivesLocalTimeAndLogPrefix) {
  Apply("180", nullptr);
  const SysTime t = Utc(2024, 1, 2, 3, 4);
  EXPECT_EQ(OffsetAt(t), 3 * 3600);
  EXPECT_EQ(ToLocal(t).time, Wall(2024, 1, 2, 6, 4));
  EXPECT_EQ(FromLocal(Wall(2024, 1, 2, 6, 4)), t);
  EXPECT_EQ(base::FormatLogPrefixSeconds(t), "2024/01/02 06:04:00 ");
}

TEST_F(ApplyFromEnvTest, NamedZoneFollowsDaylightSaving) {
  ASSERT_TRUE(ApplyZoneName("Europe/Berlin"));
  EXPECT_EQ(OffsetAt(Utc(2024, 1, 15, 12, 0)), 3600);
  EXPECT_EQ(ToLocal(Utc(2024, 1, 15, 12, 0)).abbrev, "CET");
  EXPECT_EQ(OffsetAt(Utc(2024, 7, 15, 12, 0)), 7200);
  EXPECT_EQ(ToLocal(Utc(2024, 7, 15, 12, 0)).abbrev, "CEST");
  // 02:30 does not exist on 31 March: it lands after the change, at 03:30 summer time.
  EXPECT_EQ(FromLocal(Wall(2024, 3, 31, 2, 30)), Utc(2024, 3, 31, 1, 30));
  // 02:30 happens twice on 27 October: the earlier one (summer time).
  EXPECT_EQ(FromLocal(Wall(2024, 10, 27, 2, 30)), Utc(2024, 10, 27, 0, 30));
  EXPECT_EQ(base::LocalOffsetAt(Utc(2024, 7, 15, 12, 0)), 7200);

  auto bad = ApplyZoneName("Nowhere/City");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown time zone Nowhere/City");
  EXPECT_EQ(ZoneName(), "Europe/Berlin");  // unchanged
}

}  // namespace
}  // namespace orvek::localtime
