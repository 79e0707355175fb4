// Where the energy meter's readings come from: the "dlms" driver reads a real meter through the
// meter reader; the "fixture" driver makes plausible readings from two stored baselines, varied by
// a tick number, so the plug-in can run where no meter is attached.
#pragma once

#include <chrono>
#include <cstdint>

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

// One live session (group "live") and its reading. The reader's options are used as given.
base::Result<LivePayload> ReadDLMSLive(const base::Context& ctx, const Config& cfg,
                                       const dlmsreader::Options& options, base::Clock& clock);
// One session for the clock and the hourly profile of today (local midnight) and its reading.
base::Result<HourlyPayload> ReadDLMSHourly(const base::Context& ctx, const Config& cfg,
                                           const dlmsreader::Options& options, base::Clock& clock);

// The live reading of a snapshot (null: "empty dlms snapshot"). Failed or non-numeric register
// readings are left out; without a clock text the meter clock is `now` in local time.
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

// Local midnight of the day of `now`.
base::SysTime LocalDayStart(base::SysTime now);

}  // namespace orvek::plugins::meterenergy
