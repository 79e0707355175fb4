#include "window_position.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace orvek::display {
namespace {

// All coordinate arithmetic is done in 64 bits: x + w near the 32-bit limits must not overflow.
int32_t to_i32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

uint32_t width_of(const WindowLayout& l) { return l.width.value_or(kDefaultWidth); }
uint32_t height_of(const WindowLayout& l) { return l.height.value_or(kDefaultHeight); }

Point visible(Point outer, Point offset) {
  return {to_i32(int64_t{outer.x} + offset.x), to_i32(int64_t{outer.y} + offset.y)};
}

bool any_overlap(int32_t x, int32_t y, uint32_t w, uint32_t h, const std::vector<WorkArea>& areas) {
  return std::any_of(areas.begin(), areas.end(), [&](const WorkArea& a) { return overlaps(x, y, w, h, a); });
}

bool user_move_recent(const WindowState& s, Clock::Instant now) {
  return s.last_user_move && now - *s.last_user_move < kRecentUserMove;
}

// Whether l is a cloud place (see layout_watcher_pass): its configured place must be restored by a
// display restart.
bool cloud_restore_case(const WindowLayout& l, const WindowState& s) {
  return !l.local_mode && l.mode == "fixed" && l.has_place() && s.last_set_position != Point{*l.x, *l.y};
}

// Requires: state.mu held. Returns whether the caller must send the restart request (after unlocking).
bool claim_restart_request(WindowState& state, LineLog& log) {
  if (state.restart_requested) return false;
  state.restart_requested = true;
  log.line("[window] cloud position restore via display restart");
  return true;
}

void send_restart_request(ShellEnv& env) {
  auto r = env.service.post_display_restart();
  if (r.answered && r.status >= 400) {
    env.log.line(fmt::format("[window] display restart request failed: HTTP {}", r.status));
  }
}

}  // namespace

bool overlaps(int32_t x, int32_t y, uint32_t w, uint32_t h, const WorkArea& a) {
  int64_t x0 = x, y0 = y, ax = a.x, ay = a.y;
  return x0 < ax + a.width && x0 + w > ax && y0 < ay + a.height && y0 + h > ay;
}

Point clamp_to_monitors(int32_t x, int32_t y, uint32_t w, uint32_t h, const std::vector<WorkArea>& areas) {
  if (areas.empty()) return {x, y};
  int64_t cx = int64_t{x} + int64_t{w} / 2;
  int64_t cy = int64_t{y} + int64_t{h} / 2;
  const WorkArea* chosen = &areas.front();
  for (const auto& a : areas) {
    if (a.x <= cx && cx < int64_t{a.x} + a.width && a.y <= cy && cy < int64_t{a.y} + a.height) {
      chosen = &a;
      break;
    }
  }
  const WorkArea& a = *chosen;
  if (a.width < w || a.height < h) return {a.x, a.y};
  int64_t max_x = int64_t{a.x} + a.width - w;
  int64_t max_y = int64_t{a.y} + a.height - h;
  return {to_i32(std::clamp<int64_t>(x, a.x, max_x)), to_i32(std::clamp<int64_t>(y, a.y, max_y))};
}

Point frame_border_offset(WindowOps& window) {
  auto inset = window.visible_frame_inset();
  if (!inset) return {0, 0};
  return {std::clamp(inset->x, 0, kFrameOffsetLimit), std::clamp(inset->y, 0, kFrameOffsetLimit)};
}

OpResult set_window_position(WindowOps& window, WindowState& state, int32_t x, int32_t y,
                             const Clock& clock) {
  const Point target{x, y};
  if (state.last_set_position == target) {
    if (auto outer = window.outer_position();
        outer && visible(*outer, frame_border_offset(window)) == target) {
      return {};
    }
  }
  state.suppress_moves_until = clock.now() + kSelfMoveSuppression;
  Point off = frame_border_offset(window);
  if (auto r = window.move_outer(to_i32(int64_t{x} - off.x), to_i32(int64_t{y} - off.y)); !r) return r;
  if (auto outer = window.outer_position()) {
    Point off2 = frame_border_offset(window);
    if (visible(*outer, off2) != target) {
      state.suppress_moves_until = clock.now() + kSelfMoveSuppression;
      if (auto r = window.move_outer(to_i32(int64_t{x} - off2.x), to_i32(int64_t{y} - off2.y)); !r) return r;
    }
  }
  state.last_set_position = target;
  state.positioned = true;
  return {};
}

OpResult centre_window(WindowOps& window, WindowState& state, uint32_t w, uint32_t h,
                       const std::vector<WorkArea>& areas, const Clock& clock) {
  state.suppress_moves_until = clock.now() + kSelfMoveSuppression;
  if (auto r = window.centre(); !r) return r;
  state.positioned = true;
  auto outer = window.outer_position();
  if (!outer) return {};
  Point v = visible(*outer, frame_border_offset(window));
  Point c = clamp_to_monitors(v.x, v.y, w, h, areas);
  if (c == v) {
    state.last_set_position = v;
  } else if (auto r = set_window_position(window, state, c.x, c.y, clock); !r) {
    return r;
  }
  // A centred window's place is reported like a user's choice, in either mode.
  state.pending_save = c;
  return {};
}

OpResult apply_layout(WindowOps& window, const WindowLayout& layout, WindowState& state, bool skip_position,
                      const Clock& clock) {
  if (layout.mode == "fullscreen") {
    state.positioned = false;
    state.reposition_pending = false;
    state.applied_size.reset();
    state.last_set_position.reset();
    return window.set_fullscreen(true);
  }
  if (auto r = window.set_fullscreen(false); !r) return r;
  const uint32_t w = width_of(layout);
  const uint32_t h = height_of(layout);
  if (layout.width && layout.height && state.applied_size != Size{*layout.width, *layout.height}) {
    if (auto r = window.set_size(w, h); !r) return r;
    if (auto r = window.set_min_size(w, h); !r) return r;
    if (auto r = window.set_max_size(w, h); !r) return r;
    state.applied_size = Size{w, h};
  }
  if (skip_position) return {};
  auto areas = window.work_areas().value_or(std::vector<WorkArea>{});
  if (layout.has_place()) {
    const int32_t x = *layout.x, y = *layout.y;
    if (areas.empty()) return set_window_position(window, state, x, y, clock);
    if (any_overlap(x, y, w, h, areas)) {
      Point p = clamp_to_monitors(x, y, w, h, areas);
      return set_window_position(window, state, p.x, p.y, clock);
    }
    return centre_window(window, state, w, h, areas, clock);
  }
  if (state.positioned) return {};
  return centre_window(window, state, w, h, areas, clock);
}

void show_window_once(WindowOps& window, WindowState& state, const Clock& clock, LineLog& log) {
  if (state.shown) return;
  if (auto r = window.show(); !r) {
    log.line("[window] show failed: " + r.error());
    return;
  }
  (void)window.focus();
  const WindowLayout& l = state.layout;
  if (l.mode == "fixed" && l.has_place()) {
    const uint32_t w = width_of(l), h = height_of(l);
    auto areas = window.work_areas().value_or(std::vector<WorkArea>{});
    Point target{*l.x, *l.y};
    if (any_overlap(target.x, target.y, w, h, areas))
      target = clamp_to_monitors(target.x, target.y, w, h, areas);
    state.last_set_position.reset();
    if (auto r = set_window_position(window, state, target.x, target.y, clock); !r) {
      log.line("[window] reapply position after show: " + r.error());
    }
  }
  state.shown = true;
}

void handle_window_moved(WindowOps& window, WindowState& state, Point outer, const Clock& clock) {
  std::lock_guard lock(state.mu);
  if (state.layout.mode != "fixed") return;
  const auto now = clock.now();
  if (state.suppress_moves_until && now < *state.suppress_moves_until) return;
  auto areas = window.work_areas().value_or(std::vector<WorkArea>{});
  Point v = visible(outer, frame_border_offset(window));
  Point p = clamp_to_monitors(v.x, v.y, width_of(state.layout), height_of(state.layout), areas);
  state.positioned = true;
  state.last_user_move = now;
  state.last_set_position = p;
  if (state.layout.local_mode) {
    state.pending_save = p;
  } else {
    state.reposition_pending = true;
  }
}

void apply_first_layout(WindowHost& host, WindowState& state, ShellEnv& env) {
  auto fetched = env.service.fetch_window_layout();
  if (!fetched) return;
  host.with_window([&](WindowOps& window) {
    std::lock_guard lock(state.mu);
    (void)apply_layout(window, *fetched, state, false, env.clock);
    state.layout = *fetched;
    state.layout_taken_over = true;
    show_window_once(window, state, env.clock, env.log);
  });
}

void layout_watcher_pass(WindowHost& host, WindowState& state, ShellEnv& env) {
  // The window's existence is checked first so a missing window costs no request.
  if (!host.with_window([](WindowOps&) {})) return;
  auto fetched = env.service.fetch_window_layout();
  if (!fetched) return;
  const WindowLayout& f = *fetched;
  bool send_restart = false;
  host.with_window([&](WindowOps& window) {
    std::lock_guard lock(state.mu);
    const bool same = state.layout_taken_over && f == state.layout;
    const bool recent = user_move_recent(state, env.clock.now());
    auto apply = [&](const WindowLayout& l, bool skip_position) {
      (void)apply_layout(window, l, state, skip_position, env.clock);
    };
    auto show = [&] { show_window_once(window, state, env.clock, env.log); };
    auto store = [&] {
      state.layout = f;
      state.layout_taken_over = true;
    };
    // The cases of the table in window_position.h, in its order.
    if (same && (recent || !state.reposition_pending)) {  // unchanged
      if (!state.shown) {
        apply(state.layout, false);
        show();
      }
    } else if (same && cloud_restore_case(state.layout, state)) {  // restart to place
      send_restart = claim_restart_request(state, env.log);
      state.reposition_pending = false;
    } else if (same) {  // put back
      apply(state.layout, false);
      state.reposition_pending = false;
      show();
    } else if (recent) {  // dragged: while the user drags, only mode and size change
      apply(f, true);
      store();
      state.reposition_pending = true;
      show();
    } else if (state.layout_taken_over && cloud_restore_case(f, state)) {  // new cloud place
      apply(f, true);
      store();
      state.reposition_pending = false;
      send_restart = claim_restart_request(state, env.log);
    } else {  // new layout, and always the first layout taken over
      apply(f, false);
      store();
      state.reposition_pending = false;
      show();
    }
  });
  if (send_restart) send_restart_request(env);
}

void show_fallback_pass(WindowHost& host, WindowState& state, ShellEnv& env) {
  {
    std::lock_guard lock(state.mu);
    if (state.shown) return;
  }
  env.log.line(fmt::format("[window] show fallback \u2014 layout not ready within {}ms",
                           std::chrono::milliseconds(kShowFallbackDelay).count()));
  auto fetched = env.service.fetch_window_layout();
  host.with_window([&](WindowOps& window) {
    std::lock_guard lock(state.mu);
    if (state.shown) return;  // the watcher got there while the layout was being fetched
    if (fetched) {
      (void)apply_layout(window, *fetched, state, false, env.clock);
      state.layout = *fetched;
      state.layout_taken_over = true;
    }
    show_window_once(window, state, env.clock, env.log);
  });
}

void position_saver_pass(WindowState& state, ShellEnv& env) {
  std::optional<Point> p;
  {
    std::lock_guard lock(state.mu);
    p = std::exchange(state.pending_save, std::nullopt);
  }
  if (!p) return;
  auto r = env.service.post_window_position(*p);
  if (r.answered && r.status >= 400) {
    env.log.line(fmt::format("[window] save position failed: HTTP {} for ({}, {})", r.status, p->x, p->y));
  }
}

void request_display_restart(WindowState& state, ShellEnv& env) {
  bool send;
  {
    std::lock_guard lock(state.mu);
    send = claim_restart_request(state, env.log);
  }
  if (send) send_restart_request(env);
}

void run_layout_watcher(WindowHost& host, WindowState& state, ShellEnv& env) {
  for (;;) {
    layout_watcher_pass(host, state, env);
    env.clock.sleep_for(kWatcherPeriod);
  }
}

void run_show_fallback(WindowHost& host, WindowState& state, ShellEnv& env) {
  env.clock.sleep_for(kShowFallbackDelay);
  show_fallback_pass(host, state, env);
}

void run_position_saver(WindowState& state, ShellEnv& env) {
  for (;;) {
    env.clock.sleep_for(kSaverPeriod);
    position_saver_pass(state, env);
  }
}

}  // namespace orvek::display
