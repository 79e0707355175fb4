// Where the energy meter's readings come from: the "dlms" driver reads a real meter through the
// meter reader; the "fixture" driver makes plausible readings from two stored baselines, varied by
// a tick number, so the plug-in can run where no meter is attached.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "meterdlms/config/config.h"
#include "meterdlms/dlmsreader/snapshot.h"
#include "plugins/meterenergy/config.h"

namespace orvek::plugins::meterenergy {

namespace dlmsreader = meterdlms::dlmsreader;

// The reader's settings for `cfg`: addresses above 0 ("meter addresses required for dlms") and a
// non-empty password ("meter password required for dlms") first, then the reader's defaults and
// its own checks.
base::Result<meterdlms::config::Config> ToDLMSConfig(const Config& cfg);

// How far the meter's clock may stand from the player's before it is worth a warning.
inline constexpr std::chrono::minutes kClockMargin{15};

// Watches the meter's clock against the player's: a difference beyond kClockMargin is logged once,
// with both times, and logged again only after the two agreed in between. Thread-safe.
class ClockWatch {
 public:
  // The clock reading of `snap` (written in `zone`) against `now`; nothing without a clock reading.
  void Check(const dlmsreader::Snapshot& snap, base::SysTime now, const dlmsreader::ZonePtr& zone);

 private:
  std::mutex mu_;
  bool warned_ = false;  // Guarded by mu_.
};

// One live session (group "live") and its reading. The reader's options are used as given. A
// session cut short by the end of `ctx` (a stop or the run's deadline) gives that error, never
// the part it read. `watch`, when given, sees the meter's clock.
base::Result<LivePayload> ReadDLMSLive(const base::Context& ctx, const Config& cfg,
                                       const dlmsreader::Options& options, base::Clock& clock,
                                       ClockWatch* watch = nullptr);
// One session for the clock and the hourly profile of today (local midnight) and its reading; cut
// short and watched as above.
base::Result<HourlyPayload> ReadDLMSHourly(const base::Context& ctx, const Config& cfg,
                                           const dlmsreader::Options& options, base::Clock& clock,
                                           ClockWatch* watch = nullptr);

// What a read of a finished day found: its hours from the one asked for on, as the meter gave them
// (never scaled to the day's total), and whether the meter has written past the day's end.
struct DayAgain {
  HourlyPayload day;
  bool written_past = false;
};
// One session for the clock and the hours of the day that begins at `day_start` (local midnight of
// an earlier day) from `from` (an hour's start) on, the hourly profile read back only as far as
// they need; cut short and watched as above.
base::Result<DayAgain> ReadDLMSDayAgain(const base::Context& ctx, const Config& cfg, base::SysTime day_start,
                                        base::SysTime from, const dlmsreader::Options& options,
                                        base::Clock& clock, ClockWatch* watch = nullptr);
// Local midnight of a day written as in HourlyPayload (YYYY-MM-DD); none when it is not such a day.
std::optional<base::SysTime> LocalDayStartOf(std::string_view day);

// The live reading of a snapshot (null: "empty dlms snapshot"). Failed or non-numeric register
// readings are left out, and logged as one line; without any value the reading fails ("no meter
// reading: ..."); a clock the meter did not give is left out and logged the same way.
base::Result<LivePayload> LiveFromSnapshot(const dlmsreader::Snapshot* snap, double ratio, base::SysTime now);
// The hourly reading of a snapshot for the day that begins at `day_start` (local midnight).
base::Result<HourlyPayload> HourlyFromSnapshot(const dlmsreader::Snapshot* snap, base::SysTime day_start,
                                               double ratio, base::SysTime now);

// The synthetic readings of tick `tick` at `now`.
base::Result<LivePayload> FixtureLivePayload(std::uint64_t tick, const Config& cfg, base::SysTime now);
base::Result<HourlyPayload> FixtureHourlyPayload(std::uint64_t tick, const Config& cfg, base::SysTime now);

// Waits `d` on `clock` (nothing for 0 or less); the context's error when it ends first.
base::Status RunFixtureSession(const base::Context& ctx, std::chrono::nanoseconds d, base::Clock& clock);
// ORVEK_METER_ENERGY_FIXTURE_SLEEP in whole seconds (0 or more); 60 s when unset or not such a number.
std::chrono::seconds FixtureSleepDuration();

// Local midnight of the day of `now`, and of the day after the one that begins at `day_start`.
base::SysTime LocalDayStart(base::SysTime now);
base::SysTime NextLocalDayStart(base::SysTime day_start);

}  // namespace orvek::plugins::meterenergy
