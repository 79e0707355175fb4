#include "plugins/brightnessfilter/brightnessfilter.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "localtime/localtime.h"
#include "plugincatalog/plugincatalog.h"
#include "pluginhost/pluginhost.h"
#include "runtime/registry.h"
#include "telemetry/testing.h"

namespace orvek::plugins::brightnessfilter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

int Clock(std::string_view hhmm) { return *ParseClock(hhmm); }

TEST(Intervals, TargetsFollowTheTimetable) {
  struct Case {
    const char* config;
    const char* at;
    double want;
  };
  const char* overnight =
      R"({"intervals":[{"start_time":"22:00","end_time":"06:00","dim_percent":50},
                       {"start_time":"00:00","end_time":"00:00","dim_percent":80}]})";
  const char* evening = R"({"intervals":[{"start_time":"18:00","end_time":"00:00","dim_percent":30}]})";
  const char* ranked =
      R"({"intervals":[{"start_time":"08:00","end_time":"20:00","dim_percent":20,"sort_order":1},
                       {"start_time":"12:00","end_time":"14:00","dim_percent":60,"sort_order":2}]})";
  const char* same_rank =
      R"({"intervals":[{"start_time":"12:00","end_time":"14:00","dim_percent":60,"sort_order":1},
                       {"start_time":"08:00","end_time":"20:00","dim_percent":20,"sort_order":1}]})";
  const char* same_start =
      R"({"intervals":[{"start_time":"12:00","end_time":"13:00","dim_percent":10},
                       {"start_time":"12:00","end_time":"14:00","dim_percent":70}]})";
  const char* clamped =
      R"({"intervals":[{"start_time":"01:00","end_time":"02:00","dim_percent":150},
                       {"start_time":"03:00","end_time":"04:00","dim_percent":-5}]})";
  const Case cases[] = {
      {overnight, "23:30", 50},  {overnight, "05:59", 50}, {overnight, "06:00", 0},  {overnight, "12:00", 0},
      {evening, "18:00", 30},    {evening, "23:59", 30},   {evening, "00:00", 0},    {evening, "17:59", 0},
      {ranked, "13:00", 60},     {ranked, "14:00", 20},    {same_rank, "13:00", 60}, {same_rank, "07:59", 0},
      {same_start, "12:30", 70}, {clamped, "01:30", 100},  {clamped, "03:30", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " in " + c.config);
    auto intervals = ParseIntervals(c.config);
    ASSERT_TRUE(intervals) << intervals.error().message();
    EXPECT_EQ(TargetDimAtMinute(*intervals, Clock(c.at)), c.want);
  }
  EXPECT_EQ(TargetDimAtMinute({}, 600), 0);
}

TEST(Intervals, TargetUsesTheLocalMinute) {
  localtime::ApplyOffsetMinutes(180);
  auto intervals =
      ParseIntervals(R"({"intervals":[{"start_time":"22:00","end_time":"06:00","dim_percent":50}]})");
  ASSERT_TRUE(intervals);
  const auto day = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1);
  EXPECT_EQ(TargetDim(*intervals, day + 19h + 30min), 50);  // 22:30 local
  EXPECT_EQ(TargetDim(*intervals, day + 18h + 59min), 0);   // 21:59 local
  localtime::ApplyOffsetMinutes(0);
}

TEST(Intervals, ClockTexts) {
  EXPECT_EQ(ParseClock("7:5"), 7 * 60 + 5);
  EXPECT_EQ(ParseClock(" 07 : 05 "), 7 * 60 + 5);
  EXPECT_EQ(ParseClock("0023:0059"), 23 * 60 + 59);
  const std::pair<const char*, const char*> bad[] = {
      {"24:00", "hour: out of range"},
      {"12:60", "minute: out of range"},
      {"12", "expected hh:mm, got \"12\""},
      {"12:00:00", "expected hh:mm, got \"12:00:00\""},
      {"ab:cd", "hour: not numeric"},
      {"", "expected hh:mm, got \"\""},
      {":30", "hour: empty"},
      {"99999999999999999999:00", "hour: out of range"},
  };
  for (auto [text, want] : bad) {
    auto got = ParseClock(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(Intervals, ParseErrorsNameTheInterval) {
  auto got = ParseIntervals(R"({"intervals":[{"start_time":"1:00","end_time":"2:00"},
                                             {"start_time":"1:00","end_time":"24:00"}]})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "intervals[1].end_time: hour: out of range");
  got = ParseIntervals(R"({"intervals":[{"end_time":"2:00"}]})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "intervals[0].start_time: expected hh:mm, got \"\"");
  EXPECT_FALSE(ParseIntervals("{"));
  EXPECT_FALSE(
      ParseIntervals(R"({"intervals":[{"start_time":"1:00","end_time":"2:00","dim_percent":"50"}]})"));
  EXPECT_THAT(*ParseIntervals(""), IsEmpty());
  EXPECT_THAT(*ParseIntervals("null"), IsEmpty());
  EXPECT_THAT(*ParseIntervals("{}"), IsEmpty());
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localtime::ApplyOffsetMinutes(0);
    ASSERT_TRUE(config::Save({.player_id = "p1", .token = "t1"}));
  }
  void Catalogue(std::string config, bool active = true, bool player_hours_only = false) {
    ASSERT_TRUE(plugins::SaveSnapshot({{.system_name = "brightness_filter",
                                        .is_active = active,
                                        .player_hours_only = player_hours_only,
                                        .config = std::move(config)}}));
  }
  // A timetable dimming `dim` percent all day long but for one minute before midnight.
  static std::string AllDay(double dim) {
    return fmt::format(R"({{"intervals":[{{"start_time":"00:00","end_time":"23:59","dim_percent":{}}}]}})",
                       dim);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  telemetry::testing::DataRoot root_{"brightness"};
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool playing_ = true;
  Plugin filter_{[this] { return playing_; }, Transition(kFadeDuration),
                 [this](std::string_view level, std::string_view message) {
                   std::lock_guard lock(mu_);
                   lines_.push_back(fmt::format("{} {}", level, message));
                 }};
  const base::SysTime t0_ = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h;
};

TEST_F(FilterTest, FadesOverNinetySecondsOnTheCosine) {
  Catalogue(AllDay(40));
  filter_.Tick(t0_);
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] fade 0% → 40% (90s)"));
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(false, 0.0));

  filter_.Tick(t0_ + 45s);
  auto [active, dim] = filter_.Snapshot();
  EXPECT_TRUE(active);
  EXPECT_NEAR(dim, 20, 1e-9);
  filter_.Tick(t0_ + 60s);
  EXPECT_NEAR(filter_.Snapshot().second, 30, 1e-9);  // 40 * (0.5 - 0.5 cos(2π/3))
  EXPECT_THAT(Lines(), IsEmpty());

  for (auto at : {90s, 91s, 120s}) filter_.Tick(t0_ + at);
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(true, 40.0));
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] dim 40%"));
}

TEST_F(FilterTest, SmallMovesAndChangesNearTheLevelReached) {
  Catalogue(AllDay(40));
  filter_.Tick(t0_);
  filter_.Tick(t0_ + 45s);  // level 20
  Lines();

  // Within 0.05 of the last target: no change, the fade carries on.
  Catalogue(AllDay(40.04));
  filter_.Tick(t0_ + 46s);
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_GT(filter_.Snapshot().second, 20);

  // A new target near the level reached mid-fade is taken at once, without a fade line.
  const double reached = filter_.Snapshot().second;
  Catalogue(AllDay(std::round(reached * 100) / 100));
  filter_.Tick(t0_ + 46s);
  EXPECT_THAT(Lines(),
              ElementsAre(fmt::format("INFO [brightness] dim {}%", static_cast<int>(std::round(reached)))));
  EXPECT_NEAR(filter_.Snapshot().second, reached, 0.05);
  filter_.Tick(t0_ + 200s);
  EXPECT_THAT(Lines(), IsEmpty());

  // A new target mid-fade starts a new fade from the level reached.
  Catalogue(AllDay(80));
  filter_.Tick(t0_ + 300s);
  filter_.Tick(t0_ + 330s);
  Catalogue(AllDay(10));
  const double mid = filter_.Snapshot().second;
  filter_.Tick(t0_ + 331s);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], fmt::format("INFO [brightness] fade {:.0f}% → 10% (90s)", mid));
}

TEST_F(FilterTest, ClockSetBackMidFadeNeverOvershoots) {
  Catalogue(AllDay(60));
  filter_.Tick(t0_);
  filter_.Tick(t0_ + 30s);
  const double reached = filter_.Snapshot().second;
  for (auto back : {-10min, -9min, -8min, -7min}) {
    filter_.Tick(t0_ + back);
    const double dim = filter_.Snapshot().second;
    EXPECT_GE(dim, reached - 1e-9);
    EXPECT_LE(dim, 60);
  }
  filter_.Tick(t0_ - 7min + 90s);
  EXPECT_EQ(filter_.Snapshot().second, 60);
}

TEST_F(FilterTest, PlayingHoursOnlyAndTheEndOfPlayback) {
  Catalogue(AllDay(50), true, /*player_hours_only=*/true);
  playing_ = false;
  filter_.Tick(t0_);
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(false, 0.0));
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] dim 0%"));

  playing_ = true;
  filter_.Tick(t0_ + 1s);
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] fade 0% → 50% (90s)"));
  filter_.Tick(t0_ + 100s);
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(true, 50.0));
  Lines();

  // A start of playback changes nothing; an end drops to no dimming at once, the active flag kept.
  filter_.OnScheduleTransition({.active = true});
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(true, 50.0));
  filter_.OnScheduleTransition({.active = false});
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(false, 0.0));
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] dim 0%"));

  // Playback back on: a fade from 0 again.
  filter_.Tick(t0_ + 101s);
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] fade 0% → 50% (90s)"));

  // Without the playing-hours limit an end of playback keeps the level (and the inactive flag of
  // the entry is not what decides).
  filter_.Tick(t0_ + 300s);
  Catalogue(AllDay(50), true, false);
  filter_.OnScheduleTransition({.active = false});
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(true, 50.0));
  Catalogue(AllDay(50), /*active=*/false, true);
  filter_.OnScheduleTransition({.active = false});
  EXPECT_EQ(filter_.Snapshot().second, 0.0);
}

TEST_F(FilterTest, NoUsableConfigurationHoldsZeroAndLogsItOnce) {
  for (int i = 0; i < 5; ++i) filter_.Tick(t0_ + i * 1s);
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] dim 0%"));
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(false, 0.0));

  Catalogue(AllDay(30));
  filter_.Tick(t0_ + 10s);
  filter_.Tick(t0_ + 200s);
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(true, 30.0));
  Lines();
  // A bad clock text spoils the whole timetable: back to 0 at once, not active.
  Catalogue(R"({"intervals":[{"start_time":"25:00","end_time":"06:00","dim_percent":50}]})");
  filter_.Tick(t0_ + 201s);
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(false, 0.0));
  EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] dim 0%"));

  // An inactive entry, or a player in local mode, is no configuration either.
  Catalogue(AllDay(30), /*active=*/false);
  filter_.Tick(t0_ + 202s);
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(false, 0.0));
  Catalogue(AllDay(30));
  ASSERT_TRUE(config::Save({.mode = "local", .player_id = "p1", .token = "t1"}));
  filter_.Tick(t0_ + 203s);
  EXPECT_EQ(filter_.Snapshot(), std::make_pair(false, 0.0));
  EXPECT_EQ(GateCloudLinked(base::Background()), "unlinked");
}

// Wired to the job registry as the service wires it: whenever the filter stops applying, the next
// tick drops the dimming at once, whatever took it out of force.
TEST_F(FilterTest, StopsDimmingWhenItNoLongerApplies) {
  base::FakeClock clock(t0_);
  runtime::Registry registry{nullptr,
                             {.clock = &clock, .emit = [](auto, auto) {}, .debug = [] { return false; }}};
  auto filter = std::make_shared<Plugin>(nullptr, Transition(kFadeDuration),
                                         [this](std::string_view level, std::string_view message) {
                                           std::lock_guard lock(mu_);
                                           lines_.push_back(fmt::format("{} {}", level, message));
                                         });
  pluginhost::Wire({.brightness = filter}, registry, &clock);
  const config::File linked{.player_id = "p1", .token = "t1"};
  struct Case {
    const char* what;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"entry inactive", [&] { Catalogue(AllDay(50), /*active=*/false); }},
      {"entry gone", [&] { ASSERT_TRUE(plugins::SaveSnapshot({})); }},
      {"unlinked", [&] { ASSERT_TRUE(config::Save({})); }},
      {"local mode", [&] { ASSERT_TRUE(config::Save({.mode = "local", .player_id = "p1", .token = "t1"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(config::Save(linked));
    Catalogue(AllDay(50));
    for (int s = 0; s <= 90; ++s) {
      registry.RunPass(base::Context());
      clock.Advance(1s);
    }
    ASSERT_EQ(filter->Snapshot(), std::make_pair(true, 50.0));
    Lines();

    c.stop();
    registry.RunPass(base::Context());
    EXPECT_EQ(filter->Snapshot(), std::make_pair(false, 0.0));
    EXPECT_THAT(Lines(), ElementsAre("INFO [brightness] dim 0%"));
    clock.Advance(1s);
  }
  EXPECT_TRUE(registry.WaitIdle());
}

}  // namespace
}  // namespace orvek::plugins::brightnessfilter
