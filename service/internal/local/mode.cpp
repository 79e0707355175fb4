// Local mode switched on and off, and the editor's writes in it. Each runs through the mode gate:
// a switch cancels and waits for a content reconcile pass in progress, and an editor write checks
// the mode again while no switch can happen, so neither ever lands half-way through the other.
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "config/mode_gate.h"
#include "local/internal.h"
#include "local/local.h"
#include "paths/paths.h"
#include "plan/plan.h"
#include "telemetry/telemetry.h"

namespace orvek::local {

namespace fs = std::filesystem;

namespace {

base::Error Refusal(std::string_view text) {
  return base::Error(std::string(text)).WithKind(base::ErrorKind::kInvalidArgument);
}

// `change` applied to the stored configuration under the writers' lock; a refusal from it comes
// back unchanged, nothing saved.
base::Result<config::File> UpdateConfig(const std::function<base::Status(config::File&)>& change) {
  std::optional<base::Error> refused;
  auto saved = config::Update([&](config::File& f) -> base::Status {
    auto st = change(f);
    if (!st) refused = st.error();
    return st;
  });
  if (!saved && refused) return std::unexpected(*refused);
  return saved;
}

base::Status RequireLocal(const config::File& f) {
  if (!config::IsLocal(f)) return std::unexpected(Refusal(kNotLocal));
  return {};
}

// The configuration, in local mode.
base::Result<config::File> LoadLocal() {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (auto st = RequireLocal(*cfg); !st) return std::unexpected(st.error());
  return cfg;
}

// The playing hours are kept twice, in the configuration and in the plan's schedule, and decide
// playback. Their writers (the hours themselves and the playlist, which copies them into the plan)
// hold this from the configuration's hours to the plan, configuration first, so the two agree.
std::mutex& HoursMu() {
  static std::mutex mu;
  return mu;
}

// Clears the plan, the caches' playable files and the cloud event log buffer.
base::Status ClearForSwitch() {
  if (auto st = ClearPlaybackState(); !st) return st;
  return telemetry::ClearBuffer();
}

}  // namespace

base::Result<config::File> EnableLocalMode(const SchedulePayload& request) {
  auto [start, end] = NormalizeSchedule(request.start_time, request.end_time);
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (start.empty()) start = "08:00";
  if (end.empty()) end = "22:00";
  // Checked before anything is cleared: a refused resolution must not cost the caches.
  config::File probe = *cfg;
  if (auto st = ApplyScreenResolution(probe, request.screen_resolution); !st)
    return std::unexpected(Refusal(st.error().message()));

  base::Result<config::File> out = std::unexpected(base::Error("local mode: not switched"));
  config::ModeGate().Change([&] {
    if (auto st = ClearForSwitch(); !st) {
      out = std::unexpected(st.error());
      return;
    }
    out = UpdateConfig([&](config::File& f) -> base::Status {
      f.mode = "local";
      f.player_id.clear();
      f.token.clear();
      f.player_api_base_url.clear();
      f.project_domain.clear();
      f.environment.clear();
      f.player_name = std::string(kLocalPlayerName);
      f.playlist_id = std::string(kLocalPlaylistID);
      f.start_time = start;
      f.end_time = end;
      f.local_media_last_dir.clear();
      if (auto st = ApplyScreenResolution(f, request.screen_resolution); !st)
        return std::unexpected(Refusal(st.error().message()));
      return {};
    });
  });
  return out;
}

base::Result<config::File> DisableLocalMode() {
  base::Result<config::File> out = std::unexpected(base::Error("local mode: not switched"));
  config::ModeGate().Change([&] {
    if (auto cfg = LoadLocal(); !cfg) {
      out = std::unexpected(cfg.error());
      return;
    }
    if (auto st = ClearForSwitch(); !st) {
      out = std::unexpected(st.error());
      return;
    }
    out = UpdateConfig([](config::File& f) -> base::Status {
      f.mode.clear();
      f.player_name.clear();
      f.playlist_id.clear();
      f.start_time.clear();
      f.end_time.clear();
      f.local_media_last_dir.clear();
      return {};
    });
  });
  return out;
}

base::Result<config::File> SetPlayingHours(const SchedulePayload& request) {
  auto [start, end] = NormalizeSchedule(request.start_time, request.end_time);
  if (start.empty()) return std::unexpected(Refusal("invalid startTime"));
  if (end.empty()) return std::unexpected(Refusal("invalid endTime"));
  auto hold = config::ModeGate().Enter();
  std::lock_guard hours_lock(HoursMu());
  auto saved = UpdateConfig([&](config::File& f) -> base::Status {
    if (auto st = RequireLocal(f); !st) return st;
    f.start_time = start;
    f.end_time = end;
    if (auto st = ApplyScreenResolution(f, request.screen_resolution); !st)
      return std::unexpected(Refusal(st.error().message()));
    return {};
  });
  if (!saved) return saved;

  // A plan with items follows the new hours. Its failure doesn't undo the hours, so it is only
  // logged.
  bool nothing_to_do = false;
  auto updated = plan::Update([&](plan::Document& doc) -> base::Status {
    if (doc.Items().empty()) {
      nothing_to_do = true;
      return std::unexpected(base::Error("no items"));
    }
    if (!doc.schedule) doc.schedule = plan::Schedule{.active = true};
    doc.schedule->start_time = saved->start_time;
    doc.schedule->end_time = saved->end_time;
    return {};
  });
  if (!updated && !nothing_to_do) base::Logf("local schedule: plan save: {}", updated.error());
  return saved;
}

base::Result<config::File> SaveLocalPlaylist(const std::vector<EditorItem>& rows) {
  auto hold = config::ModeGate().Enter();
  std::lock_guard hours_lock(HoursMu());
  auto cfg = LoadLocal();
  if (!cfg) return cfg;
  if (rows.empty()) return std::unexpected(Refusal("playlist must contain at least one item"));
  if (auto st = SavePlaylist(rows, cfg->start_time, cfg->end_time); !st) {
    // A row the plan can't take is the caller's to mend; a plan that can't be written is not.
    if (st.error().message().starts_with("item ")) return std::unexpected(Refusal(st.error().message()));
    return std::unexpected(st.error());
  }
  return cfg;
}

base::Result<std::string> SetMediaLastDir(std::string_view dir) {
  const std::string trimmed = Trim(dir);
  if (trimmed.empty()) return std::unexpected(Refusal("dir required"));
  if (trimmed.find('\0') != std::string::npos) return std::unexpected(Refusal("invalid dir"));
  auto abs = internal::AbsoluteCleanPath(trimmed);
  if (!abs) return std::unexpected(Refusal("invalid dir"));
  const std::string folder = abs->string();
  auto saved = UpdateConfig([&](config::File& f) -> base::Status {
    if (auto st = RequireLocal(f); !st) return st;
    f.local_media_last_dir = folder;
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return folder;
}

base::Result<std::string> RememberFolderOf(std::string_view picked) {
  auto abs = internal::AbsoluteCleanPath(picked);
  if (!abs) return std::unexpected(Refusal("invalid path"));
  return SetMediaLastDir(abs->parent_path().string());
}

}  // namespace orvek::local
