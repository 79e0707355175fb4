#include "sync/sync.h"

#include <thread>

#include <fmt/format.h>

#include "apireach/apireach.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "playertask/playertask.h"
#include "plugincatalog/plugincatalog.h"
#include "showschedule/graph.h"
#include "sync/link.h"
#include "telemetry/telemetry.h"
#include "windowlayout/windowlayout.h"

namespace orvek::sync {
namespace {

using base::Trim;
using namespace std::chrono_literals;

// What the player record asks of the five fields the cycle keeps in step, compared with a stored
// configuration.
struct SettingsDiff {
  std::string res;
  std::string name;
  std::optional<std::pair<int, int>> pair;  // both window positions, when the record has both
  bool pult = false;
  bool res_changed = false, name_changed = false, pos_changed = false, pult_changed = false;

  bool Any() const { return res_changed || name_changed || pos_changed || pult_changed; }
};

SettingsDiff Compare(const playerapi::Player& p, const config::File& f) {
  SettingsDiff d;
  d.res = Trim(p.screen_resolution);
  d.name = Trim(p.name);
  if (p.window_position_x && p.window_position_y)
    d.pair = std::pair(static_cast<int>(*p.window_position_x), static_cast<int>(*p.window_position_y));
  d.pult = p.pult_enabled;
  d.res_changed = d.res != f.screen_resolution;
  d.name_changed = !d.name.empty() && d.name != f.player_name;
  if (d.res.empty()) {
    d.pos_changed = f.window_position_x.has_value() || f.window_position_y.has_value();
  } else if (d.pair) {
    d.pos_changed =
        f.window_position_x.value_or(0) != d.pair->first || f.window_position_y.value_or(0) != d.pair->second;
  }
  d.pult_changed = d.pult != f.pult_enabled;
  return d;
}

void Apply(const SettingsDiff& d, config::File& f) {
  if (d.res_changed) f.screen_resolution = d.res;
  if (d.res.empty()) {
    f.window_position_x.reset();
    f.window_position_y.reset();
  } else if (d.pair) {
    f.window_position_x = d.pair->first;
    f.window_position_y = d.pair->second;
  }
  if (d.name_changed) f.player_name = d.name;
  if (d.pult_changed) f.pult_enabled = d.pult;
}

void LogSettings(const SettingsDiff& d, const config::File& saved) {
  if (d.res_changed || d.pos_changed) {
    telemetry::EmitLog("INFO", windowlayout::LogLine(windowlayout::FromConfig(saved)));
    if (d.res_changed) {
      base::Logf("sync: screen resolution from API → {}", base::Quote(d.res));
    } else {
      const auto [x, y] = d.res.empty() || !d.pair ? std::pair(0, 0) : *d.pair;
      base::Logf("sync: window position from API → {},{}", x, y);
    }
  }
  if (d.pult_changed) base::Logf("sync: pult_enabled from API → {}", d.pult);
}

// A 401 means the cloud revoked `token`: the hook clears the link if it is still that token's.
bool RevokeWith(const base::Error& err, const std::function<void(std::string_view)>& hook, const std::string& token,
                Status& status) {
  if (!playerapi::IsUnauthorized(err)) return false;
  base::Logf("sync: device token rejected by cloud ({})", err);
  if (hook) hook(token);
  status.SetResult(true, "");
  return true;
}

}  // namespace

bool IsOwnStateFailure(const base::Error& err) {
  // Errors of the cloud's replies and of the transport never carry an errno; a state file that
  // cannot be read or written always does, or is a refusal for want of room.
  return err.sys_errno() != 0 || err.Is(base::ErrorKind::kNoSpace);
}

void Status::SetContact(base::SysTime t) {
  std::unique_lock lock(mu_);
  snap_.last_api_contact = t;
}

void Status::SetResult(bool ok, std::string error_text) {
  std::unique_lock lock(mu_);
  snap_.last_sync_ok = ok;
  snap_.last_sync_error = std::move(error_text);
}

Status::Snap Status::Snapshot() const {
  std::shared_lock lock(mu_);
  return snap_;
}

std::vector<showschedule::APISlot> SlotsFromPlayer(const playerapi::Player& player) {
  std::vector<showschedule::APISlot> slots;
  slots.reserve(player.schedule_slots.size());
  for (const auto& s : player.schedule_slots) {
    slots.push_back({.id = s.id,
                     .playlist_id = s.playlist_id,
                     .effective_from_date = s.effective_from_date,
                     .effective_to_date = s.effective_to_date.value_or(""),
                     .start_time = s.start_time,
                     .end_time = s.end_time,
                     .recurrence = s.recurrence,
                     .days_of_week = s.days_of_week,
                     .z = s.z});
  }
  return slots;
}

Runner::Runner(std::shared_ptr<Status> status, schedule::Runner* schedule, filemanager::Runner* files,
               Options options)
    : status_(status ? std::move(status) : std::make_shared<Status>()),
      schedule_(schedule),
      files_(files),
      client_(std::move(options.client)),
      refresh_bound_(options.refresh_bound),
      clock_(options.clock ? *options.clock : base::RealClock()),
      tasks_(std::move(options.tasks)) {
  if (!client_)
    client_ = [](std::string_view base_url, std::string token) {
      return playerapi::New(base_url, std::move(token));
    };
}

Runner::Runner(schedule::Runner* schedule, ClientFactory client, std::chrono::nanoseconds refresh_bound)
    : Runner(nullptr, schedule, nullptr, {.client = std::move(client), .refresh_bound = refresh_bound}) {}

void Runner::SetCallbacks(Callbacks callbacks) {
  std::lock_guard lock(callbacks_mu_);
  callbacks_ = std::move(callbacks);
}

Callbacks Runner::TakeCallbacks() const {
  std::lock_guard lock(callbacks_mu_);
  return callbacks_;
}

playerapi::Client Runner::Client(const config::File& cfg) const {
  return client_(cfg.player_api_base_url, cfg.token);
}

base::Status Runner::RefreshShowSchedule(const base::Context& ctx) const {
  if (!schedule_) return {};
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (config::IsLocal(*cfg)) {
    schedule_->SetLocalMode(true, {cfg->start_time, cfg->end_time});
    return {};
  }
  schedule_->SetLocalMode(false);
  if (!config::Linked(*cfg)) return {};

  auto [bounded, cancel] = base::WithTimeout(ctx, refresh_bound_);
  auto player = Client(*cfg).GetPlayer(bounded, cfg->player_id);
  cancel();
  if (!player) return std::unexpected(player.error());
  ApplyScheduleFromPlayer(*player);
  return {};
}

void Runner::ApplyScheduleFromPlayer(const playerapi::Player& player) const {
  if (!schedule_) return;
  schedule_->ApplyGraph(showschedule::GraphFromAPISlots(SlotsFromPlayer(player)));
}

void Runner::RunOnce(const base::Context& ctx) {
  std::unique_lock lock(cycle_mu_, std::defer_lock);
  while (!lock.try_lock_for(50ms)) {
    if (ctx.Done()) return;
  }
  busy_ = true;
  // Cleared however the cycle ends, so a cycle that threw never makes later ones skip for good.
  struct Idle {
    std::atomic<bool>& busy;
    ~Idle() { busy = false; }
  } idle{busy_};
  Cycle(ctx);
}

void Runner::Cycle(const base::Context& ctx) {
  auto loaded = config::Load();
  if (!loaded) {
    status_->SetResult(false, loaded.error().message());
    return;
  }
  config::File cfg = std::move(*loaded);
  if (!config::Linked(cfg)) {
    status_->SetResult(true, "");
    return;
  }
  {
    const playerapi::Client c = Client(cfg);
    if (c.cooldown ? c.cooldown->Active() : playerapi::CooldownActive()) {
      base::LogLine("sync: skipped (player api rate-limit cooldown)");
      status_->SetResult(false, std::string(playerapi::kCooldownMessage));
      return;
    }
  }

  if (auto st = RefreshPlayerSettings(ctx, cfg); !st) {
    if (IsLinkChanged(st.error())) {
      base::Logf("sync: {}", st.error());
      return;
    }
    if (RevokeIfUnauthorized(st.error(), cfg)) return;
    if (playerapi::IsRateLimited(st.error())) {
      base::Logf("sync: player settings: rate limited, skip rest of cycle: {}", st.error());
      status_->SetResult(false, st.error().message());
      return;
    }
    base::Logf("sync: player settings: {}", st.error());
  }

  if (auto st = SyncPlaylist(ctx, cfg); !st) {
    if (IsLinkChanged(st.error())) {
      base::Logf("sync: {}", st.error());
      return;
    }
    base::Logf("sync: playlist: {}", st.error());
    if (RevokeIfUnauthorized(st.error(), cfg)) return;
    status_->SetResult(false, st.error().message());
    // The cloud answered, but this player could not keep what it said: the report is how the
    // cloud learns of a disk that refuses writes, so it still goes, saying so.
    if (IsOwnStateFailure(st.error())) PostReport(ctx, cfg, /*content_kept=*/false);
    return;
  }

  {
    const playerapi::Client c = Client(cfg);
    // The task runs on past this step under a bound of its own; the cycle goes on at once. A 401
    // to its acknowledgement still clears the link, when the task ends.
    auto revoke_late = [hook = TakeCallbacks().on_cloud_revoked, status = status_,
                        token = cfg.token](const base::Error& err) {
      RevokeWith(err, hook, token, *status);
    };
    if (auto st = tasks_.Sync(ctx, &c, cfg, std::move(revoke_late)); !st) {
      base::Logf("sync: player tasks: {}", st.error());
      if (RevokeIfUnauthorized(st.error(), cfg)) return;
      if (playerapi::IsRateLimited(st.error())) {
        status_->SetResult(false, st.error().message());
        return;
      }
    } else {
      status_->SetContact(clock_.Now());
    }
  }

  if (auto st = SyncPlugins(ctx, cfg); !st) {
    if (IsLinkChanged(st.error())) {
      base::Logf("sync: {}", st.error());
      return;
    }
    base::Logf("sync: plugins: {}", base::EscapeControl(st.error().message()));
    if (RevokeIfUnauthorized(st.error(), cfg)) return;
    if (playerapi::IsRateLimited(st.error())) {
      status_->SetResult(false, st.error().message());
      return;
    }
  }

  status_->SetResult(true, "");
  apireach::Mark();
  PostReport(ctx, cfg);
  if (auto hook = TakeCallbacks().on_api_reachable) std::thread(std::move(hook)).detach();
}

bool Runner::RevokeIfUnauthorized(const base::Error& err, const config::File& cfg) {
  return RevokeWith(err, TakeCallbacks().on_cloud_revoked, cfg.token, *status_);
}

base::Status Runner::RefreshPlayerSettings(const base::Context& ctx, config::File& cfg) {
  auto player = Client(cfg).GetPlayer(ctx, cfg.player_id);
  if (!player) return std::unexpected(player.error());
  status_->SetContact(clock_.Now());
  ApplyScheduleFromPlayer(*player);
  if (schedule_) schedule_->NotifyConfigChanged();

  if (!Compare(*player, cfg).Any()) return {};
  // Decided again on what is stored now, under the writers' lock: an unlink or a new link saved
  // while the cloud answered is never undone, and only the five fields are written.
  SettingsDiff applied;
  bool superseded = false, unchanged = false;
  auto saved = config::Update([&](config::File& f) -> base::Status {
    if (!SameLink(f, cfg)) {
      superseded = true;
      return std::unexpected(LinkChangedError());
    }
    applied = Compare(*player, f);
    if (!applied.Any()) {
      unchanged = true;
      return std::unexpected(base::Error("unchanged"));
    }
    Apply(applied, f);
    return {};
  });
  if (superseded) return std::unexpected(LinkChangedError());
  if (!saved) {
    if (unchanged) return {};
    // The cycle goes on with the changed copy; the next cycle tries the save again.
    Apply(Compare(*player, cfg), cfg);
    return std::unexpected(saved.error());
  }
  cfg = *saved;
  LogSettings(applied, cfg);
  return {};
}

base::Status Runner::SyncPlugins(const base::Context& ctx, const config::File& cfg) {
  auto list = Client(cfg).GetPlugins(ctx, cfg.player_id);
  if (!list) return std::unexpected(list.error());
  status_->SetContact(clock_.Now());
  std::vector<plugins::Entry> entries;
  entries.reserve(list->size());
  for (const auto& p : *list) {
    entries.push_back({.system_name = p.system_name,
                       .name = p.name,
                       .is_active = true,
                       .player_hours_only = p.player_hours_only,
                       .config = p.config.empty() ? std::string("null") : p.config});
  }
  // Compared and saved under the configuration writers' lock while the link is still the stored
  // one: an unlink or a new link clears the catalogue under that lock, and a late reply of the old
  // link must not bring the old player's plug-ins and their secrets back.
  bool saved = false;
  auto st = WhileSameLink(cfg, [&]() -> base::Status {
    auto current = plugins::LoadSnapshotForReplace();
    if (!current) return std::unexpected(current.error());
    if (plugins::SnapshotsEqual(*current, entries)) return {};
    saved = true;
    return plugins::SaveSnapshot(entries);
  });
  if (!st) return st;
  if (saved) base::Logf("sync: plugins updated ({} active)", entries.size());
  return {};
}

void Runner::PostReport(const base::Context& ctx, const config::File& cfg, bool content_kept) {
  const playerapi::Client c = Client(cfg);
  ReportPayload report = BuildReport(cfg);
  if (!content_kept) {
    // Neither the plan nor the content can follow a playlist whose list was not stored.
    report.health.plan_ok = false;
    report.health.inventory_ok = false;
  }
  if (auto st = PostSyncReport(ctx, &c, cfg.player_id, report); !st)
    base::Logf("sync: sync-report: {}", st.error());
}

}  // namespace orvek::sync
