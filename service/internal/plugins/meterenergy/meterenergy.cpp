#include "plugins/meterenergy/meterenergy.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "localtime/localtime.h"
#include "meterdlms/dlmsreader/values.h"
#include "paths/paths.h"
#include "plugincatalog/plugincatalog.h"
#include "plugins/alerts/alerts.h"
#include "plugins/meterenergy/drivers.h"
#include "plugins/meterenergy/outbox.h"

namespace orvek::plugins::meterenergy {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The largest ORVEK_METER_ENERGY_HOURLY_EVERY taken as it is.
constexpr std::int64_t kMaxHourlyEverySec = std::int64_t{1} << 31;

std::filesystem::path MeterFile(std::string_view name) {
  return std::filesystem::path(paths::MeterEnergyDir()) / std::string(name);
}

base::Status SaveJSON(std::string_view name, const ojson& j) {
  std::error_code ec;
  std::filesystem::create_directories(paths::MeterEnergyDir(), ec);
  if (ec)
    return std::unexpected(base::Error::FromErrno("mkdir", paths::MeterEnergyDir().string(), ec.value()));
  return base::WriteFileAtomic(MeterFile(name), base::DumpIndented(j), {.mode = 0644, .dot_tmp_name = true});
}

template <class T>
base::Result<std::optional<T>> LoadJSON(std::string_view name, base::Result<T> (*decode)(std::string_view)) {
  auto text = base::ReadFile(MeterFile(name));
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::optional<T>{};
    return std::unexpected(text.error());
  }
  auto value = decode(*text);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// ORVEK_METER_ENERGY_HOURLY_EVERY as seconds above 0, or nothing.
std::optional<std::chrono::seconds> HourlyEveryFromEnv() {
  const char* env = std::getenv("ORVEK_METER_ENERGY_HOURLY_EVERY");
  if (!env) return std::nullopt;
  const std::string_view text = base::TrimView(env);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range && !text.starts_with('-'))
    n = kMaxHourlyEverySec;
  else if (ec != std::errc())
    return std::nullopt;
  if (n <= 0) return std::nullopt;
  return std::chrono::seconds(std::min(n, kMaxHourlyEverySec));
}

std::int64_t MillisSince(base::Clock& clock, base::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
}

ojson RuntimeJSON(const RuntimeSnapshot& r) {
  ojson j = ojson::object();
  j["lock_holder"] = r.lock_holder;
  base::PutIfNotEmpty(j, "lock_acquired_at", r.lock_acquired_at);
  base::PutIfNotEmpty(j, "last_live_at", r.last_live_at);
  if (r.last_live_duration_ms != 0) j["last_live_duration_ms"] = r.last_live_duration_ms;
  base::PutIfNotEmpty(j, "last_live_skip_reason", r.last_live_skip_reason);
  base::PutIfNotEmpty(j, "last_hourly_at", r.last_hourly_at);
  if (r.last_hourly_duration_ms != 0) j["last_hourly_duration_ms"] = r.last_hourly_duration_ms;
  base::PutIfNotEmpty(j, "last_hourly_skip_reason", r.last_hourly_skip_reason);
  j["outbox_pending"] = r.outbox_pending;
  return j;
}

// Frees the session lock when a run leaves, after its last step.
struct EndOnExit {
  SessionLock& lock;
  ~EndOnExit() { lock.End(); }
};

// A finished day the meter may still write hours of (finished-day.json): the reading of it last
// handed on, and whether the hours it lacks are still looked for. JSON: {"open": ..., "hourly": ...}.
struct FinishedDay {
  HourlyPayload sent;
  bool open = true;
};

constexpr std::string_view kFinishedDayFile = "finished-day.json";

base::Status SaveFinishedDay(const FinishedDay& d) {
  ojson j = ojson::object();
  j["open"] = d.open;
  j["hourly"] = ojson(d.sent);
  return SaveJSON(kFinishedDayFile, j);
}

base::Result<FinishedDay> DecodeFinishedDay(std::string_view text) {
  auto j = base::ParseOrderedJson(text);
  if (!j) return std::unexpected(j.error());
  try {
    return FinishedDay{.sent = j->at("hourly").get<HourlyPayload>(), .open = j->at("open").get<bool>()};
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}

// The start of the hour after the last hour of `day` (in that hour's own offset); `day_start` when
// it has none.
base::SysTime FirstLackingHour(const HourlyPayload& day, base::SysTime day_start) {
  base::SysTime from = day_start;
  for (const auto& iv : day.intervals) {
    const auto t = base::ParseRFC3339(iv.hour);
    if (!t || t->IsZero()) continue;
    const std::chrono::seconds offset(t->offset_seconds());
    const base::SysTime next = std::chrono::floor<std::chrono::hours>(t->time() + offset) - offset + 1h;
    from = std::max(from, next);
  }
  return from;
}

// Adds to `day` the hours of `read` from `from` on that it lacks, in time order; the hours it has
// keep their figures, so none goes up a second time as another. Whether any was added.
bool AddLackingHours(HourlyPayload& day, const HourlyPayload& read, base::SysTime from) {
  const auto instant = [](const HourlyInterval& iv) -> std::optional<base::SysTime> {
    const auto t = base::ParseRFC3339(iv.hour);
    if (!t || t->IsZero()) return std::nullopt;
    return t->time();
  };
  std::set<base::SysTime> had;
  for (const auto& iv : day.intervals) {
    if (auto t = instant(iv)) had.insert(*t);
  }
  bool added = false;
  for (const auto& iv : read.intervals) {
    const auto t = instant(iv);
    if (!t || *t < from || had.contains(*t)) continue;
    day.intervals.push_back(iv);
    had.insert(*t);
    added = true;
  }
  if (!added) return false;
  std::stable_sort(day.intervals.begin(), day.intervals.end(), [&](const auto& a, const auto& b) {
    return instant(a).value_or(base::SysTime{}) < instant(b).value_or(base::SysTime{});
  });
  double total = 0;
  for (const auto& iv : day.intervals) total += iv.consumption_kwh;
  day.day_total_kwh = meterdlms::dlmsreader::RoundTo(3, total);
  day.read_at = read.read_at;
  return true;
}

}  // namespace

std::string EncodeRuntime(const RuntimeSnapshot& r) { return base::DumpCompact(RuntimeJSON(r)); }

// --- SessionLock ---

void SessionLock::Take(std::string_view name) {
  held_ = true;
  std::unique_lock meta(meta_);
  holder_ = {.name = std::string(name), .acquired_at = clock_.Now()};
}

bool SessionLock::TryBegin(std::string_view name) {
  std::lock_guard lock(session_mu_);
  if (held_ || !line_.empty()) return false;
  Take(name);
  return true;
}

bool SessionLock::Begin(std::string_view name, const base::Context& ctx) {
  std::unique_lock lock(session_mu_);
  const std::uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  const bool mine = free_cv_.wait(lock, ctx.token(), [&] { return !held_ && line_.front() == ticket; });
  line_.erase(std::find(line_.begin(), line_.end(), ticket));
  if (!mine) {
    // Leaving the line may leave a free session to the run behind.
    if (!held_ && !line_.empty()) free_cv_.notify_all();
    return false;
  }
  Take(name);
  return true;
}

int SessionLock::Waiters() const {
  std::lock_guard lock(session_mu_);
  const std::size_t on_the_way = !held_ && !line_.empty() ? 1 : 0;
  return static_cast<int>(line_.size() - on_the_way);
}

void SessionLock::End() {
  {
    std::unique_lock meta(meta_);
    holder_ = {};
  }
  int waiting = 0;
  {
    std::lock_guard lock(session_mu_);
    held_ = false;
    waiting = static_cast<int>(line_.size());
  }
  if (on_free_) on_free_(waiting);
  free_cv_.notify_all();
}

SessionLock::Holder SessionLock::Snapshot() const {
  std::shared_lock meta(meta_);
  return holder_;
}

// --- files ---

base::Status SaveLatestLive(const LivePayload& p) { return SaveJSON("latest-live.json", ojson(p)); }
base::Status SaveLatestHourly(const HourlyPayload& p) { return SaveJSON("latest-hourly.json", ojson(p)); }
base::Result<std::optional<LivePayload>> LoadLatestLive() {
  return LoadJSON<LivePayload>("latest-live.json", DecodeLive);
}
base::Result<std::optional<HourlyPayload>> LoadLatestHourly() {
  return LoadJSON<HourlyPayload>("latest-hourly.json", DecodeHourly);
}

base::Status SaveRuntimeFile(const RuntimeSnapshot& r) { return SaveJSON("runtime.json", RuntimeJSON(r)); }

std::string GateCloudLinked(const base::Context& ctx) { return pluginhost::GateCloudLinked(ctx); }

base::SysTime NextHourlyRunAt(base::SysTime last, const std::optional<Config>& cfg, base::SysTime now) {
  if (cfg) {
    if (auto every = HourlyEveryFromEnv()) return last == base::SysTime{} ? now : last + *every;
  }
  if (last == base::SysTime{}) return std::chrono::floor<std::chrono::hours>(now);
  return std::chrono::floor<std::chrono::hours>(last) + 1h;
}

// --- Plugin ---

Plugin::Plugin(PluginOptions options)
    : clock_(options.clock ? *options.clock : base::RealClock()),
      dlms_(std::move(options.dlms)),
      lock_(clock_, std::move(options.on_session_free)),
      upload_(std::move(options.upload)) {
  if (!dlms_.clock) dlms_.clock = &clock_;
  base::Clock* clock = &clock_;
  if (!upload_.append_live)
    upload_.append_live = [clock](const LivePayload& p) { return AppendLiveOutbox(p, *clock); };
  if (!upload_.append_hourly)
    upload_.append_hourly = [clock](const HourlyPayload& p) { return AppendHourlyOutbox(p, *clock); };
}

std::optional<Config> Plugin::LookupEntry() {
  if (!GateCloudLinked(base::Background()).empty()) return std::nullopt;
  auto entries = plugins::LoadSnapshot();
  if (!entries) return std::nullopt;
  auto entry = plugins::Find(*entries, kMeterEnergy);
  if (!entry || !entry->is_active) return std::nullopt;
  auto cfg = ParseConfig(entry->config);
  if (!cfg) return std::nullopt;
  return *cfg;
}

std::chrono::nanoseconds Plugin::LiveEvery() {
  auto cfg = LookupEntry();
  return cfg ? std::chrono::nanoseconds(cfg->LiveEvery()) : std::chrono::nanoseconds(60s);
}

base::SysTime Plugin::NextHourlyRunAt(base::SysTime last) {
  return meterenergy::NextHourlyRunAt(last, LookupEntry(), clock_.Now());
}

RuntimeSnapshot Plugin::FillRuntime() {
  const std::int64_t pending = static_cast<std::int64_t>(OutboxPendingCount());
  const SessionLock::Holder holder = lock_.Snapshot();
  std::unique_lock lock(mu_);
  runtime_.outbox_pending = pending;
  runtime_.lock_holder = holder.name;
  runtime_.lock_acquired_at = holder.name.empty() ? std::string() : base::FormatRFC3339(holder.acquired_at);
  return runtime_;
}

void Plugin::PersistRuntime() { (void)SaveRuntimeFile(FillRuntime()); }

void Plugin::Skip(bool live, std::string_view reason) {
  {
    std::unique_lock lock(mu_);
    (live ? runtime_.last_live_skip_reason : runtime_.last_hourly_skip_reason) = std::string(reason);
  }
  PersistRuntime();
}

std::uint64_t Plugin::NextTick(std::uint64_t& counter) {
  std::unique_lock lock(mu_);
  return counter++;
}

void Plugin::RecordSuccess(bool live, base::SteadyTime start) {
  {
    std::unique_lock lock(mu_);
    (live ? runtime_.last_live_at : runtime_.last_hourly_at) = base::FormatRFC3339(clock_.Now());
    (live ? runtime_.last_live_duration_ms : runtime_.last_hourly_duration_ms) = MillisSince(clock_, start);
    (live ? runtime_.last_live_skip_reason : runtime_.last_hourly_skip_reason).clear();
  }
  PersistRuntime();
}

RuntimeSnapshot Plugin::Runtime() const {
  std::shared_lock lock(mu_);
  return runtime_;
}

base::Status Plugin::RunLive(const base::Context& ctx) {
  auto cfg = LookupEntry();
  if (!cfg || !cfg->ValidForRun()) {
    Skip(true, kSkipInactive);
    return {};
  }
  if (!lock_.TryBegin("live")) {
    Skip(true, kSkipLockBusy);
    return {};
  }
  const EndOnExit release{lock_};

  const base::SteadyTime start = clock_.Steady();
  const std::uint64_t tick = NextTick(live_tick_);
  base::Result<LivePayload> reading = std::unexpected(base::Error(""));
  if (cfg->driver == kDriverDLMS) {
    reading = ReadDLMSLive(ctx, *cfg, dlms_, clock_, &clock_watch_);
  } else if (auto st = RunFixtureSession(ctx, 0s, clock_); !st) {
    reading = std::unexpected(st.error());
  } else {
    reading = FixtureLivePayload(tick, *cfg, clock_.Now());
  }
  if (!reading) {
    Skip(true, kSkipReadError);
    return std::unexpected(reading.error());
  }
  if (auto st = SaveLatestLive(*reading); !st) return st;
  if (auto st = upload_.append_live(*reading); !st) return st;
  EvaluateAlerts(*cfg, *reading);
  RecordSuccess(true, start);
  return {};
}

base::Status Plugin::RunHourly(const base::Context& ctx) {
  auto cfg = LookupEntry();
  if (!cfg || !cfg->ValidForRun()) {
    Skip(false, kSkipInactive);
    return {};
  }
  // Waits for a live run's meter session, but never past the job's own deadline: a meter that
  // hangs must not hold the job's IO slot hour after hour.
  if (!lock_.Begin("hourly", ctx)) {
    UploadUnread(ctx);
    Skip(false, kSkipLockBusy);
    return std::unexpected(ctx.Err().value_or(base::CanceledError()));
  }
  const EndOnExit release{lock_};

  const base::SteadyTime start = clock_.Steady();
  const std::uint64_t tick = NextTick(hourly_tick_);
  base::Result<HourlyPayload> reading = std::unexpected(base::Error(""));
  if (cfg->driver == kDriverDLMS) {
    FinishDay(ctx, *cfg);
    reading = ReadDLMSHourly(ctx, *cfg, dlms_, clock_, &clock_watch_);
  } else if (auto st = RunFixtureSession(ctx, FixtureSleepDuration(), clock_); !st) {
    // The fixture's wait ended by the context is no read error: the run just stops.
    UploadUnread(ctx);
    return st;
  } else {
    reading = FixtureHourlyPayload(tick, *cfg, clock_.Now());
  }
  if (!reading) {
    UploadUnread(ctx);
    Skip(false, kSkipReadError);
    return std::unexpected(reading.error());
  }
  if (auto st = SaveLatestHourly(*reading); !st) return st;
  if (auto st = upload_.append_hourly(*reading); !st) return st;
  if (auto sent = FlushOutboxViaIngest(CalendarHourPeriod(clock_.Now()), clock_); !sent)
    return std::unexpected(sent.error());
  RecordSuccess(false, start);
  return {};
}

void Plugin::UploadUnread(const base::Context& ctx) {
  if (auto err = ctx.Err(); err && !err->Is(base::ErrorKind::kDeadlineExceeded)) return;
  if (auto sent = FlushOutboxViaIngest(CalendarHourPeriod(clock_.Now()), clock_); !sent)
    base::Logf("meter: upload after a failed hourly read: {}", sent.error().message());
}

void Plugin::FinishDay(const base::Context& ctx, const Config& cfg) {
  const base::SysTime now = clock_.Now();
  const base::SysTime today = LocalDayStart(now);
  std::optional<FinishedDay> day;
  if (auto kept = LoadJSON<FinishedDay>(kFinishedDayFile, DecodeFinishedDay); !kept) {
    // Set aside, so that it is reported once and the next day that ends takes its place.
    std::error_code ec;
    const auto path = MeterFile(kFinishedDayFile);
    std::filesystem::rename(path, path.string() + ".corrupt", ec);
    base::Logf("meter: {} set aside: {}", kFinishedDayFile, kept.error().message());
  } else {
    day = std::move(*kept);
  }
  std::optional<HourlyPayload> latest;
  if (auto l = LoadLatestHourly(); l && *l) latest = std::move(**l);
  // The day of the latest hourly reading opens once it is over, unless it is in hand already.
  if (latest) {
    const auto start = LocalDayStartOf(latest->day);
    if (start && *start < today && (!day || day->sent.day < latest->day)) {
      if (day && day->open)
        base::Logf("meter: {} closed at {} hours: {} is over too", day->sent.day, day->sent.intervals.size(),
                   latest->day);
      day = FinishedDay{.sent = *latest, .open = true};
      if (auto st = SaveFinishedDay(*day); !st) {
        base::Logf("meter: {} was not kept open: {}", latest->day, st.error().message());
        return;
      }
    }
  }
  if (!day || !day->open) return;
  const auto start = LocalDayStartOf(day->sent.day);
  if (!start || !(*start < today)) return;  // not over by this clock (set back since)
  const base::SysTime end = NextLocalDayStart(*start);
  const base::SysTime from = FirstLackingHour(day->sent, *start);
  const bool last_look = now >= end + kFinishedDayOpenFor;
  const auto keep = [&] {
    if (auto st = SaveFinishedDay(*day); !st)
      base::Logf("meter: {}: {}", kFinishedDayFile, st.error().message());
  };
  if (from >= end) {  // it has its last hour
    day->open = false;
    keep();
    return;
  }
  auto again = ReadDLMSDayAgain(ctx, cfg, *start, from, dlms_, clock_, &clock_watch_);
  if (!again) {
    base::Logf("meter: the hours of {} written after its last reading were not read: {}", day->sent.day,
               again.error().message());
    // A read cut short says nothing of the day: the next run tries again.
    if (!ctx.Err() && last_look) {
      base::Logf("meter: {} closed at {} hours", day->sent.day, day->sent.intervals.size());
      day->open = false;
      keep();
    }
    return;
  }
  if (AddLackingHours(day->sent, again->day, from)) {
    if (auto st = upload_.append_hourly(day->sent); !st) {
      base::Logf("meter: the hours of {} written after its last reading were not kept: {}", day->sent.day,
                 st.error().message());
      return;
    }
    // Still the latest reading while no reading of a later day has come.
    if (latest && latest->day == day->sent.day) {
      if (auto st = SaveLatestHourly(day->sent); !st)
        base::Logf("meter: latest-hourly.json: {}", st.error().message());
    }
  }
  if (again->written_past || last_look) {
    if (!again->written_past)
      base::Logf("meter: {} closed at {} hours: the meter wrote nothing past them by {}", day->sent.day,
                 day->sent.intervals.size(), base::FormatRFC3339(now, localtime::OffsetAt(now)));
    day->open = false;
  }
  keep();
}

void Plugin::EvaluateAlerts(const Config& cfg, const LivePayload& p) {
  const double min = cfg.voltage.min;
  const double max = cfg.voltage.max;
  if (!(min > 0) && !(max > 0)) {
    alerts::Clear(kMeterEnergy, "voltage_low");
    alerts::Clear(kMeterEnergy, "voltage_high");
    return;
  }
  auto context = [&](std::size_t phase, double v) {
    return nlohmann::json{{"phase", phase}, {"voltage", v}, {"min_v", min}, {"max_v", max}};
  };
  // Each phase by the register its value came from: a phase that failed is not there at all.
  std::optional<std::size_t> low;
  std::optional<std::size_t> high;
  for (std::size_t i = 0; i < p.voltage_v.size(); ++i) {
    if (!low && min > 0 && p.voltage_v[i] < min) low = i;
    if (!high && max > 0 && p.voltage_v[i] > max) high = i;
  }
  if (low) {
    const double v = p.voltage_v[*low];
    const std::size_t phase = PhaseNumber(p.voltage_phases, *low);
    alerts::Set(kMeterEnergy, "voltage_low", fmt::format("phase L{}: {:.1f}V < min {:.1f}V", phase, v, min),
                context(phase, v));
  } else {
    alerts::Clear(kMeterEnergy, "voltage_low");
  }
  if (high) {
    const double v = p.voltage_v[*high];
    const std::size_t phase = PhaseNumber(p.voltage_phases, *high);
    alerts::Set(kMeterEnergy, "voltage_high", fmt::format("phase L{}: {:.1f}V > max {:.1f}V", phase, v, max),
                context(phase, v));
  } else {
    alerts::Clear(kMeterEnergy, "voltage_high");
  }
}

pluginhost::MeterDetail Plugin::DisplayDetail(std::string_view system_name, std::string_view name,
                                              bool player_hours_only, std::string_view config) {
  pluginhost::MeterDetail d{.system_name = std::string(system_name),
                            .name = std::string(name),
                            .player_hours_only = player_hours_only,
                            .config = plugins::SanitizeConfig(config)};
  const std::int64_t pending = static_cast<std::int64_t>(OutboxPendingCount());
  const SessionLock::Holder holder = lock_.Snapshot();
  RuntimeSnapshot r = Runtime();
  r.outbox_pending = pending;
  r.lock_holder = holder.name;
  r.lock_acquired_at = holder.name.empty() ? std::string() : base::FormatRFC3339(holder.acquired_at);
  if (auto live = LoadLatestLive(); live && *live) d.latest_live = EncodeLive(**live);
  if (auto hourly = LoadLatestHourly(); hourly && *hourly) d.latest_hourly = EncodeHourly(**hourly);
  d.runtime = EncodeRuntime(r);
  return d;
}

}  // namespace orvek::plugins::meterenergy
