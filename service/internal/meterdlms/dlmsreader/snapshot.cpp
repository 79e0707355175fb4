#include "meterdlms/dlmsreader/snapshot.h"

#include "base/clock.h"
#include "base/timestamp.h"
#include "meterdlms/dlmsreader/period.h"
#include "meterdlms/dlmsreader/timetext.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

const std::string kLive = "live";

base::Result<Snapshot> ReadSnapshotUnlocked(const base::Context& ctx, const SnapshotRequest& req,
                                            const config::Config& cfg, Options options) {
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  if (!options.local_zone) options.local_zone = ProcessZone();
  const ZonePtr local = options.local_zone;

  auto made = NewSession(ctx, cfg, options);
  if (!made) return std::unexpected(made.error());
  Session& session = **made;
  // Closed on every way out; its errors are of no interest then.
  struct Closer {
    Session& s;
    ~Closer() { (void)s.Close(); }
  } closer{session};

  if (auto st = session.reader().InitializeConnection(); !st)
    return std::unexpected(base::Wrap("connect", st.error()));

  Snapshot snap;
  auto& g = snap.groups;
  const DataPoint* clock_point = nullptr;
  if (req.wants(kLive)) {
    g.cumulative.emplace();
    g.instantaneous.emplace();
    for (const auto& target : cfg.targets) {
      DataPoint p = ReadTargetPoint(session, target);
      if (p.kind == "clock") {
        g.clock = std::move(p);
      } else if (p.kind == "instantaneous") {
        g.instantaneous->push_back(std::move(p));
      } else {
        g.cumulative->push_back(std::move(p));
      }
    }
    if (g.clock) clock_point = &*g.clock;
  } else if (req.wants("clock") || req.wants("profile_daily") || req.wants("profile_hourly")) {
    for (const auto& target : cfg.targets) {
      if (target.kind != "clock") continue;
      g.clock = ReadTargetPoint(session, target);
      clock_point = &*g.clock;
      break;
    }
  }
  const Time reference = ReferenceTimeFromClock(clock_point, clock.Now(), local);

  if (req.wants("profile")) {
    const auto& p = cfg.profile;
    g.profile = ReadProfile(session, p.enabled, p.obis, p.title, p.last_entries, 0);
  }
  if (req.wants("profile_daily")) {
    const auto& p = cfg.daily_profile;
    const Time month_ref = req.month_ref ? *req.month_ref : StartOfMonth(reference);
    g.profile_daily =
        ReadProfileForMonth(session, p.enabled, p.obis, p.title, p.last_entries, month_ref, reference);
  }
  if (req.wants("profile_hourly")) {
    const auto& p = cfg.hourly_profile;
    const Time day_ref = req.day_ref ? *req.day_ref : StartOfDay(reference);
    g.profile_hourly = ReadProfileForDay(session, p.enabled, p.obis, p.title, p.last_entries,
                                         cfg.daily_profile, day_ref, reference, clock.Now(), req.hours_from);
  }

  const SysTime now = clock.Now();
  snap.gateway = cfg.gateway.host + ":" + std::to_string(cfg.gateway.port);
  snap.read_at = base::FormatRFC3339(now);
  snap.read_at_local = FormatRFC3339Local24(now, local);
  snap.notes = SnapshotNotes();
  ApplySnapshotTransform(snap, cfg, local);
  return snap;
}

}  // namespace

std::map<std::string, std::string> SnapshotNotes() {
  return {
      {"cumulative",
       "Накопительные регистры (Register): значение счётчика в Wh; для первичной стороны умножается на "
       "коэффициент трансформации и делится на 1000 (kWh)."},
      {"instantaneous", "Мгновенные значения: мощность пересчитывается ×Ki×Ku; напряжение без пересчёта."},
      {"profile",
       "Ежемесячный профиль; энергия в Wh на вторичной стороне, в таблице — kWh первичной стороны."},
      {"profile_daily", "Ежесуточный профиль; накопительный итог — сумма расхода с 1-го числа месяца."},
      {"profile_hourly",
       "Почасовой профиль нагрузки; накопительный итог — сумма расхода с 00:00 выбранных суток."},
      {"clock", "Время счётчика; для привязки профиля и расчёта суточных интервалов."},
  };
}

base::Result<Snapshot> ReadSnapshotRequest(const base::Context& ctx, const SnapshotRequest& req,
                                           config::Config cfg, const Options& options) {
  std::optional<base::Result<Snapshot>> out;
  auto locked = WithMeterLock(ctx, [&] {
    // An unexpected failure ends this call as an error, never as an exception in the caller's task.
    try {
      out = ReadSnapshotUnlocked(ctx, req, cfg, options);
    } catch (const std::exception& e) {
      out = std::unexpected(base::Errorf("dlms panic: {}", e.what()));
    } catch (...) {
      out = std::unexpected(base::Error("dlms panic: unknown failure"));
    }
  });
  if (!locked) return std::unexpected(locked.error());
  return std::move(*out);
}

}  // namespace orvek::meterdlms::dlmsreader
