// Keeps window "main" in the layout the service dictates: applying a layout, placing and centring the
// window within the monitors' work areas, recording user moves, and the three background passes
// (layout watcher, show fallback, position saver).
//
// Everything here works against small interfaces (WindowOps, WindowHost, ServiceClient, Clock,
// LineLog) so the logic is tested without a display; the GTK side implements them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window_layout.h"

namespace orvek::display {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A monitor's area without docked bars, physical pixels.
struct WorkArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

using OpResult = std::expected<void, std::string>;

// Operations on window "main", physical pixels. Called only on the event-loop thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual OpResult set_fullscreen(bool on) = 0;
  virtual OpResult set_size(uint32_t width, uint32_t height) = 0;
  virtual OpResult set_min_size(uint32_t width, uint32_t height) = 0;
  virtual OpResult set_max_size(uint32_t width, uint32_t height) = 0;
  // Moves the window's outer rectangle.
  virtual OpResult move_outer(int32_t x, int32_t y) = 0;
  virtual OpResult centre() = 0;
  virtual OpResult show() = 0;
  virtual OpResult focus() = 0;
  virtual std::optional<Point> outer_position() = 0;
  // nullopt when the monitor list cannot be read.
  virtual std::optional<std::vector<WorkArea>> work_areas() = 0;
  // Distance from the outer rectangle to the visible frame, unclamped; nullopt when unknown.
  virtual std::optional<Point> visible_frame_inset() = 0;
};

// Runs window work on the event-loop thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Runs fn with window "main" on the event-loop thread and waits for it. Returns false (fn not run)
  // when the window does not exist. Never call it while holding WindowState::mu.
  virtual bool with_window(const std::function<void(WindowOps&)>& fn) = 0;
};

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// One line of the shell's own log (stderr, "[window] " prefix included by the caller).
class LineLog {
 public:
  virtual ~LineLog() = default;
  virtual void line(std::string_view text) = 0;
};

// The service's window routes. Each call uses a fresh connection; none is made under WindowState::mu.
class ServiceClient {
 public:
  struct PostResult {
    bool answered = false;  // false: transport failure
    long status = 0;
  };
  virtual ~ServiceClient() = default;
  // nullopt on transport failure, status >= 400 or an unusable body.
  virtual std::optional<WindowLayout> fetch_window_layout() = 0;
  virtual PostResult post_window_position(Point p) = 0;
  virtual PostResult post_display_restart() = 0;
};

struct ShellEnv {
  Clock& clock;
  LineLog& log;
  ServiceClient& service;
};

// The shell's one shared window record. `mu` guards every field. Whoever holds `mu` never waits for
// the event-loop thread from another thread and never for an HTTP answer.
struct WindowState {
  std::mutex mu;
  WindowLayout layout;  // mode "fullscreen", nothing else, localMode false
  // False until a layout fetched from the service has been applied; until then every fetched layout
  // is applied in full, so the initial record never hides the first real layout.
  bool layout_taken_over = false;
  std::optional<Clock::Instant> suppress_moves_until;
  std::optional<Clock::Instant> last_user_move;
  std::optional<Point> pending_save;
  std::optional<Size> applied_size;
  std::optional<Point> last_set_position;
  bool positioned = false;
  bool reposition_pending = false;
  bool restart_requested = false;
  bool shown = false;
};

inline constexpr uint32_t kDefaultWidth = 1920;
inline constexpr uint32_t kDefaultHeight = 1080;
inline constexpr auto kSelfMoveSuppression = std::chrono::milliseconds(250);
inline constexpr auto kRecentUserMove = std::chrono::milliseconds(1500);
inline constexpr auto kWatcherPeriod = std::chrono::milliseconds(1000);
inline constexpr auto kShowFallbackDelay = std::chrono::milliseconds(5000);
inline constexpr auto kSaverPeriod = std::chrono::milliseconds(300);
inline constexpr int32_t kFrameOffsetLimit = 16;

bool overlaps(int32_t x, int32_t y, uint32_t w, uint32_t h, const WorkArea& a);

// The visible position that keeps the rectangle inside the monitor holding its centre (else the
// first monitor); the monitor's origin when the rectangle does not fit. Unchanged without monitors.
Point clamp_to_monitors(int32_t x, int32_t y, uint32_t w, uint32_t h, const std::vector<WorkArea>& areas);

// Outer rectangle to visible frame, each axis clamped to 0..16; (0, 0) when unknown.
Point frame_border_offset(WindowOps& window);

// The operations below require state.mu held and run on the event-loop thread.

// Brings the window into `layout` (does not store it). Returns the first failed window operation.
OpResult apply_layout(WindowOps& window, const WindowLayout& layout, WindowState& state, bool skip_position,
                      const Clock& clock);
OpResult set_window_position(WindowOps& window, WindowState& state, int32_t x, int32_t y, const Clock& clock);
OpResult centre_window(WindowOps& window, WindowState& state, uint32_t w, uint32_t h,
                       const std::vector<WorkArea>& areas, const Clock& clock);
void show_window_once(WindowOps& window, WindowState& state, const Clock& clock, LineLog& log);

// Window move event with the new outer position. Takes state.mu itself; never moves the window.
void handle_window_moved(WindowOps& window, WindowState& state, Point outer, const Clock& clock);

// Setup's first layout: fetch, then apply, store and show in one turn when a layout came.
void apply_first_layout(WindowHost& host, WindowState& state, ShellEnv& env);

// One pass of the layout watcher (without its pause). Without a window it asks for nothing; without
// a layout from the service it changes nothing. Otherwise it compares the fetched layout F with the
// stored layout S, and the first case that matches acts:
//
//   case              F is S  recent move  pending  and                actions, in this order
//   unchanged         yes     yes          any      -                  if never shown: apply S; show
//   unchanged         yes     no           no       -                  if never shown: apply S; show
//   restart to place  yes     no           yes      S is a cloud place restart; clear pending
//   put back          yes     no           yes      otherwise          apply S; clear pending; show
//   dragged           no      yes          any      -                  apply F, no place; store F; set
//                                                                      pending; show
//   new cloud place   no      no           any      F is a cloud place apply F, no place; store F; clear
//                                                                      pending; restart
//   new layout        no      no           any      otherwise          apply F; store F; clear pending; show
//
// "Recent move": a user move within kRecentUserMove. "Pending": state.reposition_pending, the window's
// place still to be settled (a cloud-mode window the user moved, or a layout taken over during a
// drag). "L is a cloud place": L is a "fixed" layout of cloud mode
// (not local) with x and y, and the window was last put elsewhere than (L.x, L.y); only a display
// restart (request_display_restart, at most once per process) moves it back. "No place": apply_layout
// with skip_position. Errors of apply_layout are dropped. Until a fetched layout was taken over, F
// counts as new and never as a cloud place, so the first layout is applied in full.
//
// So while the user drags, a new layout changes mode and size only and a later pass settles its place
// ("dragged", then "put back"); once the user stopped, a cloud-mode place is restored by a restart
// when the window is elsewhere, else by applying the layout again.
void layout_watcher_pass(WindowHost& host, WindowState& state, ShellEnv& env);

// The show fallback's pass after its 5 s sleep.
void show_fallback_pass(WindowHost& host, WindowState& state, ShellEnv& env);

// One check of the position saver (without its pause).
void position_saver_pass(WindowState& state, ShellEnv& env);

// Asks the service once per process to restart the display. Takes state.mu itself only briefly.
void request_display_restart(WindowState& state, ShellEnv& env);

// Endless loops for the shell's threads.
[[noreturn]] void run_layout_watcher(WindowHost& host, WindowState& state, ShellEnv& env);
void run_show_fallback(WindowHost& host, WindowState& state, ShellEnv& env);
[[noreturn]] void run_position_saver(WindowState& state, ShellEnv& env);

}  // namespace orvek::display
