#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdio>

#include <map>
#include <vector>

#include "x11ctl.h"

namespace orvek::x11ctl {
namespace {

// The windows a window manager lists, else the root's children (no window manager).
std::vector<Window> TopLevelWindows(Display* dpy, Window root) {
  std::vector<Window> out;
  Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", True);
  if (list != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, list, 0, 65536, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_WINDOW && format == 32) {
      auto* windows = reinterpret_cast<Window*>(data);
      out.assign(windows, windows + items);
    }
    if (data) XFree(data);
    if (!out.empty()) return out;
  }
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root_ret, &parent, &children, &count) && children) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

long WindowPid(Display* dpy, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data && type == XA_CARDINAL && format == 32 && items == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

bool TakesPing(Display* dpy, Window w, Atom ping) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(dpy, w, &protocols, &count) && protocols) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == ping;
    XFree(protocols);
  }
  return found;
}

}  // namespace

int PingWindows(Display* dpy, const std::set<long>& pids, std::chrono::milliseconds timeout) {
  if (pids.empty()) return kExitOK;
  const Window root = DefaultRootWindow(dpy);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  // Answers come back to the root window as client messages to its substructure listeners.
  XSelectInput(dpy, root, SubstructureNotifyMask);

  std::map<Window, long> waiting;  // window -> token sent
  long token = 0x4f52564b;
  for (Window w : TopLevelWindows(dpy, root)) {
    const long pid = WindowPid(dpy, w, pid_atom);
    if (pid <= 0 || !pids.count(pid)) continue;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) continue;
    Window owner = None;
    if (XGetTransientForHint(dpy, w, &owner) && owner != None) continue;
    if (!TakesPing(dpy, w, ping)) continue;

    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(ping);
    ev.xclient.data.l[1] = ++token;
    ev.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    waiting[w] = token;
  }
  XSync(dpy, False);
  TakeXErrors();  // a window that went away meanwhile; it is dropped below when its end shows

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!waiting.empty()) {
    while (!waiting.empty() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
          ev.xclient.data.l[0] == static_cast<long>(ping)) {
        auto it = waiting.find(static_cast<Window>(ev.xclient.data.l[2]));
        if (it != waiting.end() && it->second == ev.xclient.data.l[1]) waiting.erase(it);
      } else if (ev.type == DestroyNotify) {
        waiting.erase(ev.xdestroywindow.window);
      } else if (ev.type == UnmapNotify) {
        waiting.erase(ev.xunmap.window);
      }
    }
    if (waiting.empty()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  if (waiting.empty()) return kExitOK;
  for (const auto& [w, t] : waiting) {
    Complain("ping-windows: window 0x" + [&] {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(w));
      return std::string(buf);
    }() + " did not answer");
  }
  return kExitHung;
}

}  // namespace orvek::x11ctl
