#include "showschedule/engine.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "telemetry/telemetry.h"

namespace orvek::showschedule {
namespace {

using base::TrimView;
using namespace std::chrono;

constexpr auto kTickPeriod = seconds(60);
constexpr auto kMinTimer = seconds(1);
constexpr std::string_view kLocalLabel = "local";

bool Timed(const Slot& slot) {
  return !TrimView(slot.playlist_id).empty() && !TrimView(slot.start_time).empty() &&
         !TrimView(slot.end_time).empty();
}

void CallAll(const std::vector<TransitionFunc>& subscribers, const Transition& t) {
  for (const auto& fn : subscribers) fn(t);
}

}  // namespace

Engine::Engine(EngineOptions options)
    : clock_(options.clock ? *options.clock : base::RealClock()),
      zone_(options.zone ? *options.zone : ProcessZone()),
      graph_path_(std::move(options.graph_path)),
      emit_(options.emit ? std::move(options.emit) : EmitFunc(telemetry::EmitLog)) {}

base::Status Engine::LoadLastKnown() {
  auto graph = LoadGraph(graph_path_);
  if (!graph) return std::unexpected(graph.error());
  std::unique_lock lock(mu_);
  graph_ = std::move(*graph);
  graph_loaded_ = true;
  return {};
}

void Engine::SubscribeTransition(TransitionFunc fn) {
  if (!fn) return;
  std::unique_lock lock(mu_);
  subscribers_.push_back(std::move(fn));
}

void Engine::SetGraphRefresher(GraphRefresher fn) {
  std::unique_lock lock(mu_);
  refresher_ = std::move(fn);
}

void Engine::SetLocalMode(bool on, LocalHours hours) {
  std::unique_lock lock(mu_);
  local_mode_ = on;
  if (on) local_hours_ = std::move(hours);
}

void Engine::ReplaceGraph(const Graph& graph) {
  {
    std::unique_lock lock(mu_);
    if (graph_loaded_ && graph_ == graph) return;
    graph_ = graph;
    graph_loaded_ = true;
    local_mode_ = false;
  }
  if (auto st = SaveGraph(graph, graph_path_); !st) base::Logf("showschedule: save graph: {}", st.error());
}

bool Engine::PlaybackActive() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::string Engine::ActivePlaylistID() const {
  std::shared_lock lock(mu_);
  return playlist_id_;
}

std::string Engine::Label() const {
  std::shared_lock lock(mu_);
  return label_;
}

void Engine::NotifyConfigChanged() {
  wake_.Notify();
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(refresh_mu_);
    cancels = refresh_cancels_;
  }
  for (const auto& cancel : cancels) cancel();
}

void Engine::ReconcileNow(std::string_view reason, const base::Context& ctx) {
  Reconcile(ctx, reason == "startup", reason);
}

base::Status Engine::Refresh(const base::Context& ctx, const GraphRefresher& refresher) {
  auto [refresh_ctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(refresh_mu_);
    refresh_cancels_.push_back(cancel);
  }
  // A wake-up that came before the cancel was in place is not waited out either.
  if (wake_.Pending()) cancel();
  base::Status st = refresher(refresh_ctx);
  std::lock_guard lock(refresh_mu_);
  std::erase_if(refresh_cancels_, [&](const base::CancelFunc& c) { return c.state == cancel.state; });
  return st;
}

void Engine::Reconcile(const base::Context& ctx, bool announce, std::string_view reason) {
  GraphRefresher refresher;
  {
    std::shared_lock lock(mu_);
    refresher = refresher_;
  }
  if (refresher) {
    if (auto st = Refresh(ctx, refresher); !st) base::Logf("showschedule: graph refresh: {}", st.error());
  }
  if (LocalMode()) {
    ApplyLocalMode(reason);
    return;
  }
  ApplyState(Evaluate(clock_.Now()), announce, reason);
}

PlaybackState Engine::Evaluate(SysTime t) const {
  std::shared_lock lock(mu_);
  if (!graph_loaded_) return {};
  return PlaybackStateAt(graph_, t, zone_);
}

// Entering local mode leaves the flag as it was, so the first application announces a real change
// only, as the first evaluation of a linked player's slots does.
void Engine::ApplyLocalMode(std::string_view reason) {
  const SysTime now = clock_.Now();
  std::vector<TransitionFunc> subscribers;
  bool was_on;
  bool on;
  {
    std::unique_lock lock(mu_);
    was_on = active_;
    on = LocalHoursOpen(local_hours_.start, local_hours_.end, now, zone_);
    local_mode_ = true;
    active_ = on;
    playlist_id_.clear();
    label_ = on ? std::string(kLocalLabel) : std::string();
    if (was_on != on) subscribers = subscribers_;
  }
  if (was_on != on)
    CallAll(subscribers, Transition{on, on ? std::string(kLocalLabel) : "", "", std::string(reason)});
}

std::optional<SysTime> Engine::NextLocalBoundary(SysTime t) const {
  LocalHours hours;
  {
    std::shared_lock lock(mu_);
    hours = local_hours_;
  }
  if (!LocalHoursLimit(hours.start, hours.end)) return std::nullopt;
  const auto b = NextTransition(hours.start, hours.end, t, zone_);
  if (!b) return std::nullopt;
  return b->at;
}

void Engine::ApplyState(const PlaybackState& state, bool announce, std::string_view reason) {
  const std::string now = LocalHHMM(clock_.Now());
  bool changed;
  bool before;
  bool after;
  std::vector<TransitionFunc> subscribers;
  {
    std::unique_lock lock(mu_);
    changed = state.active != active_ || state.playlist_id != playlist_id_;
    before = active_;
    active_ = state.active;
    playlist_id_ = state.playlist_id;
    label_ = state.label;
    after = active_;
    if (before != after) subscribers = subscribers_;
  }

  const std::string_view verb = state.active ? "playerStart" : "playerStop";
  if (changed && !announce) {
    Emit(fmt::format("[schedule] Срабатывание слота → {}", verb));
  } else if (!state.label.empty() && !changed) {
    Emit(fmt::format("[schedule] Применено {}, сейчас {} → без изменений ({})", state.label, now, verb));
  } else if (!state.label.empty()) {
    Emit(fmt::format("[schedule] Применено {}, сейчас {} → {}", state.label, now, verb));
  }

  if (before != after) {
    CallAll(subscribers, Transition{after, state.label, state.playlist_id, std::string(reason)});
  }
}

void Engine::ApplyTimedTransition(std::string_view reason) {
  ApplyState(Evaluate(clock_.Now()), false, reason);
}

bool Engine::Drifted(SysTime t) const {
  std::shared_lock lock(mu_);
  if (local_mode_) return false;
  const PlaybackState now = PlaybackStateAt(graph_, t, zone_);
  return now.active != active_ || now.playlist_id != playlist_id_;
}

bool Engine::ReconcileIfDrifted(const base::Context& ctx) {
  if (!Drifted(clock_.Now())) return false;
  Reconcile(ctx, false, "watchdog");
  return true;
}

bool Engine::LocalMode() const {
  std::shared_lock lock(mu_);
  return local_mode_;
}

bool Engine::HasTimedSlots() const {
  std::shared_lock lock(mu_);
  return std::any_of(graph_.slots.begin(), graph_.slots.end(), Timed);
}

std::optional<SysTime> Engine::NextBoundary(SysTime t) const {
  std::vector<Slot> slots;
  {
    std::shared_lock lock(mu_);
    slots = graph_.slots;
  }
  std::optional<SysTime> earliest;
  for (const Slot& slot : slots) {
    if (!Timed(slot)) continue;
    const auto b = NextTransition(slot.start_time, slot.end_time, t, zone_);
    if (b && (!earliest || b->at < *earliest)) earliest = b->at;
  }
  return earliest;
}

void Engine::Emit(std::string_view message) const { emit_("INFO", message); }

std::string Engine::LocalHHMM(SysTime t) const {
  const LocalTime local = zone_.ToLocal(t);
  const auto since_midnight = floor<minutes>(local - floor<days>(local));
  const hh_mm_ss hm{since_midnight};
  return fmt::format("{:02d}:{:02d}", hm.hours().count(), hm.minutes().count());
}

void Engine::RunLoop(const base::Context& ctx) {
  enum class Event { kEnd, kWake, kTick, kTimer };
  base::SteadyTime next_tick = clock_.Steady() + kTickPeriod;

  // Waits for the first of: the end of ctx, the timer (when set), a wake-up, the next tick. Events
  // that are not taken stay pending for the next pass, as a tick missed while busy does (once), and
  // a wake-up that arrives together with a due timer.
  bool woken = false;
  bool reconciled = false;  // the last event's handling reconciled
  auto wait = [&](std::optional<base::SteadyTime> timer) {
    for (;;) {
      if (ctx.Done()) return Event::kEnd;
      const base::SteadyTime now = clock_.Steady();
      if (timer && now >= *timer) return Event::kTimer;
      if (woken || wake_.TryTake()) {
        woken = false;
        return Event::kWake;
      }
      if (now >= next_tick) {
        while (next_tick <= now) next_tick += kTickPeriod;
        return Event::kTick;
      }
      const base::SteadyTime until = timer ? std::min(*timer, next_tick) : next_tick;
      woken = wake_.WaitUntil(ctx, clock_, until);
    }
  };

  for (;;) {
    if (LocalMode()) {
      ApplyLocalMode("loop");
      reconciled = false;
      std::optional<base::SteadyTime> timer;
      const SysTime wall_now = clock_.Now();
      if (const auto boundary = NextLocalBoundary(wall_now)) {
        timer =
            clock_.Steady() + std::max<base::SteadyTime::duration>(
                                  duration_cast<base::SteadyTime::duration>(*boundary - wall_now), kMinTimer);
      }
      switch (wait(timer)) {
        case Event::kEnd:
          return;
        case Event::kTimer:
          ApplyLocalMode("timer");
          break;
        case Event::kWake:
          // Lets the refresher see a configuration without local mode.
          Reconcile(ctx, false, "config");
          reconciled = true;
          break;
        default:
          break;
      }
      continue;
    }

    const bool timed = HasTimedSlots();
    const SysTime wall_now = clock_.Now();
    const std::optional<SysTime> boundary = timed ? NextBoundary(wall_now) : std::nullopt;
    if (boundary) {
      const auto until = std::max<base::SteadyTime::duration>(
          duration_cast<base::SteadyTime::duration>(*boundary - wall_now), kMinTimer);
      reconciled = false;
      switch (wait(clock_.Steady() + until)) {
        case Event::kEnd:
          return;
        case Event::kTimer:
          ApplyTimedTransition("timer");
          break;
        case Event::kTick:
          reconciled = ReconcileIfDrifted(ctx);
          break;
        case Event::kWake:
          Reconcile(ctx, false, "config");
          reconciled = true;
          break;
      }
      continue;
    }

    // The pass's own reconcile is the once a minute one: a pass right after the reconcile of a
    // wake-up or of drift would only read the graph from the cloud a second time.
    if (!timed && !reconciled) Reconcile(ctx, false, "watchdog");
    reconciled = false;
    switch (wait(std::nullopt)) {
      case Event::kEnd:
        return;
      case Event::kTick:
        reconciled = ReconcileIfDrifted(ctx);
        break;
      case Event::kWake:
        Reconcile(ctx, false, "config");
        reconciled = true;
        break;
      case Event::kTimer:
        break;
    }
  }
}

}  // namespace orvek::showschedule
