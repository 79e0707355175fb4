// The show-schedule engine: holds the graph, re-evaluates it at every slot boundary and at least
// once a minute, keeps the last applied state, writes schedule lines to the cloud event log and
// announces every change of the effective playback flag to its subscribers. In local mode playback
// follows the local playing hours, and their start and end are announced like a slot's.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "showschedule/evaluate.h"
#include "showschedule/graph.h"
#include "showschedule/zone.h"

namespace orvek::showschedule {

// A change of the effective playback flag as the engine's subscribers see it.
struct Transition {
  bool active = false;  // the effective playback flag after the change
  std::string window;   // the label after the change
  std::string playlist_id;
  std::string reason;  // why the engine evaluated: "startup", "sync-playlist", "config", ...
  friend bool operator==(const Transition&, const Transition&) = default;
};

using TransitionFunc = std::function<void(const Transition&)>;
// Called at the start of every reconcile to bring the graph and the local flag up to date. It must
// give up when its context ends: the engine ends it when a wake-up arrives, so a slow cloud never
// holds a change of the configuration back.
using GraphRefresher = std::function<base::Status(const base::Context&)>;
// A line for the cloud event log: level and message.
using EmitFunc = std::function<void(std::string_view level, std::string_view message)>;

// The local playing hours as stored ("HH:MM"). Hours that don't limit playback (LocalHoursLimit)
// keep local mode playing all day.
struct LocalHours {
  std::string start;
  std::string end;
  friend bool operator==(const LocalHours&, const LocalHours&) = default;
};

struct EngineOptions {
  base::Clock* clock = nullptr;      // the real clock when null
  const Zone* zone = nullptr;        // the process zone when null
  std::filesystem::path graph_path;  // GraphPath() when empty
  EmitFunc emit;                     // the cloud event log when empty
};

class Engine {
 public:
  // An engine with no graph, not in local mode, idle.
  explicit Engine(EngineOptions options = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Installs the graph file's content. On error nothing changes and the error is returned.
  base::Status LoadLastKnown();

  // Subscribers are called in subscription order, on the task that applied the change, with no
  // lock held; a subscriber that blocks holds up that task. Empty functions are ignored.
  void SubscribeTransition(TransitionFunc fn);
  void SetGraphRefresher(GraphRefresher fn);

  // Sets the local flag and, when on, the local playing hours: nothing is evaluated, announced or
  // woken. The playback flag keeps its value until the next reconcile or loop pass applies them.
  void SetLocalMode(bool on, LocalHours hours = {});

  // Installs `graph` when none is loaded or it differs from the one held, which also ends local
  // mode, and then writes it to the graph file (a failure is logged; the graph stays installed).
  // An equal graph changes nothing. Neither evaluates nor wakes the loop.
  void ReplaceGraph(const Graph& graph);

  // The last applied state is active: a slot's, or local mode within its playing hours.
  bool PlaybackActive() const;
  // The last applied playlist id; empty when idle or in local mode.
  std::string ActivePlaylistID() const;
  // The last applied window label; "local" in local mode within its hours, empty when idle.
  std::string Label() const;

  // Wakes the loop without waiting; a wake-up already pending absorbs this one. A graph refresh in
  // progress is cut short, so the loop acts on the wake-up at once with what it knows.
  void NotifyConfigChanged();

  // Runs the graph refresher (under `ctx`, cut short by a wake-up), then applies local mode or the
  // graph's state now. The state line of the cloud event log is the announcing form exactly when
  // the reason is "startup".
  void ReconcileNow(std::string_view reason, const base::Context& ctx = base::Background());

  // Re-evaluates at slot boundaries and at the start and end of the local playing hours (waiting at
  // least 1 s), on wake-ups and once a minute, until `ctx` is done. A wake-up in local mode runs a full
  // reconcile, so switching local mode off takes effect without a restart. Each reconcile reads the graph
  // from the cloud, so no event is served by two of them.
  void RunLoop(const base::Context& ctx);

  // The earliest next boundary over the timed slots that have a playlist, at `t`.
  std::optional<SysTime> NextBoundary(SysTime t) const;

 private:
  void Reconcile(const base::Context& ctx, bool announce, std::string_view reason);
  base::Status Refresh(const base::Context& ctx, const GraphRefresher& refresher);
  PlaybackState Evaluate(SysTime t) const;
  void ApplyLocalMode(std::string_view reason);
  // The next start or end of the local playing hours at `t`; none when they don't limit playback.
  std::optional<SysTime> NextLocalBoundary(SysTime t) const;
  void ApplyState(const PlaybackState& state, bool announce, std::string_view reason);
  void ApplyTimedTransition(std::string_view reason);
  bool Drifted(SysTime t) const;
  // Whether it reconciled.
  bool ReconcileIfDrifted(const base::Context& ctx);
  bool LocalMode() const;
  bool HasTimedSlots() const;
  void Emit(std::string_view message) const;
  std::string LocalHHMM(SysTime t) const;

  base::Clock& clock_;
  const Zone& zone_;
  std::filesystem::path graph_path_;
  EmitFunc emit_;
  base::WakeSignal wake_;

  mutable std::shared_mutex mu_;
  Graph graph_;
  bool graph_loaded_ = false;
  bool local_mode_ = false;
  LocalHours local_hours_;
  // The effective playback flag: the last applied slot state, or local mode's within its hours.
  bool active_ = false;
  std::string playlist_id_;
  std::string label_;
  std::vector<TransitionFunc> subscribers_;
  GraphRefresher refresher_;

  // Ends the graph refreshes in progress; a wake-up calls them.
  std::mutex refresh_mu_;
  std::vector<base::CancelFunc> refresh_cancels_;  // Requires: refresh_mu_ held.
};

}  // namespace orvek::showschedule
