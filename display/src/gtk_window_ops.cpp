#include "gtk_window_ops.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>

#include "gtk_main_thread.h"

namespace orvek::display {

OpResult GtkWindowOps::set_fullscreen(bool on) {
  if (on) {
    clear_hints();
    if (wm_supports_fullscreen()) {
      gtk_window_fullscreen(win_);
    } else {
      // Without a window manager nobody honours the full-screen request: cover the monitor.
      GdkRectangle g = monitor_geometry();
      gtk_window_move(win_, g.x, g.y);
      gtk_window_resize(win_, std::max(1, g.width), std::max(1, g.height));
      emulated_ = true;
    }
    fullscreen_ = true;
  } else if (fullscreen_) {
    if (!emulated_) gtk_window_unfullscreen(win_);
    fullscreen_ = false;
    emulated_ = false;
  }
  return {};
}

OpResult GtkWindowOps::set_size(uint32_t w, uint32_t h) {
  clear_hints();  // old limits would clamp the new size
  gtk_window_resize(win_, logical(w), logical(h));
  return {};
}

OpResult GtkWindowOps::set_min_size(uint32_t w, uint32_t h) {
  min_ = {logical(w), logical(h)};
  apply_hints();
  return {};
}

OpResult GtkWindowOps::set_max_size(uint32_t w, uint32_t h) {
  max_ = {logical(w), logical(h)};
  apply_hints();
  return {};
}

OpResult GtkWindowOps::move_outer(int32_t x, int32_t y) {
  gtk_window_move(win_, x / scale(), y / scale());
  return {};
}

OpResult GtkWindowOps::centre() {
  GdkRectangle area = monitor_workarea();
  int w = 0, h = 0;
  gtk_window_get_size(win_, &w, &h);
  gtk_window_move(win_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  return {};
}

OpResult GtkWindowOps::show() {
  gtk_widget_show(GTK_WIDGET(win_));
  return {};
}

OpResult GtkWindowOps::focus() {
  gtk_window_present(win_);
  return {};
}

std::optional<Point> GtkWindowOps::outer_position() {
  int x = 0, y = 0;
  gtk_window_get_position(win_, &x, &y);
  return Point{x * scale(), y * scale()};
}

std::optional<std::vector<WorkArea>> GtkWindowOps::work_areas() {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win_));
  if (!d) return std::nullopt;
  std::vector<WorkArea> out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    out.push_back({r.x * s, r.y * s, static_cast<uint32_t>(std::max(0, r.width * s)),
                   static_cast<uint32_t>(std::max(0, r.height * s))});
  }
  return out;
}

// On X11 the outer rectangle is what the user sees: there are no invisible borders.
std::optional<Point> GtkWindowOps::visible_frame_inset() { return Point{0, 0}; }

int GtkWindowOps::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(win_))); }

int GtkWindowOps::logical(uint32_t px) const {
  return std::max(1, static_cast<int>(std::min<uint32_t>(px, INT32_MAX)) / scale());
}

bool GtkWindowOps::wm_supports_fullscreen() const {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win_));
  return GDK_IS_X11_SCREEN(screen) && gdk_x11_screen_supports_net_wm_hint(
                                          screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
}

GdkMonitor* GtkWindowOps::monitor() const {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win_));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

GdkRectangle GtkWindowOps::monitor_geometry() const {
  GdkRectangle r{0, 0, kInitialWidth, kInitialHeight};
  if (GdkMonitor* m = monitor()) gdk_monitor_get_geometry(m, &r);
  return r;
}

GdkRectangle GtkWindowOps::monitor_workarea() const {
  GdkRectangle r{0, 0, kInitialWidth, kInitialHeight};
  if (GdkMonitor* m = monitor()) gdk_monitor_get_workarea(m, &r);
  return r;
}

void GtkWindowOps::clear_hints() {
  min_ = {};
  max_ = {};
  gtk_window_set_geometry_hints(win_, nullptr, nullptr, GdkWindowHints(0));
}

void GtkWindowOps::apply_hints() {
  GdkGeometry g{};
  int mask = 0;
  if (min_.w > 0) {
    g.min_width = min_.w;
    g.min_height = min_.h;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max_.w > 0) {
    g.max_width = max_.w;
    g.max_height = max_.h;
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(win_, nullptr, &g, GdkWindowHints(mask));
}

bool GtkWindowHost::with_window(const std::function<void(WindowOps&)>& fn) {
  return on_main([&]() -> bool {
    if (!alive_) return false;
    fn(ops_);
    return true;
  });
}

void GtkDragger::attach(GtkWindow* window, GtkWidget* view) {
  window_ = window;
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), this);
}

gboolean GtkDragger::on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
  static_cast<GtkDragger*>(self)->press_ = {true, ev->button, ev->x_root, ev->y_root, ev->time};
  return FALSE;
}

gboolean GtkDragger::on_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<GtkDragger*>(self)->press_.down = false;
  return FALSE;
}

std::expected<void, std::string> GtkDragger::start_drag() {
  return on_main([this]() -> std::expected<void, std::string> {
    if (!window_) return std::unexpected("window not found");
    if (!press_.down) return std::unexpected("window drag needs a pressed mouse button");
    gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), static_cast<gint>(press_.x_root),
                               static_cast<gint>(press_.y_root), press_.time);
    return {};
  });
}

}  // namespace orvek::display
