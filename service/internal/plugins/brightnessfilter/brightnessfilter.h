// The brightness filter: dims the screen in software on a daily timetable from the catalogue entry
// "brightness_filter". Once a second it works out the level the current local minute calls for,
// fades towards it over 90 s and publishes the level reached; the display lays a black layer of
// that opacity over the screen. Nothing is stored: a restart begins at no dimming.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "pluginhost/pluginhost.h"
#include "plugins/brightnessfilter/intervals.h"
#include "plugins/brightnessfilter/transition.h"

namespace orvek::plugins::brightnessfilter {

inline constexpr std::chrono::seconds kFadeDuration{90};

// "unlinked" unless the player configuration reads, the player is linked and not in local mode.
std::string GateCloudLinked(const base::Context& ctx);

class Plugin final : public pluginhost::BrightnessFilter {
 public:
  // Writes a line to the cloud event log (level, message).
  using Emit = std::function<void(std::string_view level, std::string_view message)>;

  // `playback_active` answers whether playback is on (may be empty); `emit` defaults to the cloud
  // event log.
  explicit Plugin(std::function<bool()> playback_active, Transition transition = Transition(kFadeDuration),
                  Emit emit = {});

  // One step: the timetable's target for `now`, a fade towards it when it moved by more than 0.05,
  // and the level reached. Reads the player configuration and the catalogue afresh; never fails.
  void Tick(base::SysTime now) override;
  // An end of playback drops the dimming at once for a filter limited to playing hours.
  void OnScheduleTransition(const schedule::Transition& transition) override;
  // (dims: in force and above 0.05, the level reached). Takes the read lock.
  std::pair<bool, double> Snapshot() override;

 private:
  struct Loaded {
    bool is_active = false;
    bool player_hours_only = false;
    std::optional<std::vector<Interval>> intervals;  // empty when they did not parse
  };
  // The "brightness_filter" entry while the gate is open; nothing otherwise.
  static std::optional<Loaded> LoadConfig();

  // Requires: mu_ held for writing.
  void ResetLocked(bool plugin_active);
  void NoteLevelLocked(double level);

  std::shared_mutex mu_;
  std::function<bool()> playback_active_;
  Emit emit_;
  Transition transition_;         // Requires: mu_ held.
  double last_target_dim_ = 0;    // Requires: mu_ held.
  bool has_last_target_ = false;  // Requires: mu_ held.
  double effective_dim_ = 0;      // Requires: mu_ held.
  bool plugin_active_ = false;    // Requires: mu_ held.
  int last_logged_dim_ = -1;      // Requires: mu_ held.
};

}  // namespace orvek::plugins::brightnessfilter
