// The GTK 3 / WebKitGTK 4.1 side of the shell: window "main" and its web view, the stored pages on
// the orvek scheme with their policy, the command bridge, and the window operations the layout
// keeper uses. Everything that touches GTK runs on the main (event-loop) thread.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "commands.h"
#include "http_client.h"
#include "invoke_key.h"
#include "page_policy.h"
#include "service_address.h"
#include "service_client.h"
#include "shell.h"
#include "window_position.h"

namespace orvek::display {
namespace {

constexpr const char* kTitle = "Orvek Player Display";
constexpr int kInitialWidth = 800;
constexpr int kInitialHeight = 600;

// The generated configuration the window is built from.
struct GeneratedContext {
  std::map<std::string, std::string> policies;  // stored page path -> policy template
  std::string start_uri;
};

class RealClock : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

class StderrLog : public LineLog {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

std::thread::id g_main_thread;

// Runs fn on the main thread and waits for its result.
template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (std::this_thread::get_id() == g_main_thread) return fn();
  struct Task {
    std::function<R()> fn;
    std::promise<R> done;
  };
  auto* task = new Task{std::forward<F>(fn), {}};
  auto fut = task->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Task*>(p);
        if constexpr (std::is_void_v<R>) {
          t->fn();
          t->done.set_value();
        } else {
          t->done.set_value(t->fn());
        }
        delete t;
        return G_SOURCE_REMOVE;
      },
      task);
  return fut.get();
}

class GtkWindowOps : public WindowOps {
 public:
  void attach(GtkWindow* w) { win_ = w; }

  OpResult set_fullscreen(bool on) override {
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

  OpResult set_size(uint32_t w, uint32_t h) override {
    clear_hints();  // old limits would clamp the new size
    gtk_window_resize(win_, logical(w), logical(h));
    return {};
  }
  OpResult set_min_size(uint32_t w, uint32_t h) override {
    min_ = {logical(w), logical(h)};
    apply_hints();
    return {};
  }
  OpResult set_max_size(uint32_t w, uint32_t h) override {
    max_ = {logical(w), logical(h)};
    apply_hints();
    return {};
  }
  OpResult move_outer(int32_t x, int32_t y) override {
    gtk_window_move(win_, x / scale(), y / scale());
    return {};
  }
  OpResult centre() override {
    GdkRectangle area = monitor_workarea();
    int w = 0, h = 0;
    gtk_window_get_size(win_, &w, &h);
    gtk_window_move(win_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return {};
  }
  OpResult show() override {
    gtk_widget_show(GTK_WIDGET(win_));
    return {};
  }
  OpResult focus() override {
    gtk_window_present(win_);
    return {};
  }
  std::optional<Point> outer_position() override {
    int x = 0, y = 0;
    gtk_window_get_position(win_, &x, &y);
    return Point{x * scale(), y * scale()};
  }
  std::optional<std::vector<WorkArea>> work_areas() override {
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
  std::optional<Point> visible_frame_inset() override { return Point{0, 0}; }

 private:
  struct Dim {
    int w = 0, h = 0;
  };
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(win_))); }
  int logical(uint32_t px) const {
    return std::max(1, static_cast<int>(std::min<uint32_t>(px, INT32_MAX)) / scale());
  }
  bool wm_supports_fullscreen() const {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win_));
    return GDK_IS_X11_SCREEN(screen) &&
           gdk_x11_screen_supports_net_wm_hint(screen,
                                               gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
  }
  GdkMonitor* monitor() const {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return m;
  }
  GdkRectangle monitor_geometry() const {
    GdkRectangle r{0, 0, kInitialWidth, kInitialHeight};
    if (GdkMonitor* m = monitor()) gdk_monitor_get_geometry(m, &r);
    return r;
  }
  GdkRectangle monitor_workarea() const {
    GdkRectangle r{0, 0, kInitialWidth, kInitialHeight};
    if (GdkMonitor* m = monitor()) gdk_monitor_get_workarea(m, &r);
    return r;
  }
  void clear_hints() {
    min_ = {};
    max_ = {};
    gtk_window_set_geometry_hints(win_, nullptr, nullptr, GdkWindowHints(0));
  }
  void apply_hints() {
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

  GtkWindow* win_ = nullptr;
  bool fullscreen_ = false;
  bool emulated_ = false;
  Dim min_, max_;
};

struct Shell;
Shell* g_shell = nullptr;

class GtkWindowHost : public WindowHost {
 public:
  explicit GtkWindowHost(GtkWindowOps& ops) : ops_(ops) {}
  void set_alive(bool alive) { alive_ = alive; }
  bool with_window(const std::function<void(WindowOps&)>& fn) override {
    return on_main([&]() -> bool {
      if (!alive_) return false;
      fn(ops_);
      return true;
    });
  }

 private:
  GtkWindowOps& ops_;
  bool alive_ = false;  // main thread only
};

struct PointerPress {
  bool down = false;
  guint button = 0;
  gdouble x_root = 0, y_root = 0;
  guint32 time = 0;
};

class GtkDragger : public WindowDragger {
 public:
  std::expected<void, std::string> start_drag() override;
};

class GtkDialogs : public FileDialogs {
 public:
  std::vector<std::string> open(const DialogRequest& req) override;
};

struct Shell {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string key;
  GeneratedContext ctx;
  PointerPress press;
  std::optional<Point> last_outer;

  WindowState state;
  RealClock clock;
  StderrLog log;
  HttpServiceClient service;
  ShellEnv env{clock, log, service};
  GtkWindowOps ops;
  GtkWindowHost host{ops};
  GtkDialogs dialogs;
  GtkDragger dragger;
  Uploader uploader{service_origin()};
  CommandDeps deps{dialogs, dragger, uploader};
};

std::expected<void, std::string> GtkDragger::start_drag() {
  return on_main([]() -> std::expected<void, std::string> {
    Shell& s = *g_shell;
    if (!s.window) return std::unexpected("window not found");
    if (!s.press.down) return std::unexpected("window drag needs a pressed mouse button");
    gtk_window_begin_move_drag(s.window, static_cast<gint>(s.press.button), static_cast<gint>(s.press.x_root),
                               static_cast<gint>(s.press.y_root), s.press.time);
    return {};
  });
}

// GTK 3 file patterns are case-sensitive: "*.[jJ][pP][gG]".
std::string any_case_pattern(std::string_view ext) {
  std::string p = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += g_ascii_tolower(c);
      p += g_ascii_toupper(c);
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

std::vector<std::string> GtkDialogs::open(const DialogRequest& req) {
  struct Pending {
    std::promise<std::vector<std::string>> done;
    GtkFileChooserNative* dialog = nullptr;
  };
  auto pending = std::make_shared<Pending>();
  auto fut = pending->done.get_future();
  on_main([&req, pending]() {
    const bool media = req.kind == DialogKind::media;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(media ? "Выберите файл" : "Выберите файл .attraction", nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!d) {
      pending->done.set_value({});
      return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, media ? "Медиа" : "Аттракцион");
    static const char* kMedia[] = {"jpg", "jpeg", "png", "gif", "webp", "mp4", "webm", "mov", "m4v"};
    if (media) {
      for (const char* e : kMedia) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
    } else {
      gtk_file_filter_add_pattern(filter, any_case_pattern("attraction").c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_select_multiple(chooser, req.multiple);
    // A folder that cannot be opened is ignored and the dialog opens where it chooses.
    if (req.start_dir) (void)gtk_file_chooser_set_current_folder(chooser, req.start_dir->c_str());
    pending->dialog = d;
    auto* holder = new std::shared_ptr<Pending>(pending);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
          auto& pend = *static_cast<std::shared_ptr<Pending>*>(p);
          std::vector<std::string> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* f = files; f; f = f->next) {
              out.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          pend->done.set_value(std::move(out));
          g_object_unref(dialog);
        }),
        holder, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  return fut.get();
}

// ---- stored pages ----

std::string mime_for(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},       {".txt", "text/plain"},
      {".map", "application/json"}, {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = kTypes.find(std::string(path.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* req) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

void on_stored_page_request(WebKitURISchemeRequest* req, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  if (uri.rfind(std::string(kStoredOrigin) + "/", 0) != 0) return finish_not_found(req);
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  if (!decoded) return finish_not_found(req);
  std::string path = decoded;
  g_free(decoded);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (path.back() == '/') path += "index.html";
  for (std::string_view bad : {"/../", "/./", "//"}) {
    if (path.find(bad) != std::string::npos) return finish_not_found(req);
  }
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) return finish_not_found(req);

  GBytes* bytes =
      g_resources_lookup_data(("/orvek/app" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return finish_not_found(req);
  const std::string mime = mime_for(path);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (mime == "text/html") {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string rel = path.substr(1);
    auto it = g_shell->ctx.policies.find(rel);
    std::string policy_template =
        it != g_shell->ctx.policies.end() ? it->second : build_policy("", {}, false);
    PolicedPage page = fill_style_nonce(policy_template, std::string_view(data, size));
    g_bytes_unref(bytes);
    auto* body = new std::string(std::move(page.body));
    bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    soup_message_headers_append(headers, "Content-Security-Policy", page.policy.c_str());
  }
  const gsize length = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(
      resp, (mime + (mime.rfind("text/", 0) == 0 ? "; charset=utf-8" : "")).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

// ---- command bridge ----

std::string string_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

std::string reply_text(const CommandAnswer& a) {
  if (a) return R"({"ok":true,"value":)" + (a->empty() ? std::string("null") : *a) + "}";
  return R"({"ok":false,"error":)" +
         nlohmann::json(a.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const CommandAnswer& a) {
  JSCValue* v = jsc_value_new_from_json(ctx, reply_text(a).c_str());
  if (!v) v = jsc_value_new_from_json(ctx, R"({"ok":false,"error":"invalid command answer"})");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

gboolean on_command_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                            gpointer) {
  Shell& s = *g_shell;
  JSCContext* ctx = jsc_value_get_context(msg);
  auto refuse = [&](const std::string& text) {
    send_reply(reply, ctx, std::unexpected(text));
    return TRUE;
  };
  if (!jsc_value_is_object(msg)) return refuse("invalid command message");
  const char* uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
  if (!uri || !is_command_origin(uri)) return refuse("commands are not allowed for this page");
  if (!key_matches(string_property(msg, "key"), s.key)) return refuse("invalid invoke key");
  const std::string cmd = string_property(msg, "cmd");
  if (!is_granted_command(cmd)) return refuse(fmt::format("command {} not found", cmd));
  std::string args = "null";
  if (JSCValue* a = jsc_value_object_get_property(msg, "args")) {
    if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
      char* j = jsc_value_to_json(a, 0);
      if (j) args = j;
      g_free(j);
    }
    g_object_unref(a);
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  // Dialogs and uploads block until they end; the command runs beside the event loop.
  std::thread([reply, ctx, cmd, args]() {
    std::optional<CommandAnswer> answer = dispatch_command(cmd, args == "null" ? "" : args, g_shell->deps);
    if (!answer) answer = std::unexpected(fmt::format("command {} not found", cmd));
    on_main([&]() {
      send_reply(reply, ctx, *answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }).detach();
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A file dropped on a page would otherwise replace the screen with the file itself.
  if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer) {
  g_shell->press = {true, ev->button, ev->x_root, ev->y_root, ev->time};
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer) {
  g_shell->press.down = false;
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer) {
  Shell& s = *g_shell;
  auto p = s.ops.outer_position();
  if (!p || p == s.last_outer) return FALSE;
  s.last_outer = p;
  handle_window_moved(s.ops, s.state, *p, s.clock);
  return FALSE;
}

// ---- start-up ----

std::optional<std::string> brand_icon_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::filesystem::path exe(std::string(buf, static_cast<size_t>(n)));
  auto dir = exe.parent_path();
  if (dir.empty() || !dir.has_parent_path()) return std::nullopt;
  auto icon = dir.parent_path() / "brand" / "app.ico";
  struct stat st {};
  if (::stat(icon.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return icon.string();
}

void set_brand_icon(Shell& s) {
  auto path = brand_icon_path();
  if (!path) return;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(path->c_str(), nullptr);
  if (!pix) return;
  gtk_window_set_icon(s.window, pix);
  g_object_unref(pix);
}

void set_black_background(Shell& s) {
  GtkCssProvider* css = gtk_css_provider_new();
  GError* err = nullptr;
  if (!gtk_css_provider_load_from_data(css, "window { background-color: #000000; }", -1, &err)) {
    s.log.line(std::string("[window] set_background_color: ") + (err ? err->message : "refused"));
    if (err) g_error_free(err);
    g_object_unref(css);
    return;
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(s.window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(s.view, &black);
}

// The setup step: runs once on the event-loop thread after window "main" exists, before any of its
// events are delivered.
void setup_app(Shell& s) {
  set_brand_icon(s);
  set_black_background(s);
  apply_first_layout(s.host, s.state, s.env);
  g_signal_connect(s.window, "configure-event", G_CALLBACK(on_configure), nullptr);
  std::thread([&s] { run_show_fallback(s.host, s.state, s.env); }).detach();
  std::thread([&s] { run_layout_watcher(s.host, s.state, s.env); }).detach();
  std::thread([&s] { run_position_saver(s.state, s.env); }).detach();
}

// The stored pages' policies, as the build wrote them.
bool build_generated_context(GeneratedContext& ctx) {
  GBytes* b = g_resources_lookup_data("/orvek/policies.tsv", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!b) return false;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &size));
  std::istringstream in(std::string(data, size));
  g_bytes_unref(b);
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) return false;
    ctx.policies[line.substr(0, tab)] = line.substr(tab + 1);
  }
#ifdef ORVEK_DISPLAY_DEV_RUN
  ctx.start_uri = service_origin() + "/display/index.html";
#else
  ctx.start_uri = std::string(kStoredOrigin) + "/bootstrap.html";
#endif
  return true;
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The context is built on a thread of its own with an 8 MiB stack.
GeneratedContext build_context_on_thread() {
  struct Job {
    GeneratedContext ctx;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->ok = build_generated_context(j->ctx);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(tid, nullptr);
  if (!job.ok) fatal("failed to build the display program's configuration");
  return std::move(job.ctx);
}

}  // namespace

int run_app() {
  g_main_thread = std::this_thread::get_id();
  http_global_init();
  auto* shell = new Shell();  // lives until the process ends; its threads are never joined
  g_shell = shell;
  shell->key = make_invoke_key();
  shell->ctx = build_context_on_thread();

  g_set_prgname("orvek-player-display");
  gdk_set_allowed_backends("x11");
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv))
    fatal("error while running Orvek Player Display: cannot open the display");

  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kStoredScheme, on_stored_page_request, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kStoredScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kStoredScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandlerName,
                                                                              nullptr)) {
    fatal("error while running Orvek Player Display: cannot register the command handler");
  }
  g_signal_connect(ucm, "script-message-with-reply-received::orvekInvoke", G_CALLBACK(on_command_message),
                   nullptr);
  static const char* kAllow[] = {"orvek://app/*", "http://127.0.0.1/display/*", "http://localhost/display/*",
                                 nullptr};
  const std::string bridge = bridge_script(shell->key);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // The screen plays media on its own; nobody is there to click.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                              "settings", settings, "website-policies", policies, nullptr));
  if (!view) fatal("error while running Orvek Player Display: cannot create the web view");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) fatal("error while running Orvek Player Display: cannot create the window");
  gtk_window_set_title(GTK_WINDOW(win), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(win), kInitialWidth, kInitialHeight);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_role(GTK_WINDOW(win), "main");
  gtk_widget_set_size_request(view, 1, 1);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  {
    // Not resizable by the user: the size limits equal the size until a layout says otherwise.
    GdkGeometry g{};
    g.min_width = g.max_width = kInitialWidth;
    g.min_height = g.max_height = kInitialHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_widget_realize(win);
  if (GdkWindow* gw = gtk_widget_get_window(win)) {
    gdk_window_set_functions(gw, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  }
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->host.set_alive(false);
                     g_shell->window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  shell->window = GTK_WINDOW(win);
  shell->view = WEBKIT_WEB_VIEW(view);
  shell->ops.attach(GTK_WINDOW(win));
  shell->host.set_alive(true);
  webkit_web_view_load_uri(shell->view, shell->ctx.start_uri.c_str());

  setup_app(*shell);
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  // The shell's threads are never joined; end without running destructors under them.
  std::_Exit(0);
}

}  // namespace orvek::display
