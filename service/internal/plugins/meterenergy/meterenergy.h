// The energy meter plug-in ("meter_energy"): on a linked player with an active catalogue entry it
// takes a live reading every minute (by default) and the day's hourly consumption every hour,
// keeps the latest of each in the meter folder, buffers them in the outbox and uploads it after
// each hourly reading, and raises or clears the voltage alerts. The entry is looked up afresh on
// every use. The session lock keeps the live and hourly runs' meter work apart: a live run that
// meets it held skips, an hourly run waits for it until its own deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "meterdlms/dlmsreader/session.h"
#include "pluginhost/pluginhost.h"
#include "plugins/meterenergy/config.h"
#include "plugins/meterenergy/drivers.h"

namespace orvek::plugins::meterenergy {

inline constexpr std::string_view kSkipInactive = "inactive";
inline constexpr std::string_view kSkipLockBusy = "lock_busy";
inline constexpr std::string_view kSkipReadError = "read_error";

// The plug-in's run record, held in memory and copied to runtime.json. JSON keys: lock_holder and
// outbox_pending always; lock_acquired_at, last_live_at, last_live_duration_ms,
// last_live_skip_reason, last_hourly_at, last_hourly_duration_ms, last_hourly_skip_reason when not
// empty (not 0).
struct RuntimeSnapshot {
  std::string lock_holder;
  std::string lock_acquired_at;
  std::string last_live_at;
  std::int64_t last_live_duration_ms = 0;
  std::string last_live_skip_reason;
  std::string last_hourly_at;
  std::int64_t last_hourly_duration_ms = 0;
  std::string last_hourly_skip_reason;
  std::int64_t outbox_pending = 0;

  friend bool operator==(const RuntimeSnapshot&, const RuntimeSnapshot&) = default;
};
// Compact JSON text of the record.
std::string EncodeRuntime(const RuntimeSnapshot& r);

// One meter session at a time, with who holds it and since when. A freed session goes to the run
// that waited longest: TryBegin fails while any run waits, so a new live run cannot take the
// session between the holder's End and the waiting run's wake-up.
class SessionLock {
 public:
  // `on_free`, for tests: runs in End once the session is free and before a waiting run is woken,
  // with the number of runs in line.
  explicit SessionLock(base::Clock& clock = base::RealClock(), std::function<void(int)> on_free = {})
      : clock_(clock), on_free_(std::move(on_free)) {}

  // Takes the lock only when it is free now and no run waits for it.
  bool TryBegin(std::string_view name);
  // Waits for the lock, in line behind earlier waiters, until `ctx` ends; false when it ended first.
  bool Begin(std::string_view name, const base::Context& ctx);
  void End();
  struct Holder {
    std::string name;  // empty when free
    base::SysTime acquired_at{};
  };
  Holder Snapshot() const;
  // Runs blocked in Begin right now; the one that was handed a free session and is on its way to
  // take it counts no more.
  int Waiters() const;

 private:
  void Take(std::string_view name);

  base::Clock& clock_;
  std::function<void(int)> on_free_;
  mutable std::mutex session_mu_;
  std::condition_variable_any free_cv_;
  bool held_ = false;               // Guarded by session_mu_.
  std::deque<std::uint64_t> line_;  // Guarded by session_mu_: the waiting runs' tickets, oldest first.
  std::uint64_t next_ticket_ = 0;   // Guarded by session_mu_.
  mutable std::shared_mutex meta_;
  Holder holder_;  // Guarded by meta_.
};

// Where the runs put their readings after saving them: the outbox by default.
struct Uploader {
  std::function<base::Status(const LivePayload&)> append_live;
  std::function<base::Status(const HourlyPayload&)> append_hourly;
};

struct PluginOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  // The meter reader's options for the "dlms" driver (its clock: the plug-in's when unset).
  meterdlms::dlmsreader::Options dlms;
  Uploader upload;  // each empty function: the outbox
  // Tests only: the session lock's `on_free`.
  std::function<void(int)> on_session_free;
};

// How long after its end a finished day waits for hours the meter has yet to write: past it, the
// next run that reads the day is its last.
inline constexpr std::chrono::hours kFinishedDayOpenFor{3};

// The latest readings (latest-live.json, latest-hourly.json) and the run record (runtime.json) in
// the meter folder, written whole. A missing latest file is none without an error.
base::Status SaveLatestLive(const LivePayload& p);
base::Status SaveLatestHourly(const HourlyPayload& p);
base::Result<std::optional<LivePayload>> LoadLatestLive();
base::Result<std::optional<HourlyPayload>> LoadLatestHourly();
base::Status SaveRuntimeFile(const RuntimeSnapshot& r);

// The jobs' gate: "unlinked" unless the player configuration reads and the player is linked and
// not in local mode.
std::string GateCloudLinked(const base::Context& ctx);

// When the hourly job is next due after a start at `last` (the zero time: never ran): with a
// usable entry (`cfg` set) and ORVEK_METER_ENERGY_HOURLY_EVERY a whole number n above 0, `last` +
// n s (now when never ran); otherwise the next whole hour of UTC (the current one when never ran).
base::SysTime NextHourlyRunAt(base::SysTime last, const std::optional<Config>& cfg, base::SysTime now);

class Plugin final : public pluginhost::MeterEnergy {
 public:
  explicit Plugin(PluginOptions options = {});

  std::chrono::nanoseconds LiveEvery() override;
  base::SysTime NextHourlyRunAt(base::SysTime last) override;
  base::Status RunLive(const base::Context& ctx) override;
  base::Status RunHourly(const base::Context& ctx) override;
  // Never fails; the configuration is shown masked whatever the caller passes.
  pluginhost::MeterDetail DisplayDetail(std::string_view system_name, std::string_view name,
                                        bool player_hours_only, std::string_view config) override;

  // A copy of the run record.
  RuntimeSnapshot Runtime() const;
  SessionLock& session_lock() { return lock_; }

 private:
  // The configuration of a usable entry: gate open, catalogue read, first "meter_energy" entry
  // active and its configuration parsed.
  static std::optional<Config> LookupEntry();
  // Sets one skip reason (the live or the hourly one) and writes the run record.
  void Skip(bool live, std::string_view reason);
  // This run's tick number from `counter` (live or hourly), which moves on by one.
  std::uint64_t NextTick(std::uint64_t& counter);
  // Notes a successful live or hourly run that began at `start` and writes the run record.
  void RecordSuccess(bool live, base::SteadyTime start);
  // Writes the run record with the outbox count and the lock holder; failures are ignored.
  void PersistRuntime();
  RuntimeSnapshot FillRuntime();
  void EvaluateAlerts(const Config& cfg, const LivePayload& p);
  // A finished day stays open (finished-day.json) until the meter has written past its end, or until
  // a run after kFinishedDayOpenFor beyond its end has read it: the meter may write hours of it after
  // its last run (its clock a little behind the player's, its row of an hour written when the hour
  // ends). Each run reads the hours it lacks, from the one after its last hour on; when there are
  // some, the day goes to the outbox again, whole, each hour it had keeping its figure. The day of
  // the latest hourly reading opens once it is over. Failures are logged; a read cut short leaves
  // the day open for the next run.
  void FinishDay(const base::Context& ctx, const Config& cfg);
  // The slot's upload when the hourly run read nothing: what waits in the outbox goes up all the
  // same, so a meter that fails (or a link too slow for the read) hour after hour neither holds back
  // the live readings nor has the full outbox drop them. A run cut short by its deadline uploads
  // too, the upload having its own bound; a run stopped with the service does not.
  void UploadUnread(const base::Context& ctx);

  base::Clock& clock_;
  meterdlms::dlmsreader::Options dlms_;
  mutable std::shared_mutex mu_;
  SessionLock lock_;
  Uploader upload_;
  ClockWatch clock_watch_;
  std::uint64_t live_tick_ = 0;    // Guarded by mu_.
  std::uint64_t hourly_tick_ = 0;  // Guarded by mu_.
  RuntimeSnapshot runtime_;        // Guarded by mu_.
};

}  // namespace orvek::plugins::meterenergy
