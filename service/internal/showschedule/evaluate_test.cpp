#include "showschedule/evaluate.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timestamp.h"
#include "showschedule/named_zone_for_test.h"

namespace orvek::showschedule {
namespace {

using testing::NamedZone;

using testing::Berlin;

struct Wall {
  int y;
  unsigned mo, d;
  int h, mi, s;
};

SysTime At(const Wall& w) { return Berlin().At(w.y, w.mo, w.d, w.h, w.mi, w.s); }

Slot Timed(std::string id, std::string playlist, std::string start, std::string end, std::int64_t z = 0) {
  return Slot{.id = std::move(id),
              .playlist_id = std::move(playlist),
              .start_time = std::move(start),
              .end_time = std::move(end),
              .z = z};
}

Slot AllDay(std::string id, std::string playlist, std::int64_t z = 0) {
  return Slot{.id = std::move(id), .playlist_id = std::move(playlist), .z = z};
}

Slot Dated(std::string playlist, std::string from, std::string to) {
  return Slot{.id = "d",
              .playlist_id = std::move(playlist),
              .effective_from_date = std::move(from),
              .effective_to_date = std::move(to)};
}

Slot OnDays(std::string playlist, std::vector<std::int64_t> days) {
  return Slot{.id = "w", .playlist_id = std::move(playlist), .days_of_week = std::move(days)};
}

// 2024-05-15 is a Wednesday; no clock change near it in Berlin.
constexpr Wall kNoon{2024, 5, 15, 12, 0, 0};

struct Case {
  const char* name;
  std::vector<Slot> slots;
  Wall at;
  PlaybackState want;
};

const PlaybackState kIdle{};
PlaybackState On(std::string playlist, std::string label) {
  return {true, std::move(playlist), std::move(label)};
}

TEST(PlaybackStateAtTest, Table) {
  const std::vector<Case> cases = {
      // Stacking order and ties.
      {"higher z wins standing last", {AllDay("a", "P3", 3), AllDay("b", "P5", 5)}, kNoon, On("P5", "P5")},
      {"higher z wins standing first", {AllDay("b", "P5", 5), AllDay("a", "P3", 3)}, kNoon, On("P5", "P5")},
      {"equal z: greater id wins", {AllDay("b", "PB", 1), AllDay("a", "PA", 1)}, kNoon, On("PB", "PB")},
      {"equal z: greater id wins later", {AllDay("a", "PA", 1), AllDay("b", "PB", 1)}, kNoon, On("PB", "PB")},
      {"equal z and id: first wins", {AllDay("x", "P1", 1), AllDay("x", "P2", 1)}, kNoon, On("P1", "P1")},
      {"ids compare byte by byte",
       {AllDay("Z", "upper", 1), AllDay("a", "lower", 1)},
       kNoon,
       On("lower", "lower")},
      {"inactive higher z does not win",
       {AllDay("a", "P", 1), Timed("b", "Q", "01:00", "02:00", 9)},
       kNoon,
       On("P", "P")},
      {"blank playlist never plays", {AllDay("a", "  \t", 9)}, kNoon, kIdle},
      {"blank playlist is skipped, not a candidate",
       {AllDay("z", " ", 9), AllDay("a", "P", 1)},
       kNoon,
       On("P", "P")},
      {"empty graph", {}, kNoon, kIdle},

      // Daily windows.
      {"08:00-24:00 open at 08:00:00",
       {Timed("a", "P", "08:00", "24:00")},
       {2024, 5, 15, 8, 0, 0},
       On("P", "P 08:00\u201324:00")},
      {"08:00-24:00 closed just before",
       {Timed("a", "P", "08:00", "24:00")},
       {2024, 5, 15, 7, 59, 59},
       kIdle},
      {"08:00-24:00 open at 23:59:59",
       {Timed("a", "P", "08:00", "24:00")},
       {2024, 5, 15, 23, 59, 59},
       On("P", "P 08:00\u201324:00")},
      {"08:00-24:00 closed at next midnight",
       {Timed("a", "P", "08:00", "24:00")},
       {2024, 5, 16, 0, 0, 0},
       kIdle},
      {"24:00:00 is 24:00 too",
       {Timed("a", "P", "08:00", "24:00:00")},
       {2024, 5, 15, 23, 0, 0},
       On("P", "P 08:00\u201324:00:00")},
      {"22:00-02:00 does not wrap (late)",
       {Timed("a", "P", "22:00", "02:00")},
       {2024, 5, 15, 23, 0, 0},
       kIdle},
      {"22:00-02:00 does not wrap (early)",
       {Timed("a", "P", "22:00", "02:00")},
       {2024, 5, 15, 1, 0, 0},
       kIdle},
      {"10:00-10:00 never opens", {Timed("a", "P", "10:00", "10:00")}, {2024, 5, 15, 10, 0, 0}, kIdle},
      {"end is exclusive", {Timed("a", "P", "08:00", "12:00")}, kNoon, kIdle},
      {"unreadable start: open all day",
       {Timed("a", "P", "abc", "18:00")},
       {2024, 5, 15, 20, 0, 0},
       On("P", "P abc\u201318:00")},
      {"start 24:00 is unreadable: open all day",
       {Timed("a", "P", "24:00", "24:00")},
       {2024, 5, 15, 3, 0, 0},
       On("P", "P 24:00\u201324:00")},
      {"one time only: untimed", {Timed("a", "P", "08:00", " ")}, {2024, 5, 15, 3, 0, 0}, On("P", "P")},
      {"seconds: closed before 08:00:30",
       {Timed("a", "P", "08:00:30", "08:01")},
       {2024, 5, 15, 8, 0, 29},
       kIdle},
      {"seconds: open from 08:00:30",
       {Timed("a", "P", "08:00:30", "08:01")},
       {2024, 5, 15, 8, 0, 30},
       On("P", "P 08:00:30\u201308:01")},
      {"one-digit hour 8:05",
       {Timed("a", "P", "8:05", "9:00")},
       {2024, 5, 15, 8, 5, 0},
       On("P", "P 8:05\u20139:00")},
      {"one-digit hour 8:05, before", {Timed("a", "P", "8:05", "9:00")}, {2024, 5, 15, 8, 4, 59}, kIdle},
      {"8:5 is unreadable: open all day",
       {Timed("a", "P", "8:5", "9:00")},
       {2024, 5, 15, 3, 0, 0},
       On("P", "P 8:5\u20139:00")},
      {"text after the time is ignored",
       {Timed("a", "P", "08:00 am", "09:00xyz")},
       {2024, 5, 15, 9, 0, 0},
       kIdle},
      {"blanks around times",
       {Timed("a", "P", " 08:00 ", " 09:00 ")},
       {2024, 5, 15, 8, 30, 0},
       On("P", "P  08:00 \u2013 09:00 ")},

      // Dates.
      {"to-date today: active all day",
       {Dated("P", "", "2024-05-15")},
       {2024, 5, 15, 23, 59, 59},
       On("P", "P")},
      {"to-date yesterday", {Dated("P", "", "2024-05-14")}, kNoon, kIdle},
      {"from-date today", {Dated("P", "2024-05-15", "")}, {2024, 5, 15, 0, 0, 0}, On("P", "P")},
      {"from-date after today", {Dated("P", "2024-05-16", "")}, kNoon, kIdle},
      {"from-date with month 13", {Dated("P", "2024-13-01", "")}, kNoon, kIdle},
      {"to-date that does not exist", {Dated("P", "", "2024-02-30")}, {2024, 2, 1, 12, 0, 0}, kIdle},
      {"date with one-digit month", {Dated("P", "2024-5-01", "")}, kNoon, kIdle},
      {"dates with blanks around", {Dated("P", " 2024-05-15 ", "\t2024-05-15 ")}, kNoon, On("P", "P")},
      {"29 February in a leap year",
       {Dated("P", "2024-02-29", "2024-02-29")},
       {2024, 2, 29, 12, 0, 0},
       On("P", "P")},

      // Weekdays, taken in the zone: 00:30 on Monday in Berlin is still Sunday in UTC.
      {"Monday only, on a Monday", {OnDays("P", {0})}, {2024, 5, 13, 0, 30, 0}, On("P", "P")},
      {"Monday only, on a Wednesday", {OnDays("P", {0})}, kNoon, kIdle},
      {"Sunday is 6", {OnDays("P", {6})}, {2024, 5, 19, 23, 30, 0}, On("P", "P")},
      {"7 never matches", {OnDays("P", {7})}, {2024, 5, 19, 12, 0, 0}, kIdle},
      {"negative never matches", {OnDays("P", {-1})}, {2024, 5, 19, 12, 0, 0}, kIdle},
      {"one of several", {OnDays("P", {1, 2, 3})}, kNoon, On("P", "P")},
  };
  for (const auto& c : cases) {
    const Graph graph{.slots = c.slots};
    EXPECT_EQ(PlaybackStateAt(graph, At(c.at), Berlin()), c.want) << c.name;
  }
}

TEST(ParseHMSTest, Forms) {
  struct {
    const char* text;
    bool end;
    std::optional<HMS> want;
  } cases[] = {
      {"08:30", false, HMS{8, 30, 0}},        {"8:30", false, HMS{8, 30, 0}},
      {"08:30:15", false, HMS{8, 30, 15}},    {"08:30:5", false, HMS{8, 30, 0}},
      {" 23:59:59 ", false, HMS{23, 59, 59}}, {"24:00", true, HMS{24, 0, 0}},
      {"24:00:00", true, HMS{24, 0, 0}},      {"24:00:01", true, std::nullopt},
      {"24:00", false, std::nullopt},         {"24:01", true, std::nullopt},
      {"23:60", false, std::nullopt},         {"12:30:60", false, std::nullopt},
      {"8:5", false, std::nullopt},           {"123:45", false, std::nullopt},
      {":30", false, std::nullopt},           {"", false, std::nullopt},
      {"x08:30", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHMS(c.text, c.end), c.want) << c.text << " end=" << c.end;
}

TEST(NextTransitionTest, Table) {
  struct {
    const char* name;
    const char* start;
    const char* end;
    Wall at;
    std::optional<Wall> want;
    bool is_start;
  } cases[] = {
      {"before the window: today's start",
       "08:00",
       "22:00",
       {2024, 5, 15, 7, 0, 0},
       Wall{2024, 5, 15, 8, 0, 0},
       true},
      {"inside: today's end", "08:00", "22:00", kNoon, Wall{2024, 5, 15, 22, 0, 0}, false},
      {"after: tomorrow's start",
       "08:00",
       "22:00",
       {2024, 5, 15, 23, 0, 0},
       Wall{2024, 5, 16, 8, 0, 0},
       true},
      {"at the end: tomorrow's start",
       "08:00",
       "22:00",
       {2024, 5, 15, 22, 0, 0},
       Wall{2024, 5, 16, 8, 0, 0},
       true},
      {"24:00 ends at the next midnight", "08:00", "24:00", kNoon, Wall{2024, 5, 16, 0, 0, 0}, false},
      {"never-open window still has starts",
       "22:00",
       "02:00",
       {2024, 5, 15, 23, 0, 0},
       Wall{2024, 5, 16, 22, 0, 0},
       true},
      {"unreadable start: no boundary", "abc", "18:00", kNoon, std::nullopt, false},
      {"unreadable end: no boundary", "08:00", "25:00", kNoon, std::nullopt, false},
      // Clock changes in Berlin: 2024-03-31 02:00 -> 03:00, 2024-10-27 03:00 -> 02:00. The next day
      // is a calendar day, not 24 hours.
      {"spring forward: next start at 08:00 wall time",
       "08:00",
       "22:00",
       {2024, 3, 30, 23, 0, 0},
       Wall{2024, 3, 31, 8, 0, 0},
       true},
      {"spring forward: 24:00 is the next midnight",
       "08:00",
       "24:00",
       {2024, 3, 31, 12, 0, 0},
       Wall{2024, 4, 1, 0, 0, 0},
       false},
      {"fall back: next start at 08:00 wall time",
       "08:00",
       "22:00",
       {2024, 10, 26, 23, 0, 0},
       Wall{2024, 10, 27, 8, 0, 0},
       true},
      {"fall back: 24:00 is the next midnight",
       "08:00",
       "24:00",
       {2024, 10, 27, 12, 0, 0},
       Wall{2024, 10, 28, 0, 0, 0},
       false},
  };
  for (const auto& c : cases) {
    const auto got = NextTransition(c.start, c.end, At(c.at), Berlin());
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(base::FormatRFC3339(got->at), base::FormatRFC3339(At(*c.want))) << c.name;
    EXPECT_EQ(got->is_start, c.is_start) << c.name;
  }
}

// Windows on the days the clocks change, where a day is 23 or 25 hours long.
TEST(WithinPlayingHoursTest, ClockChangeDays) {
  struct {
    const char* name;
    const char* start;
    const char* end;
    Wall at;
    bool open;
  } cases[] = {
      {"spring forward: open late in the short day", "08:00", "24:00", {2024, 3, 31, 23, 30, 0}, true},
      {"spring forward: closed after its midnight", "08:00", "24:00", {2024, 4, 1, 0, 30, 0}, false},
      {"spring forward: opens at 08:00 wall time", "08:00", "22:00", {2024, 3, 31, 8, 0, 0}, true},
      {"spring forward: not at 07:00", "08:00", "22:00", {2024, 3, 31, 7, 0, 0}, false},
      // A start the clocks skip is taken after the gap: 02:30 reads as 03:30.
      {"start in the gap: closed at 03:15", "02:30", "04:00", {2024, 3, 31, 3, 15, 0}, false},
      {"start in the gap: open at 03:45", "02:30", "04:00", {2024, 3, 31, 3, 45, 0}, true},
      {"fall back: open late in the long day", "08:00", "24:00", {2024, 10, 27, 23, 30, 0}, true},
      {"fall back: closed after its midnight", "08:00", "24:00", {2024, 10, 28, 0, 0, 0}, false},
      {"fall back: closes at 22:00 wall time", "08:00", "22:00", {2024, 10, 27, 22, 0, 0}, false},
      {"fall back: open at 21:59", "08:00", "22:00", {2024, 10, 27, 21, 59, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithinPlayingHours(c.start, c.end, At(c.at), Berlin()), c.open) << c.name;
  }
}

TEST(WithinPlayingHoursTest, RepeatedHourCountsBothTimes) {
  // 02:15 happens twice on 2024-10-27 in Berlin; a 02:00-03:00 window is open through both.
  const SysTime first = Berlin().At(2024, 10, 27, 2, 15);
  const SysTime second = first + std::chrono::hours(1);
  EXPECT_TRUE(WithinPlayingHours("02:00", "03:00", first, Berlin()));
  EXPECT_TRUE(WithinPlayingHours("02:00", "03:00", second, Berlin()));
  EXPECT_FALSE(WithinPlayingHours("02:00", "03:00", second + std::chrono::minutes(45), Berlin()));
}

TEST(SlotLabelTest, TimedAndUntimed) {
  EXPECT_EQ(SlotLabel(Timed("a", "P", "08:00", "22:00")),
            "P 08:00\xE2\x80\x93"
            "22:00");
  EXPECT_EQ(SlotLabel(AllDay("a", "P")), "P");
}

}  // namespace
}  // namespace orvek::showschedule
