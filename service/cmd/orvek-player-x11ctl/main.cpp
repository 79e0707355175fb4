// orvek-player-x11ctl: what the service does on the X server of the user's session (monitor power,
// screen capture, the hang test of the display window). The service starts it in that session,
// so it connects with the session's own DISPLAY and XAUTHORITY.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "x11ctl.h"

namespace orvek::x11ctl {
namespace {
int g_errors = 0;
int RecordError(Display*, XErrorEvent*) {
  ++g_errors;
  return 0;
}
}  // namespace

void Complain(const std::string& text) {
  std::string line = "orvek-player-x11ctl: " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void InstallErrorHandler() { XSetErrorHandler(RecordError); }

int TakeXErrors() {
  int n = g_errors;
  g_errors = 0;
  return n;
}

}  // namespace orvek::x11ctl

namespace {

int Usage() {
  orvek::x11ctl::Complain(
      "usage: orvek-player-x11ctl monitor-on | monitor-off | capture | ping-windows [--timeout-ms N] PID...");
  return orvek::x11ctl::kExitFailed;
}

bool ParseLong(std::string_view text, long& out) {
  if (text.empty() || text.size() > 18) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvek::x11ctl;
  if (argc < 2) return Usage();
  const std::string_view command = argv[1];

  std::set<long> pids;
  long timeout_ms = 5000;
  if (command == "ping-windows") {
    for (int i = 2; i < argc; ++i) {
      std::string_view arg = argv[i];
      long value = 0;
      if (arg == "--timeout-ms" && i + 1 < argc && ParseLong(argv[i + 1], value)) {
        timeout_ms = value;
        ++i;
      } else if (ParseLong(arg, value)) {
        pids.insert(value);
      } else {
        return Usage();
      }
    }
  } else if (command != "monitor-on" && command != "monitor-off" && command != "capture") {
    return Usage();
  } else if (argc != 2) {
    return Usage();
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* name = std::getenv("DISPLAY");
    Complain(std::string("cannot open display \"") + (name ? name : "") + "\"");
    return kExitNoDisplay;
  }
  InstallErrorHandler();
  int rc = kExitFailed;
  if (command == "monitor-on") {
    rc = MonitorOn(dpy);
  } else if (command == "monitor-off") {
    rc = MonitorOff(dpy);
  } else if (command == "capture") {
    rc = CaptureJPEG(dpy, 75);
  } else {
    rc = PingWindows(dpy, pids, std::chrono::milliseconds(timeout_ms));
  }
  XCloseDisplay(dpy);
  return rc;
}
