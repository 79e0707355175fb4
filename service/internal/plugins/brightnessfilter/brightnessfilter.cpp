#include "plugins/brightnessfilter/brightnessfilter.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "plugincatalog/plugincatalog.h"
#include "telemetry/telemetry.h"

namespace orvek::plugins::brightnessfilter {

std::string GateCloudLinked(const base::Context& ctx) { return pluginhost::GateCloudLinked(ctx); }

Plugin::Plugin(std::function<bool()> playback_active, Transition transition, Emit emit)
    : playback_active_(std::move(playback_active)),
      emit_(emit ? std::move(emit) : Emit(telemetry::EmitLog)),
      transition_(transition) {}

std::optional<Plugin::Loaded> Plugin::LoadConfig() {
  if (!GateCloudLinked(base::Background()).empty()) return std::nullopt;
  auto entries = plugins::LoadSnapshot();
  if (!entries) return std::nullopt;
  auto entry = plugins::Find(*entries, plugins::kBrightnessFilter);
  if (!entry) return std::nullopt;
  Loaded loaded{.is_active = entry->is_active, .player_hours_only = entry->player_hours_only};
  if (auto parsed = ParseIntervals(entry->config)) loaded.intervals = std::move(*parsed);
  return loaded;
}

void Plugin::ResetLocked(bool plugin_active) {
  transition_.SetImmediate(0);
  effective_dim_ = 0;
  plugin_active_ = plugin_active;
  has_last_target_ = false;
  last_target_dim_ = 0;
  NoteLevelLocked(0);
}

void Plugin::NoteLevelLocked(double level) {
  const int whole = static_cast<int>(std::clamp(std::round(level), 0.0, 100.0));
  if (whole == last_logged_dim_) return;
  last_logged_dim_ = whole;
  emit_("INFO", fmt::format("[brightness] dim {}%", whole));
}

void Plugin::Tick(base::SysTime now) {
  const std::optional<Loaded> cfg = LoadConfig();
  if (!cfg || !cfg->intervals || !cfg->is_active || cfg->intervals->empty()) {
    std::unique_lock lock(mu_);
    ResetLocked(false);
    return;
  }
  // Asked before the lock: the playback test takes the schedule's own lock.
  if (cfg->player_hours_only && playback_active_ && !playback_active_()) {
    std::unique_lock lock(mu_);
    ResetLocked(true);
    return;
  }
  const double target = TargetDim(*cfg->intervals, now);

  std::unique_lock lock(mu_);
  if (!has_last_target_ || std::abs(target - last_target_dim_) > 0.05) {
    last_target_dim_ = target;
    has_last_target_ = true;
    const double from = transition_.Current();
    if (transition_.Begin(now, target)) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(transition_.Duration()).count();
      emit_("INFO", fmt::format("[brightness] fade {:.0f}% → {:.0f}% ({}s)", from, ClampDim(target), secs));
    } else {
      NoteLevelLocked(target);
    }
  }
  const bool was_fading = transition_.Active();
  effective_dim_ = transition_.Tick(now);
  if (was_fading && !transition_.Active()) NoteLevelLocked(effective_dim_);
  plugin_active_ = true;
}

void Plugin::OnScheduleTransition(const schedule::Transition& t) {
  if (t.active) return;
  const std::optional<Loaded> cfg = LoadConfig();
  // Only a filter limited to playing hours drops at the end of playback; any other keeps its level
  // instead of fading back in from nothing.
  if (!cfg || !cfg->intervals || !cfg->player_hours_only) return;
  std::unique_lock lock(mu_);
  const bool keep_active = plugin_active_;
  ResetLocked(keep_active);
}

std::pair<bool, double> Plugin::Snapshot() {
  std::shared_lock lock(mu_);
  return {plugin_active_ && effective_dim_ > 0.05, effective_dim_};
}

}  // namespace orvek::plugins::brightnessfilter
