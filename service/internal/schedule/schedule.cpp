#include "schedule/schedule.h"

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"

namespace orvek::schedule {
namespace {

using namespace std::chrono;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign and nothing else.
std::optional<long long> ParseInt(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size() || !IsDigit(s[i])) return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

struct HM {
  int hour;
  int minute;
};

// Exactly two integer parts split at ":", hour 0-23, minute 0-59.
std::optional<HM> ParseHM(std::string_view text) {
  text = base::TrimView(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  const auto h = ParseInt(text.substr(0, colon));
  const auto m = ParseInt(text.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return HM{static_cast<int>(*h), static_cast<int>(*m)};
}

}  // namespace

void Runner::SubscribeTransition(std::function<void(const Transition&)> fn) {
  if (!fn) return;
  engine_->SubscribeTransition([fn = std::move(fn)](const showschedule::Transition& t) {
    fn(Transition{t.active, t.window, t.reason, t.playlist_id});
  });
}

std::unique_ptr<Runner> NewRunner(showschedule::EngineOptions options) {
  auto engine = std::make_unique<showschedule::Engine>(std::move(options));
  (void)engine->LoadLastKnown();
  if (auto cfg = config::Load(); cfg && config::IsLocal(*cfg)) {
    engine->SetLocalMode(true, {cfg->start_time, cfg->end_time});
    engine->NotifyConfigChanged();
  }
  return std::make_unique<Runner>(std::move(engine));
}

std::string NormalizeHM(std::string_view text) {
  text = base::TrimView(text);
  if (text.empty()) return {};
  if (const auto t = text.find('T'); t != std::string_view::npos) {
    text = text.substr(t + 1);
    for (char cut : {'Z', '+', '-'}) {
      if (const auto at = text.find(cut); at != std::string_view::npos) {
        text = text.substr(0, at);
        break;
      }
    }
  }
  std::size_t i = 0;
  while (i < text.size() && i < 3 && IsDigit(text[i])) ++i;
  if (i == 0 || i > 2 || i + 3 > text.size() || text[i] != ':' || !IsDigit(text[i + 1]) ||
      !IsDigit(text[i + 2]))
    return {};
  const int hour = i == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
  if (hour > 23 || minute > 59) return {};
  return fmt::format("{:02d}:{:02d}", hour, minute);
}

bool Configured(std::string_view start, std::string_view end) { return showschedule::Configured(start, end); }

bool WithinPlayingHours(std::string_view start, std::string_view end, showschedule::SysTime t,
                        const showschedule::Zone& zone) {
  if (!Configured(start, end)) return true;
  const auto s = ParseHM(start);
  const auto e = ParseHM(end);
  if (!s || !e) return true;
  const local_days today = floor<days>(zone.ToLocal(t));
  const auto open = zone.FromLocal(showschedule::LocalTime(today) + hours(s->hour) + minutes(s->minute));
  const auto close = zone.FromLocal(showschedule::LocalTime(today) + hours(e->hour) + minutes(e->minute));
  return open <= t && t < close;
}

}  // namespace orvek::schedule
