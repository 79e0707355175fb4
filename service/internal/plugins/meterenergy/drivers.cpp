#include "plugins/meterenergy/drivers.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "localtime/localtime.h"
#include "meterdlms/dlmsreader/timetext.h"
#include "meterdlms/dlmsreader/values.h"

namespace orvek::plugins::meterenergy {
namespace {

using dlmsreader::DataPoint;
using dlmsreader::RoundTo;

// The live baseline: a fixed past reading of a three-phase meter.
constexpr std::string_view kLiveBaseline = R"({
  "read_at": "2024-03-11T09:00:00Z",
  "meter_clock": "2024-03-11T12:00:00+03:00",
  "transformation_ratio": 1,
  "cumulative_kwh": 48213.406,
  "instant": {
    "power_kw": 12.84,
    "frequency_hz": 50,
    "voltage_v": [230.4, 229.7, 231.1],
    "current_a": [18.6, 17.9, 19.3]
  }
})";

// The hourly baseline: the first three hours of a fixed past day.
constexpr std::string_view kHourlyBaseline = R"({
  "day": "2024-03-11",
  "read_at": "2024-03-11T00:05:00Z",
  "transformation_ratio": 1,
  "intervals": [
    {"hour": "2024-03-11T00:00:00+03:00", "consumption_wh": 8420, "consumption_kwh": 8.42},
    {"hour": "2024-03-11T01:00:00+03:00", "consumption_wh": 7960, "consumption_kwh": 7.96},
    {"hour": "2024-03-11T02:00:00+03:00", "consumption_wh": 7715, "consumption_kwh": 7.715}
  ],
  "day_total_kwh": 24.095
})";

int ClampInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

std::string LocalRFC3339(base::SysTime t) { return base::FormatRFC3339(t, localtime::OffsetAt(t)); }

// A number as a reading holds it: integers, floats and texts that read whole as a float.
std::optional<double> Number(const dlmsreader::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? std::optional(*d) : std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) {
    double out = 0;
    const char* end = s->data() + s->size();
    auto [ptr, ec] = std::from_chars(s->data(), end, out);
    if (ec == std::errc() && ptr == end && !s->empty() && std::isfinite(out)) return out;
  }
  return std::nullopt;
}

std::string ClockText(const DataPoint& p) {
  if (!p.error.empty() || std::holds_alternative<std::monostate>(p.value)) return {};
  if (!p.value_text.empty()) return p.value_text;
  return dlmsreader::ValueString(p.value);
}

// The phase of a per-phase register's label ("voltage_l2" is "L2"), or empty.
std::string_view PhaseOf(std::string_view label) {
  for (std::string_view prefix : {"voltage_", "current_"}) {
    if (!label.starts_with(prefix)) continue;
    const std::string_view rest = label.substr(prefix.size());
    if (rest == "l1") return "L1";
    if (rest == "l2") return "L2";
    if (rest == "l3") return "L3";
  }
  return {};
}

std::string ReadAtOrNow(const dlmsreader::Snapshot& snap, base::SysTime now) {
  return snap.read_at.empty() ? base::FormatRFC3339(now) : snap.read_at;
}

std::string DayText(base::SysTime day_start) {
  const auto days = std::chrono::floor<std::chrono::days>(localtime::ToLocal(day_start).time);
  const std::chrono::year_month_day ymd{days};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

base::Result<meterdlms::dlmsreader::Snapshot> Read(const base::Context& ctx, const Config& cfg,
                                                   const dlmsreader::SnapshotRequest& req,
                                                   const dlmsreader::Options& options, base::Clock& clock,
                                                   ClockWatch* watch, bool scale_hours = true) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto settings = ToDLMSConfig(cfg);
  if (!settings) return std::unexpected(settings.error());
  // A day read again once it is over keeps its hours as the meter gave them: they went up unscaled
  // while the day ran, and an hour must not go up a second time as a different figure.
  if (!scale_hours) settings->daily_profile.enabled = false;
  dlmsreader::Options o = options;
  if (!o.clock) o.clock = &clock;
  auto snap = dlmsreader::ReadSnapshotRequest(ctx, req, std::move(*settings), o);
  // A stop or the deadline cut the session short: what it read is a part, not a reading.
  if (auto err = ctx.Err()) return std::unexpected(base::Wrap("meter session cut short", *err));
  if (snap && watch)
    watch->Check(*snap, clock.Now(), o.local_zone ? o.local_zone : dlmsreader::ProcessZone());
  return snap;
}

}  // namespace

base::SysTime LocalDayStart(base::SysTime now) {
  const auto local = localtime::ToLocal(now).time;
  return localtime::FromLocal(std::chrono::floor<std::chrono::days>(local));
}

base::SysTime NextLocalDayStart(base::SysTime day_start) {
  // Days are 23 to 25 hours long: a day and a half on lies within the next one.
  return LocalDayStart(day_start + std::chrono::hours(36));
}

base::Result<meterdlms::config::Config> ToDLMSConfig(const Config& cfg) {
  if (cfg.meter.logical_address <= 0 || cfg.meter.physical_address <= 0)
    return std::unexpected(base::Error("meter addresses required for dlms"));
  if (cfg.meter.password.empty()) return std::unexpected(base::Error("meter password required for dlms"));
  meterdlms::config::Config c;
  c.gateway.host = cfg.gateway.host;
  c.gateway.port = ClampInt(cfg.gateway.port);
  c.meter.logical_address = ClampInt(cfg.meter.logical_address);
  c.meter.physical_address = ClampInt(cfg.meter.physical_address);
  c.meter.password = cfg.meter.password;
  c.meter.authentication = cfg.meter.authentication;
  c.client.address = ClampInt(cfg.client.address);
  c.screen.transformation_ratio = cfg.transformation_ratio;
  c.ApplyDefaults();
  if (auto st = c.Validate(); !st) return std::unexpected(st.error());
  return c;
}

base::Result<LivePayload> LiveFromSnapshot(const dlmsreader::Snapshot* snap, double ratio,
                                           base::SysTime now) {
  if (!snap) return std::unexpected(base::Error("empty dlms snapshot"));
  LivePayload p;
  p.read_at = ReadAtOrNow(*snap, now);
  p.transformation_ratio = ratio;
  const auto& g = snap->groups;
  // Why each value that is left out was not read, by its key in the reading; a value that some
  // register of its name gave is there.
  std::map<std::string, std::string> not_read;
  // A clock the meter did not give is no clock: the player's own time in its place would pass for
  // the meter's upstream.
  if (g.clock) {
    p.meter_clock = ClockText(*g.clock);
    if (p.meter_clock.empty())
      not_read["meter_clock"] =
          g.clock->label + ": " + (g.clock->error.empty() ? std::string("no value") : g.clock->error);
  }
  // Whether any value register gave a number, and why the first one that was tried gave none.
  bool read_any = false;
  std::string first_failure;
  std::set<std::string> read;
  const auto value_of = [&](const DataPoint& d, const std::string& key) -> std::optional<double> {
    std::optional<double> n = d.error.empty() ? Number(d.value) : std::nullopt;
    if (n) {
      read_any = true;
      read.insert(key);
      not_read.erase(key);
      return n;
    }
    const std::string why = d.label + ": " + (d.error.empty() ? std::string("no number") : d.error);
    if (first_failure.empty()) first_failure = why;
    if (!read.contains(key)) not_read[key] = why;
    return n;
  };
  if (g.cumulative) {
    for (const DataPoint& d : *g.cumulative) {
      if (d.label != "active_import_total") continue;
      if (auto n = value_of(d, "cumulative_kwh")) p.cumulative_kwh = RoundTo(3, *n);
    }
  }
  if (g.instantaneous) {
    for (const DataPoint& d : *g.instantaneous) {
      const std::string_view phase = PhaseOf(d.label);
      const bool voltage = d.label.starts_with("voltage_") && !phase.empty();
      const bool current = d.label.starts_with("current_") && !phase.empty();
      if (d.label != "frequency" && d.label != "active_power_import" && !voltage && !current) continue;
      const std::string key = d.label == "frequency"             ? std::string("frequency_hz")
                              : d.label == "active_power_import" ? std::string("power_kw")
                              : voltage                          ? fmt::format("voltage_v {}", phase)
                                                                 : fmt::format("current_a {}", phase);
      auto n = value_of(d, key);
      if (!n) continue;
      if (d.label == "frequency") {
        p.frequency_hz = RoundTo(2, *n);
      } else if (d.label == "active_power_import") {
        p.power_kw = RoundTo(3, *n);
      } else if (voltage) {
        p.voltage_v.push_back(RoundTo(1, *n));
        p.voltage_phases.emplace_back(phase);
      } else {
        p.current_a.push_back(RoundTo(1, *n));
        p.current_phases.emplace_back(phase);
      }
    }
  }
  // Zeros in place of readings would pass for a real zero upstream: no value, no reading.
  if (!read_any)
    return std::unexpected(base::Errorf("no meter reading: {}",
                                        first_failure.empty() ? "no value register read" : first_failure));
  if (!not_read.empty()) {
    std::string list;
    for (const auto& [key, why] : not_read)
      list += fmt::format("{}{} ({})", list.empty() ? "" : ", ", key, why);
    base::Logf("meter: live reading without {}", list);
  }
  return p;
}

base::Result<HourlyPayload> HourlyFromSnapshot(const dlmsreader::Snapshot* snap, base::SysTime day_start,
                                               double ratio, base::SysTime now) {
  if (!snap) return std::unexpected(base::Error("empty dlms snapshot"));
  HourlyPayload p;
  p.read_at = ReadAtOrNow(*snap, now);
  const auto& block = snap->groups.profile_hourly;
  if (!block) return std::unexpected(base::Error("profile_hourly missing in dlms snapshot"));
  if (!block->error.empty()) return std::unexpected(base::Errorf("profile_hourly: {}", block->error));
  double total = 0;
  for (const auto& iv : block->intervals) {
    auto at = dlmsreader::ParseProfileTimestamp(iv.timestamp);
    if (!at) at = dlmsreader::ParseProfileTimestamp(iv.timestamp_display);
    if (!at) continue;
    const double wh = iv.consumption_wh.value_or(0);
    double kwh = 0;
    if (iv.consumption_kwh) {
      kwh = *iv.consumption_kwh;
    } else if (wh > 0) {
      kwh = wh * ratio / 1000;
    }
    p.intervals.push_back({.hour = base::FormatRFC3339(at->instant, at->zone_or_utc().OffsetAt(at->instant)),
                           .consumption_wh = RoundTo(1, wh),
                           .consumption_kwh = RoundTo(3, kwh)});
    total += kwh;
  }
  p.day = DayText(day_start);
  p.transformation_ratio = ratio;
  p.day_total_kwh = RoundTo(3, total);
  return p;
}

void ClockWatch::Check(const dlmsreader::Snapshot& snap, base::SysTime now, const dlmsreader::ZonePtr& zone) {
  const auto& clock = snap.groups.clock;
  if (!clock || !clock->error.empty()) return;
  const auto* text = std::get_if<std::string>(&clock->value);
  const auto meter = text ? dlmsreader::ParseMeterDateTime(*text, zone) : std::nullopt;
  if (!meter) return;
  const auto apart = meter->instant > now ? meter->instant - now : now - meter->instant;
  std::lock_guard lock(mu_);
  if (apart <= kClockMargin) {
    warned_ = false;
    return;
  }
  if (warned_) return;
  warned_ = true;
  base::Logf("meter: warning: the meter's clock reads {}, the player's {}: {} {}",
             LocalRFC3339(meter->instant), LocalRFC3339(now),
             base::FormatDuration(std::chrono::round<std::chrono::seconds>(apart)),
             meter->instant > now ? "ahead" : "behind");
}

base::Result<LivePayload> ReadDLMSLive(const base::Context& ctx, const Config& cfg,
                                       const dlmsreader::Options& options, base::Clock& clock,
                                       ClockWatch* watch) {
  dlmsreader::SnapshotRequest req;
  req.want = {"live"};
  auto snap = Read(ctx, cfg, req, options, clock, watch);
  if (!snap) return std::unexpected(snap.error());
  return LiveFromSnapshot(&*snap, cfg.transformation_ratio, clock.Now());
}

base::Result<HourlyPayload> ReadDLMSHourly(const base::Context& ctx, const Config& cfg,
                                           const dlmsreader::Options& options, base::Clock& clock,
                                           ClockWatch* watch) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  const base::SysTime day_start = LocalDayStart(clock.Now());
  dlmsreader::SnapshotRequest req;
  req.want = {"clock", "profile_hourly"};
  req.day_ref = dlmsreader::Time{day_start, dlmsreader::ProcessZone()};
  auto snap = Read(ctx, cfg, req, options, clock, watch);
  if (!snap) return std::unexpected(snap.error());
  return HourlyFromSnapshot(&*snap, day_start, cfg.transformation_ratio, clock.Now());
}

base::Result<DayAgain> ReadDLMSDayAgain(const base::Context& ctx, const Config& cfg, base::SysTime day_start,
                                        base::SysTime from, const dlmsreader::Options& options,
                                        base::Clock& clock, ClockWatch* watch) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  dlmsreader::SnapshotRequest req;
  req.want = {"clock", "profile_hourly"};
  req.day_ref = dlmsreader::Time{day_start, dlmsreader::ProcessZone()};
  req.hours_from = dlmsreader::Time{from, dlmsreader::ProcessZone()};
  auto snap = Read(ctx, cfg, req, options, clock, watch, /*scale_hours=*/false);
  if (!snap) return std::unexpected(snap.error());
  auto day = HourlyFromSnapshot(&*snap, day_start, cfg.transformation_ratio, clock.Now());
  if (!day) return std::unexpected(day.error());
  const auto& block = snap->groups.profile_hourly;
  return DayAgain{
      .day = std::move(*day),
      .written_past = block && block->written_until && *block->written_until >= NextLocalDayStart(day_start)};
}

std::optional<base::SysTime> LocalDayStartOf(std::string_view day) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  if (day.size() != 10 || std::sscanf(std::string(day).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3)
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return localtime::FromLocal(localtime::LocalTime(std::chrono::local_days(ymd)));
}

base::Result<LivePayload> FixtureLivePayload(std::uint64_t tick, const Config& cfg, base::SysTime now) {
  auto base = DecodeLive(kLiveBaseline);
  if (!base) return std::unexpected(base.error());
  LivePayload p;
  p.read_at = base::FormatRFC3339(now);
  p.meter_clock = LocalRFC3339(now);
  p.transformation_ratio = cfg.transformation_ratio;
  const double s = std::sin(0.17 * static_cast<double>(tick));
  if (base->power_kw) p.power_kw = RoundTo(3, *base->power_kw + 0.8 * s);
  if (base->cumulative_kwh)
    p.cumulative_kwh = RoundTo(3, *base->cumulative_kwh + static_cast<double>(tick % 5) * 0.001);
  for (std::size_t i = 0; i < base->voltage_v.size(); ++i) {
    p.voltage_v.push_back(RoundTo(1, base->voltage_v[i] + 0.3 * s));
    p.voltage_phases.push_back(fmt::format("L{}", PhaseNumber(base->voltage_phases, i)));
  }
  for (std::size_t i = 0; i < base->current_a.size(); ++i) {
    p.current_a.push_back(RoundTo(1, base->current_a[i] + 0.1 * s));
    p.current_phases.push_back(fmt::format("L{}", PhaseNumber(base->current_phases, i)));
  }
  if (base->frequency_hz) p.frequency_hz = RoundTo(2, *base->frequency_hz + 0.02 * s);
  return p;
}

base::Result<HourlyPayload> FixtureHourlyPayload(std::uint64_t tick, const Config& cfg, base::SysTime now) {
  auto base = DecodeHourly(kHourlyBaseline);
  if (!base) return std::unexpected(base.error());
  const base::SysTime midnight = LocalDayStart(now);
  HourlyPayload p;
  p.day = DayText(midnight);
  p.read_at = base::FormatRFC3339(now);
  p.transformation_ratio = cfg.transformation_ratio;
  const double f = 1 + static_cast<double>(tick % 7) * 0.01;
  double total = 0;
  for (std::size_t i = 0; i < base->intervals.size(); ++i) {
    const HourlyInterval& b = base->intervals[i];
    std::int64_t hour = static_cast<std::int64_t>(i);
    if (auto t = base::ParseRFC3339(b.hour); t && !t->IsZero()) {
      const auto local = t->time() + std::chrono::seconds(t->offset_seconds());
      hour =
          std::chrono::duration_cast<std::chrono::hours>(local - std::chrono::floor<std::chrono::days>(local))
              .count();
    }
    const base::SysTime at = midnight + std::chrono::hours(hour);
    HourlyInterval iv{.hour = LocalRFC3339(at),
                      .consumption_wh = RoundTo(1, b.consumption_wh * f),
                      .consumption_kwh = RoundTo(3, b.consumption_kwh * f)};
    total += iv.consumption_kwh;
    p.intervals.push_back(std::move(iv));
  }
  p.day_total_kwh = RoundTo(3, total);
  return p;
}

base::Status RunFixtureSession(const base::Context& ctx, std::chrono::nanoseconds d, base::Clock& clock) {
  if (d <= std::chrono::nanoseconds::zero()) return {};
  if (clock.SleepFor(ctx, d)) return {};
  return std::unexpected(ctx.Err().value_or(base::CanceledError()));
}

std::chrono::seconds FixtureSleepDuration() {
  constexpr std::chrono::seconds kDefault{60};
  const char* env = std::getenv("ORVEK_METER_ENERGY_FIXTURE_SLEEP");
  if (!env) return kDefault;
  const std::string_view text = base::TrimView(env);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 0) return kDefault;
  // A day at most: the wait holds the session lock, and the hourly run ends by its own time-out.
  return std::chrono::seconds(std::min<std::int64_t>(n, 86'400));
}

}  // namespace orvek::plugins::meterenergy
