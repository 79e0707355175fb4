// The display program's start-up over GTK 3 / WebKitGTK 4.1: window "main" and its web view, put
// together from the stored pages (gtk_page_store), the command bridge (gtk_command_bridge), the
// window operations (gtk_window_ops) and the file dialogs (gtk_dialogs), then the layout keeper's
// threads and the event loop. Everything that touches GTK runs on the event-loop thread.
#include "shell.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge.h"
#include "commands.h"
#include "gtk_command_bridge.h"
#include "gtk_dialogs.h"
#include "gtk_main_thread.h"
#include "gtk_page_store.h"
#include "gtk_window_ops.h"
#include "http_client.h"
#include "invoke_key.h"
#include "service_address.h"
#include "service_client.h"
#include "uploads.h"
#include "window_position.h"

namespace orvek::display {
namespace {

constexpr const char* kTitle = "Orvek Player Display";

// The generated configuration the window is built from.
struct GeneratedContext {
  PagePolicies policies;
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

// Everything the shell holds; lives until the process ends.
struct Shell {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GeneratedContext ctx;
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
  CommandBridge bridge{{}, nullptr, &deps};
};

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

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  auto p = s.ops.outer_position();
  if (!p || p == s.last_outer) return FALSE;
  s.last_outer = p;
  handle_window_moved(s.ops, s.state, *p, s.clock);
  return FALSE;
}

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
  g_signal_connect(s.window, "configure-event", G_CALLBACK(on_configure), &s);
  std::thread([&s] { run_show_fallback(s.host, s.state, s.env); }).detach();
  std::thread([&s] { run_layout_watcher(s.host, s.state, s.env); }).detach();
  std::thread([&s] { run_position_saver(s.state, s.env); }).detach();
}

// The stored pages' policies, as the build wrote them, and the page to start on.
bool build_generated_context(GeneratedContext& ctx) {
  auto policies = load_page_policies();
  if (!policies) return false;
  ctx.policies = std::move(*policies);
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
  // Before anything that could block: a program that never gets to its window is then told from
  // one that never ran.
  std::fprintf(stderr, "[window] display program started (pid %d)\n", static_cast<int>(getpid()));
  std::fflush(stderr);
  set_main_thread();
  http_global_init();
  auto* shell = new Shell();  // lives until the process ends; its threads are never joined
  shell->bridge.key = make_invoke_key();
  shell->ctx = build_context_on_thread();

  g_set_prgname("orvek-player-display");
  gdk_set_allowed_backends("x11");
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv))
    fatal("error while running Orvek Player Display: cannot open the display");

  WebKitWebContext* web = webkit_web_context_new();
  register_stored_pages(web, shell->ctx.policies);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!install_command_bridge(ucm, shell->bridge)) {
    fatal("error while running Orvek Player Display: cannot register the command handler");
  }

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
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->host.set_alive(false);
                     s->dragger.detach();
                     s->window = nullptr;
                     gtk_main_quit();
                   }),
                   shell);
  shell->dragger.attach(GTK_WINDOW(win), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  shell->window = GTK_WINDOW(win);
  shell->view = WEBKIT_WEB_VIEW(view);
  shell->bridge.view = shell->view;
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
