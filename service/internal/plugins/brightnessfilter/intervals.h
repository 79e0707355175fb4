// The brightness filter's timetable: daily local-time intervals, each with a dim level and a
// priority, as the cloud configures them in the catalogue entry "brightness_filter".
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvek::plugins::brightnessfilter {

struct Interval {
  int start_min = 0;            // minute of the day, 0..1439
  int end_min = 0;              // minute of the day; not part of the interval
  double dim_percent = 0;       // 0..100
  std::int64_t sort_order = 0;  // the higher one wins where intervals overlap

  // Equal start and end never apply; an end before the start runs past midnight.
  bool ContainsMinute(int minute) const;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// {"intervals":[{"start_time":"22:00","end_time":"06:00","dim_percent":50,"sort_order":1},...]}.
// Empty input gives no intervals. Errors: invalid JSON, "intervals[<i>].start_time: <why>",
// "intervals[<i>].end_time: <why>". Dim levels are clamped to 0..100; the result is sorted stably
// by sort order, then start.
base::Result<std::vector<Interval>> ParseIntervals(std::string_view raw);

// "hh:mm" (blanks around it and each part allowed, digits of any length) to a minute of the day.
// Errors: "expected hh:mm, got <quoted>", "hour: <why>", "minute: <why>" with "empty", "not
// numeric" or "out of range".
base::Result<int> ParseClock(std::string_view text);

// The dim level the local minute of `t` calls for: of the intervals containing it, the one with the
// highest sort order (on a tie the later one in sorted order); 0 when none does.
double TargetDim(const std::vector<Interval>& intervals, std::chrono::system_clock::time_point t);
// The same for a minute of the day.
double TargetDimAtMinute(const std::vector<Interval>& intervals, int minute);

}  // namespace orvek::plugins::brightnessfilter
