// A stand-in for the display program in tests, run under the real program's file name (the tests
// link it so) so that the process table finds it the same way. It opens one top-level X window
// that answers _NET_WM_PING (as the web view's toolkit does) and may post heartbeats to the local
// API.
//
//   orvek-player-display [--heartbeat PORT] [--heartbeat-every-ms N] [--heartbeat-count N]
//
// --heartbeat-count 0 (the default) posts for as long as the program runs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void PostHeartbeat(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The body names this process, so a test can tell whose heartbeat arrived.
    const std::string body = "{\"processId\":" + std::to_string(::getpid()) + "}";
    const std::string request =
        "POST /display/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      while (::read(s, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(s);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, every_ms = 200, count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--heartbeat") port = value;
    if (flag == "--heartbeat-every-ms") every_ms = value;
    if (flag == "--heartbeat-count") count = value;
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "fake display: cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);
  const Window w = XCreateSimpleWindow(dpy, root, 10, 10, 320, 200, 0, 0, 0);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  Atom supported[] = {XInternAtom(dpy, "WM_DELETE_WINDOW", False), ping};
  XSetWMProtocols(dpy, w, supported, 2);
  long pid = ::getpid();
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(dpy, w);
  XSync(dpy, False);  // mapped before the first heartbeat, so a heartbeat means a visible window

  int sent = 0;
  auto next_beat = std::chrono::steady_clock::now();
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
          static_cast<Atom>(ev.xclient.data.l[0]) == ping) {
        ev.xclient.window = root;
        XSendEvent(dpy, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
        XFlush(dpy);
      }
    }
    int wait_ms = 1000;
    if (port > 0 && (count == 0 || sent < count)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_beat) {
        PostHeartbeat(port);
        ++sent;
        next_beat = now + std::chrono::milliseconds(every_ms);
      }
      wait_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_beat - std::chrono::steady_clock::now())
              .count());
      if (wait_ms < 0) wait_ms = 0;
    }
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & (POLLHUP | POLLERR))) return 0;
  }
}
