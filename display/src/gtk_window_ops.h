// The window operations over GTK: WindowOps and WindowHost for the layout keeper, and the window
// drag the pages ask for. Coordinates come in physical pixels and go to GTK in logical ones.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "window_position.h"

namespace orvek::display {

// The size window "main" is created with, and the monitor assumed when none can be read.
inline constexpr int kInitialWidth = 800;
inline constexpr int kInitialHeight = 600;

// Operations on one GTK window. Event-loop thread only.
class GtkWindowOps : public WindowOps {
 public:
  void attach(GtkWindow* w) { win_ = w; }

  OpResult set_fullscreen(bool on) override;
  OpResult set_size(uint32_t w, uint32_t h) override;
  OpResult set_min_size(uint32_t w, uint32_t h) override;
  OpResult set_max_size(uint32_t w, uint32_t h) override;
  OpResult move_outer(int32_t x, int32_t y) override;
  OpResult centre() override;
  OpResult show() override;
  OpResult focus() override;
  std::optional<Point> outer_position() override;
  std::optional<std::vector<WorkArea>> work_areas() override;
  std::optional<Point> visible_frame_inset() override;

 private:
  struct Dim {
    int w = 0, h = 0;
  };
  int scale() const;
  int logical(uint32_t px) const;
  bool wm_supports_fullscreen() const;
  GdkMonitor* monitor() const;
  GdkRectangle monitor_geometry() const;
  GdkRectangle monitor_workarea() const;
  void clear_hints();
  void apply_hints();

  GtkWindow* win_ = nullptr;
  bool fullscreen_ = false;
  bool emulated_ = false;
  Dim min_, max_;
};

// Hands window work from the layout keeper's threads to the event-loop thread.
class GtkWindowHost : public WindowHost {
 public:
  explicit GtkWindowHost(GtkWindowOps& ops) : ops_(ops) {}
  // Event-loop thread: whether the window exists.
  void set_alive(bool alive) { alive_ = alive; }
  bool with_window(const std::function<void(WindowOps&)>& fn) override;

 private:
  GtkWindowOps& ops_;
  bool alive_ = false;  // event-loop thread only
};

// Starts a system move of the window with the mouse button last pressed on its web view and still
// held down.
class GtkDragger : public WindowDragger {
 public:
  // Event-loop thread: follows the view's button presses; `window` is the window moved.
  void attach(GtkWindow* window, GtkWidget* view);
  // Event-loop thread: the window is gone; later drags fail.
  void detach() { window_ = nullptr; }
  std::expected<void, std::string> start_drag() override;

 private:
  struct PointerPress {
    bool down = false;
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer self);

  GtkWindow* window_ = nullptr;  // event-loop thread only
  PointerPress press_;           // event-loop thread only
};

}  // namespace orvek::display
