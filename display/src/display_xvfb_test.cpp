// The real display program under Xvfb, with a fake service on the fixed address 127.0.0.1:4700. The
// test runs in a private network namespace so that fixed port is free; that needs root.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "support/black_hole.h"
#include "support/child_process.h"
#include "support/port_lock.h"
#include "support/temp_dir.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool

namespace orvek::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::HttpFakeService;
using testing::Recorded;

// How long a wait on the program may take: its start (GTK, WebKit's processes, the first page) alone
// has taken over 30 s on two cores shared with other builds. It only bounds a hang; nothing is timed.
constexpr auto kStartBound = 120s;

// ---- environment ----

// Why the private network could not be had: empty when it is there. `denied` is set when the
// machine refuses it (not root, or the namespace or the interface denied with EPERM or EACCES):
// the only reason the tests may skip for.
struct PrivateNetwork {
  std::string error;
  bool denied = false;
};

PrivateNetwork failed_with(std::string what, int err) {
  return {.error = what + ": " + std::strerror(err), .denied = err == EPERM || err == EACCES};
}

PrivateNetwork bring_loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failed_with("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  PrivateNetwork out;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    out = failed_with("loopback flags", errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) out = failed_with("loopback up", errno);
  }
  close(s);
  return out;
}

// Enters a private network namespace once; everything started afterwards shares it.
const PrivateNetwork& private_network() {
  static const PrivateNetwork net = []() -> PrivateNetwork {
    if (geteuid() != 0) return {.error = "not root", .denied = true};
    if (unshare(CLONE_NEWNET) != 0) return failed_with("unshare(CLONE_NEWNET)", errno);
    return bring_loopback_up();
  }();
  return net;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void stop_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // helpers left in the group
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// An X server reached only through its socket in this process's network namespace: the socket file
// under /tmp/.X11-unix is shared by the whole machine, and an X server of the same number started in
// another namespace takes it over.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    pid_ = SpawnChild({.program = "Xvfb",
                       .args = {"-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                "-nolisten", "unix", "-noreset"},
                       .stdout_path = "/dev/null",
                       .stderr_path = "/dev/null",
                       .fds = {{fds[1], 3}},
                       .own_group = true},
                      &error_);
    close(fds[1]);
    std::string num;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (!num.empty()) {
      name_ = ":" + num;
    } else if (pid_ > 0) {
      error_ = "it ended without naming its display";
    }
  }
  ~Xvfb() { stop_group(pid_); }
  const std::string& name() const { return name_; }
  // Why there is no display: empty when there is one.
  const std::string& error() const { return error_; }
  // The program is not on this machine at all.
  bool missing() const { return error_.find("not found in PATH") != std::string::npos; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

class DisplayProgram {
 public:
  DisplayProgram(const std::string& program, const std::string& x_display, const fs::path& home)
      : err_(home / "stderr.log") {
    fs::create_directories(home);
    start_ = std::chrono::steady_clock::now();
    // In a pid namespace of its own: a supervised service of another test or run on this machine
    // stops every display program it counts in its own namespace.
    pid_ = SpawnChild(
        {.program = program,
         .env = {"DISPLAY=" + x_display, "HOME=" + home.string(), "XDG_CACHE_HOME=" + home.string(),
                 "XDG_DATA_HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(), "NO_AT_BRIDGE=1",
                 "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1"},
         .stdout_path = err_.string(),
         .stderr_path = err_.string(),
         .own_group = true,
         .own_pid_namespace = true},
        &spawn_error_);
  }
  ~DisplayProgram() { stop(); }
  // As its namespace's first process the program ignores SIGTERM; its helpers end with it.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  // The process was reaped by the test; only its helpers may be left in the group.
  void forget() {
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  std::string log() const { return read_text(err_); }
  // For a wait that ran out: the log, and where the program stands, so a silent program is told
  // from a slow one.
  std::string report() const {
    if (pid_ < 0) return "the program did not start: " + spawn_error_;
    return "program log: [" + log() + "]\n" + DescribeProcess(pid_);
  }
  std::chrono::steady_clock::time_point started() const { return start_; }
  // The program has ended (and the test has not reaped it yet).
  bool ended() const {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  // Waits up to `limit` for `done` while the program runs: a program that ended ends the wait at
  // once, and report() says how it ended.
  template <class F>
  bool until(F done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) const {
    bool ok = false;
    eventually([&] { return (ok = done()) || ended(); }, limit, step);
    return ok;
  }
  // The same for requests the fake service records.
  template <class P>
  bool until_requests(const HttpFakeService& svc, P pred, std::chrono::milliseconds limit) const {
    return until([&] { return svc.wait_for(pred, 0ms); }, limit);
  }

 private:
  fs::path err_;
  std::string spawn_error_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// ---- X11 queries ----

struct WindowInfo {
  Window id = 0;
  bool viewable = false;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// The window's title as UTF-8 (_NET_WM_NAME), else its plain name.
std::string window_title(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!out.empty()) return out;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

std::optional<WindowInfo> find_window(Display* dpy, const std::string& title) {
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<WindowInfo> found;
  // Helper windows (a client leader, say) may carry the same title: the shown one, else the largest.
  auto rank = [](const WindowInfo& w) { return std::pair(w.viewable, uint64_t{w.width} * w.height); };
  for (unsigned i = 0; i < n; ++i) {
    if (window_title(dpy, children[i]) != title) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
    WindowInfo w{children[i], a.map_state == IsViewable,      a.x,
                 a.y,         static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
    if (!found || rank(w) > rank(*found)) found = w;
  }
  if (children) XFree(children);
  return found;
}

// The Motif hints an undecorated window carries: flags bit 1 set and decorations 0.
bool undecorated(Display* dpy, Window w) {
  Atom prop = XInternAtom(dpy, "_MOTIF_WM_HINTS", True);
  if (prop == 0) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return false;
  auto* v = reinterpret_cast<unsigned long*>(data);
  bool ok = count >= 3 && (v[0] & 2) && v[2] == 0;
  XFree(data);
  return ok;
}

// Asks the window to close, as a window manager's close button does.
void close_window(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

// ---- the invoke key, as found in the program's own memory ----

std::vector<std::string> keys_in_memory(pid_t pid) {
  std::vector<std::string> keys;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) return keys;
  const std::string marker = "var KEY = \"";
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo, hi;
    char perms[5];
    if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    if (hi - lo > (512ul << 20) || line.find("[vvar]") != std::string::npos) continue;
    std::string buf(hi - lo, '\0');
    ssize_t n = pread(mem, buf.data(), buf.size(), static_cast<off_t>(lo));
    if (n <= 0) continue;
    buf.resize(static_cast<size_t>(n));
    for (size_t p = buf.find(marker); p != std::string::npos; p = buf.find(marker, p + 1)) {
      if (p + marker.size() + 21 <= buf.size() && buf[p + marker.size() + 20] == '"') {
        keys.push_back(buf.substr(p + marker.size(), 20));
      }
    }
  }
  close(mem);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool tree_contains(const fs::path& root, const std::string& needle) {
  for (auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (e.is_regular_file() && e.file_size() < (64u << 20) &&
        read_text(e.path()).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

// ---- pages the fake service serves ----

std::string command_page(const std::string& upload_path) {
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const PATH = )" +
         json(upload_path).dump() + R"(;
(async function () {
  const out = {};
  out.bridge = typeof window.OrvekNativeInternal === 'object' && typeof window.OrvekNative === 'object';
  try { out.upload = await OrvekNativeInternal.invoke('upload_local_media_from_path', { path: PATH }); }
  catch (e) { out.uploadError = String(e); }
  try { await OrvekNative.core.invoke('upload_local_media_from_path', {}); } catch (e) { out.argError = e; }
  try { await OrvekNativeInternal.invoke('read_file', { path: '/etc/passwd' }); } catch (e) { out.unknown = e; }
  try {
    out.wrongKey = await window.webkit.messageHandlers.orvekInvoke.postMessage(
        { cmd: 'upload_local_media_from_path', args: { path: PATH }, key: 'AAAAAAAAAAAAAAAAAAAA' });
  } catch (e) { out.wrongKeyError = String(e); }
  try { OrvekNativeInternal.invoke = null; } catch (e) {}
  out.frozen = typeof OrvekNativeInternal.invoke === 'function';
  await fetch('/report?commands', { method: 'POST', body: JSON.stringify(out) });
  // A native dialog: the test closes it, which answers like a cancel.
  let pick;
  try { pick = { value: await OrvekNativeInternal.invoke('pick_local_media_file', { defaultDir: '  /tmp  ' }) }; }
  catch (e) { pick = { error: String(e) }; }
  await fetch('/report?pick', { method: 'POST', body: JSON.stringify(pick) });
  // Away to a page of another origin once both frames have reported: leaving earlier would cancel
  // a frame still loading on a slow machine.
  let reported = 0;
  const framesDone = new Promise(function (resolve) {
    window.addEventListener('message', function (e) { if (e.data === 'probe-done' && ++reported === 2) resolve(); });
  });
  for (const src of ['http://127.0.0.1:4700/display/frame.html', 'http://127.0.0.1:4701/frame.html']) {
    const f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  }
  await framesDone;
  location.href = 'http://127.0.0.1:4701/other.html';
})();
</script></body></html>)";
}

std::string probe_page(const std::string& upload_path) {
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  const out = { where: location.href, bridge: typeof window.OrvekNativeInternal !== 'undefined' };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvekInvoke;
  out.handler = !!h;
  if (h) {
    try {
      out.direct = await h.postMessage({ cmd: 'upload_local_media_from_path', args: { path: )" +
         json(upload_path).dump() + R"( }, key: 'AAAAAAAAAAAAAAAAAAAA' });
    } catch (e) { out.directError = String(e); }
  }
  await fetch('http://127.0.0.1:4700/report?probe', { method: 'POST', body: JSON.stringify(out) });
  if (window.parent !== window) window.parent.postMessage('probe-done', '*');
})();
</script></body></html>)";
}

bool has_report(const std::vector<Recorded>& rs, const std::string& what) {
  return std::any_of(rs.begin(), rs.end(),
                     [&](const Recorded& r) { return r.path == "/report" && r.query.starts_with(what); });
}

std::vector<Recorded> reports(const HttpFakeService& s, const std::string& what) {
  std::vector<Recorded> out;
  for (auto& r : s.requests("POST", "/report"))
    if (r.query.starts_with(what)) out.push_back(r);
  return out;
}

class DisplayUnderXvfb : public ::testing::Test {
 protected:
  // The display program's service address is fixed: another run of this test on the machine waits.
  static void SetUpTestSuite() { port_lock_ = std::make_unique<PortLock>(4700); }
  static void TearDownTestSuite() { port_lock_.reset(); }

  void SetUp() override {
    ASSERT_EQ(port_lock_->error(), "");
    // The service address is fixed: only a private network leaves it free. A machine that refuses
    // one skips the tests; any other failure to make one fails them.
    const PrivateNetwork& net = private_network();
    if (net.denied)
      GTEST_SKIP() << "needs root and a private network namespace: the service address is fixed ("
                   << net.error << ")";
    ASSERT_EQ(net.error, "") << "no private network namespace";
    // Started inside the private network, so the program reaches it there and nowhere else.
    xvfb_.emplace();
    if (xvfb_->missing()) GTEST_SKIP() << "needs Xvfb, which is not installed";
    ASSERT_NE(xvfb_->name(), "") << "Xvfb could not be started: " << xvfb_->error();
    dpy_ = XOpenDisplay(xvfb_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::optional<WindowInfo> window() { return find_window(dpy_, "Orvek Player Display"); }

  static inline std::unique_ptr<PortLock> port_lock_;
  std::optional<Xvfb> xvfb_;
  Display* dpy_ = nullptr;
  TempDir tmp_{"xvfb"};
};

TEST_F(DisplayUnderXvfb, FixedLayoutPagesCommandsAndALocalMove) {
  HttpFakeService svc(4700);
  HttpFakeService other(4701);
  ASSERT_TRUE(svc.ok() && other.ok());
  const std::string upload = (tmp_.path() / "клип \"1\".mp4").string();
  std::ofstream(upload, std::ios::binary) << std::string("\0\x01\x02video\r\n--x", 12);
  svc.answer("GET", "/healthz", {200, "ok", "text/plain"});
  svc.answer("GET", "/config/window-layout",
             {200, R"({"mode":"fixed","width":1280,"height":720,"x":100,"y":100,"localMode":true})"});
  svc.answer("POST", "/display/window-position", {204, ""});
  svc.answer("POST", "/local/media", {200, R"({"filename":"clip.mp4","type":"video","mediaType":"video"})"});
  svc.answer("PUT", "/local/media-last-dir", {200, R"({"mediaLastDir":"/srv/media"})"});
  svc.answer("GET", "/display/index.html", {200, command_page(upload), "text/html"});
  svc.answer("GET", "/display/frame.html", {200, probe_page(upload), "text/html"});
  other.answer("GET", "/frame.html", {200, probe_page(upload), "text/html"});
  other.answer("GET", "/other.html", {200, probe_page(upload), "text/html"});

  DisplayProgram prog(ORVEK_DISPLAY_TEST_PROGRAM, xvfb_->name(), tmp_.path() / "home");
  // The window is first seen at the layout's size and place, without a frame.
  std::optional<WindowInfo> first;
  ASSERT_TRUE(prog.until(
      [&] {
        auto w = window();
        if (w && w->viewable) first = w;
        return first.has_value();
      },
      kStartBound, 5ms))
      << prog.report();
  EXPECT_EQ(first->x, 100);
  EXPECT_EQ(first->y, 100);
  EXPECT_EQ(first->width, 1280u);
  EXPECT_EQ(first->height, 720u);
  EXPECT_TRUE(undecorated(dpy_, first->id));

  // Stored pages: the hashed inline script and the stored scripts ran, the style element got its
  // nonce, the page changed after the build lost its inline script; requests carry the stored origin.
  ASSERT_TRUE(prog.until_requests(
      svc, [](auto& rs) { return has_report(rs, "changed-page-loaded"); }, kStartBound))
      << prog.report();
  ASSERT_FALSE(reports(svc, "stored-inline-ran").empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(reports(svc, "changed-inline-ran").empty()) << "an inline script changed after the build ran";
  EXPECT_TRUE(reports(svc, "changed-inline-original-ran").empty());
  auto style = reports(svc, "stored-style");
  ASSERT_FALSE(style.empty());
  EXPECT_EQ(style[0].body, "rgb(1, 2, 3)");
  EXPECT_EQ(reports(svc, "stored-inline-ran")[0].origin, "orvek://app");

  // Commands from the service's /display/ page.
  ASSERT_TRUE(prog.until_requests(
      svc, [](auto& rs) { return has_report(rs, "commands"); }, kStartBound))
      << prog.report();
  json c = json::parse(reports(svc, "commands")[0].body);
  EXPECT_EQ(c["bridge"], true);
  EXPECT_EQ(c["upload"], json::parse(R"({"filename":"clip.mp4","type":"video","mediaLastDir":"/srv/media"})"))
      << c.dump();
  EXPECT_NE(c.value("argError", "").find("`path`"), std::string::npos) << c.dump();
  EXPECT_EQ(c["unknown"], "command read_file not found");
  EXPECT_EQ(c["wrongKey"], json::parse(R"({"ok":false,"error":"invalid invoke key"})")) << c.dump();
  EXPECT_EQ(c["frozen"], true);

  // The file dialog opens beside the running event loop and a closed dialog answers null.
  std::optional<WindowInfo> dialog;
  ASSERT_TRUE(prog.until(
      [&] {
        dialog = find_window(dpy_, "Выберите файл");
        return dialog && dialog->viewable;
      },
      kStartBound))
      << prog.report();
  close_window(dpy_, dialog->id);
  ASSERT_TRUE(prog.until_requests(
      svc, [](auto& rs) { return has_report(rs, "pick"); }, kStartBound))
      << prog.report();
  EXPECT_EQ(json::parse(reports(svc, "pick")[0].body), json::parse(R"({"value":null})"));

  auto uploads = svc.requests("POST", "/local/media");
  ASSERT_EQ(uploads.size(), 1u) << "refused messages must not reach the handler";
  EXPECT_EQ(uploads[0].filename, "клип %221%22.mp4");
  EXPECT_EQ(uploads[0].body, std::string("\0\x01\x02video\r\n--x", 12));

  // Sub-frames (same and other origin) and a top page of another origin: no bridge, refused.
  ASSERT_TRUE(prog.until_requests(
      svc,
      [](auto& rs) {
        return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.query.starts_with("probe"); }) >= 3;
      },
      kStartBound))
      << reports(svc, "probe").size() << " of 3 probes\n"
      << prog.report();
  for (const auto& r : reports(svc, "probe")) {
    json p = json::parse(r.body);
    SCOPED_TRACE(p.dump());
    if (std::getenv("ORVEK_TEST_VERBOSE")) std::fprintf(stderr, "probe: %s\n", p.dump().c_str());
    EXPECT_EQ(p["bridge"], false);
    if (p["handler"] == true) {
      ASSERT_TRUE(p.contains("direct"));
      EXPECT_EQ(p["direct"]["ok"], false);
    }
  }
  EXPECT_EQ(svc.requests("POST", "/local/media").size(), 1u);

  // A user move of the local-mode window is posted once, and the window is left there.
  svc.requests();  // (nothing to clear: count from here)
  const size_t posts_before = svc.requests("POST", "/display/window-position").size();
  XMoveWindow(dpy_, first->id, 300, 200);
  XFlush(dpy_);
  ASSERT_TRUE(prog.until_requests(
      svc,
      [&](auto& rs) {
        return std::count_if(rs.begin(), rs.end(), [](auto& r) {
                 return r.path == "/display/window-position";
               }) > static_cast<long>(posts_before);
      },
      kStartBound))
      << prog.report();
  std::this_thread::sleep_for(2s);
  auto posts = svc.requests("POST", "/display/window-position");
  ASSERT_EQ(posts.size(), posts_before + 1);
  EXPECT_EQ(posts.back().body, R"({"x":300,"y":200})");
  EXPECT_EQ(posts.back().content_type, "application/json");
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->x, 300);
  EXPECT_EQ(w->y, 200);
}

// No service, or one that took the request and never answers: either way the program writes its
// start line first, and the show fallback shows the window.
TEST_F(DisplayUnderXvfb, ServiceDownShowsTheWindowAfterFiveSeconds) {
  const std::string line = "[window] show fallback \u2014 layout not ready within 5000ms";
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "a service that never answers" : "no service");
    std::unique_ptr<BlackHole> service;
    if (silent) service = std::make_unique<BlackHole>(4700);
    DisplayProgram prog(ORVEK_DISPLAY_PROGRAM, xvfb_->name(), tmp_.path() / (silent ? "silent" : "down"));
    ASSERT_TRUE(prog.until([&] { return prog.log().find(line) != std::string::npos; }, kStartBound))
        << prog.report();
    const auto waited = std::chrono::steady_clock::now() - prog.started();
    EXPECT_GE(waited, 4900ms);
    EXPECT_TRUE(prog.log().starts_with("[window] display program started (pid ")) << prog.log();
    ASSERT_TRUE(prog.until(
        [&] {
          auto w = window();
          return w && w->viewable;
        },
        kStartBound))
        << prog.report();
    std::this_thread::sleep_for(500ms);
    std::string log = prog.log();
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one fallback line: " << log;

    // Closing the window ends the program normally.
    close_window(dpy_, window()->id);
    int status = -1;
    ASSERT_TRUE(eventually([&] { return waitpid(prog.pid(), &status, WNOHANG) == prog.pid(); }, kStartBound))
        << prog.report();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    prog.forget();
  }
}

TEST_F(DisplayUnderXvfb, StoredStartPageMovesOnToTheServicePages) {
  HttpFakeService svc(4700);
  ASSERT_TRUE(svc.ok());
  svc.answer("GET", "/healthz", {200, "ok", "text/plain"});
  svc.answer(
      "GET", "/display/index.html",
      {200, "<!doctype html><script>fetch('/report?service-page', {method: 'POST'});</script>", "text/html"});
  DisplayProgram prog(ORVEK_DISPLAY_PROGRAM, xvfb_->name(), tmp_.path() / "home");
  ASSERT_TRUE(prog.until_requests(
      svc, [](auto& rs) { return has_report(rs, "service-page"); }, kStartBound))
      << prog.report();
  auto health = svc.requests("GET", "/healthz");
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health[0].origin, "orvek://app");
}

TEST_F(DisplayUnderXvfb, EachStartHasItsOwnKeyAndWritesItNowhere) {
  HttpFakeService svc(4700);
  ASSERT_TRUE(svc.ok());
  svc.answer("GET", "/config/window-layout", {200, R"({"mode":"fullscreen","localMode":false})"});
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    fs::path home = tmp_.path() / ("home" + std::to_string(run));
    DisplayProgram prog(ORVEK_DISPLAY_TEST_PROGRAM, xvfb_->name(), home);
    // Wait until the stored pages have talked to the service, so the bridge is in place.
    ASSERT_TRUE(prog.until_requests(
        svc,
        [&](auto& rs) {
          return std::count_if(rs.begin(), rs.end(),
                               [](auto& r) { return r.query.starts_with("changed-page-loaded"); }) > run;
        },
        kStartBound))
        << prog.report();
    if (run == 0) {
      // Without a window manager, full screen still covers the whole monitor.
      EXPECT_TRUE(prog.until(
          [&] {
            auto w = window();
            return w && w->viewable && w->x == 0 && w->y == 0 && w->width == 1920 && w->height == 1080;
          },
          kStartBound))
          << prog.report();
    }
    std::vector<std::string> found = keys_in_memory(prog.pid());
    ASSERT_EQ(found.size(), 1u) << "the bridge script should hold exactly one key";
    keys.push_back(found[0]);
    prog.stop();
    EXPECT_EQ(prog.log().find(found[0]), std::string::npos) << "key in the program's output";
    EXPECT_FALSE(tree_contains(home, found[0])) << "key written to a file";
    for (const auto& r : svc.requests())
      EXPECT_EQ((r.query + r.body + r.head).find(found[0]), std::string::npos);
  }
  EXPECT_NE(keys[0], keys[1]);
}

}  // namespace
}  // namespace orvek::display
