#include "plugins/brightnessfilter/intervals.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "localtime/localtime.h"
#include "plugins/brightnessfilter/transition.h"

namespace orvek::plugins::brightnessfilter {
namespace {

// One part of a clock text: digits only, of any length, within 0..max.
base::Result<int> ParseTwoDigits(std::string_view text, int max) {
  text = base::TrimView(text);
  if (text.empty()) return std::unexpected(base::Error("empty"));
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(base::Error("not numeric"));
    // Saturates instead of overflowing; anything that large is out of range anyway.
    if (value > std::numeric_limits<int>::max()) overflow = true;
    if (!overflow) value = value * 10 + (c - '0');
  }
  if (overflow || value > max) return std::unexpected(base::Error("out of range"));
  return static_cast<int>(value);
}

}  // namespace

bool Interval::ContainsMinute(int m) const {
  if (start_min == end_min) return false;
  if (start_min < end_min) return start_min <= m && m < end_min;
  return m >= start_min || m < end_min;
}

base::Result<int> ParseClock(std::string_view text) {
  const std::string_view t = base::TrimView(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos)
    return std::unexpected(base::Errorf("expected hh:mm, got {}", base::Quote(t)));
  auto hour = ParseTwoDigits(t.substr(0, colon), 23);
  if (!hour) return std::unexpected(base::Wrap("hour", hour.error()));
  auto minute = ParseTwoDigits(t.substr(colon + 1), 59);
  if (!minute) return std::unexpected(base::Wrap("minute", minute.error()));
  return *hour * 60 + *minute;
}

base::Result<std::vector<Interval>> ParseIntervals(std::string_view raw) {
  if (raw.empty()) return std::vector<Interval>{};
  auto parsed = base::ParseJson(raw);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object() && !doc.is_null())
    return std::unexpected(
        base::Errorf("cannot read the configuration: an object is expected, not {}", doc.type_name()));

  std::vector<Interval> out;
  const auto list = doc.is_object() ? doc.find("intervals") : doc.end();
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return std::unexpected(base::Error("intervals: a list is expected"));

  // The same strictness as the cloud's typed decoding: a value of the wrong type spoils the whole
  // configuration.
  auto text = [](const nlohmann::json& item, const char* key, std::string& out) -> base::Status {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(base::Errorf("{}: a text is expected", key));
    out = it->get<std::string>();
    return {};
  };
  for (std::size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& item = (*list)[i];
    if (item.is_null()) {
      // An absent element reads as one with every key missing.
    } else if (!item.is_object()) {
      return std::unexpected(base::Errorf("intervals[{}]: an object is expected", i));
    }
    std::string start, end;
    double dim = 0;
    std::int64_t order = 0;
    if (item.is_object()) {
      if (auto st = text(item, "start_time", start); !st) return std::unexpected(st.error());
      if (auto st = text(item, "end_time", end); !st) return std::unexpected(st.error());
      if (auto it = item.find("dim_percent"); it != item.end() && !it->is_null()) {
        if (!it->is_number())
          return std::unexpected(base::Errorf("intervals[{}].dim_percent: a number is expected", i));
        dim = it->get<double>();
      }
      if (auto it = item.find("sort_order"); it != item.end() && !it->is_null()) {
        if (!it->is_number_integer())
          return std::unexpected(base::Errorf("intervals[{}].sort_order: a whole number is expected", i));
        order = it->get<std::int64_t>();
      }
    }
    auto start_min = ParseClock(start);
    if (!start_min)
      return std::unexpected(base::Wrap(fmt::format("intervals[{}].start_time", i), start_min.error()));
    auto end_min = ParseClock(end);
    if (!end_min)
      return std::unexpected(base::Wrap(fmt::format("intervals[{}].end_time", i), end_min.error()));
    out.push_back(
        {.start_min = *start_min, .end_min = *end_min, .dim_percent = ClampDim(dim), .sort_order = order});
  }
  std::stable_sort(out.begin(), out.end(), [](const Interval& a, const Interval& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.start_min < b.start_min;
  });
  return out;
}

double TargetDimAtMinute(const std::vector<Interval>& intervals, int minute) {
  const Interval* best = nullptr;
  for (const Interval& iv : intervals) {
    if (!iv.ContainsMinute(minute)) continue;
    // Sorted by sort order: a later one with the same or a higher order wins.
    if (!best || iv.sort_order >= best->sort_order) best = &iv;
  }
  return best ? best->dim_percent : 0.0;
}

double TargetDim(const std::vector<Interval>& intervals, std::chrono::system_clock::time_point t) {
  if (intervals.empty()) return 0.0;
  const auto local = localtime::ToLocal(t).time;
  const auto since_midnight = local - std::chrono::floor<std::chrono::days>(local);
  const int minute = static_cast<int>(std::chrono::floor<std::chrono::minutes>(since_midnight).count());
  return TargetDimAtMinute(intervals, minute);
}

}  // namespace orvek::plugins::brightnessfilter
