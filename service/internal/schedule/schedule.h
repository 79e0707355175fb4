// The handle on the show-schedule engine that the rest of the service holds (playback flag,
// active playlist, label, transition subscription, reconcile), and the plain time-of-day helpers
// of the local playing hours.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "showschedule/engine.h"
#include "showschedule/graph.h"
#include "showschedule/zone.h"

namespace orvek::schedule {

// A start or end of effective playback, as handed to the runner's subscribers.
struct Transition {
  bool active = false;
  std::string window;
  std::string reason;
  std::string playlist_id;
  friend bool operator==(const Transition&, const Transition&) = default;
};

class Runner {
 public:
  explicit Runner(std::unique_ptr<showschedule::Engine> engine) : engine_(std::move(engine)) {}

  // An empty function is ignored.
  void SubscribeTransition(std::function<void(const Transition&)> fn);
  bool PlaybackActive() const { return engine_->PlaybackActive(); }
  std::string ActivePlaylistID() const { return engine_->ActivePlaylistID(); }
  std::string Label() const { return engine_->Label(); }
  // One reconcile, its graph refresh under `ctx`; the announcing form exactly when `reason` is
  // "startup".
  void ReconcileNow(std::string_view reason, const base::Context& ctx = base::Background()) {
    engine_->ReconcileNow(reason, ctx);
  }
  // Wakes the engine's loop; never blocks.
  void NotifyConfigChanged() { engine_->NotifyConfigChanged(); }
  // The engine's loop, until `ctx` is done.
  void RunLoop(const base::Context& ctx) { engine_->RunLoop(ctx); }
  void SetGraphRefresher(showschedule::GraphRefresher fn) { engine_->SetGraphRefresher(std::move(fn)); }
  void SetLocalMode(bool on, showschedule::LocalHours hours = {}) {
    engine_->SetLocalMode(on, std::move(hours));
  }
  void ApplyGraph(const showschedule::Graph& graph) { engine_->ReplaceGraph(graph); }

 private:
  std::unique_ptr<showschedule::Engine> engine_;
};

// An engine with the last-known graph file installed when it loads (any error is ignored), put in
// local mode (with its playing hours) and woken when the stored player configuration is in local mode.
std::unique_ptr<Runner> NewRunner(showschedule::EngineOptions options = {});

// The local editor's form of a playing-hours time: "HH:MM", or empty when the text has none. An
// RFC 3339 stamp gives its clock time.
std::string NormalizeHM(std::string_view text);

// Both times are non-blank after trimming.
bool Configured(std::string_view start, std::string_view end);

// The plain playing-hours check: open when start <= t < end on t's calendar day, times as H:M
// (no seconds, no 24:00, no wrap past midnight); true when not configured or a time doesn't parse.
bool WithinPlayingHours(std::string_view start, std::string_view end, showschedule::SysTime t,
                        const showschedule::Zone& zone = showschedule::ProcessZone());

}  // namespace orvek::schedule
