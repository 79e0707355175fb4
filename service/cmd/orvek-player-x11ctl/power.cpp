#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <string>

#include "x11ctl.h"

namespace orvek::x11ctl {
namespace {

// Set on the root window while DPMS is on only because monitor-off switched it on.
constexpr const char* kMarker = "_ORVEK_PLAYER_DPMS_ENABLED";

bool HaveDPMS(Display* dpy) {
  int event_base = 0, error_base = 0;
  return DPMSQueryExtension(dpy, &event_base, &error_base) && DPMSCapable(dpy);
}

// The pointer moves a little and comes back, as a person touching the mouse would; some monitors
// only wake on input.
void Nudge(Display* dpy) {
  Window root = DefaultRootWindow(dpy), root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (XQueryPointer(dpy, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
    XWarpPointer(dpy, None, root, 0, 0, 0, 0, rx + 24, ry + 8);
    XWarpPointer(dpy, None, root, 0, 0, 0, 0, rx, ry);
  }
  XWarpPointer(dpy, None, None, 0, 0, 0, 0, 20, 0);
  XWarpPointer(dpy, None, None, 0, 0, 0, 0, -20, 0);
  XFlush(dpy);
}

void SetMarker(Display* dpy) {
  Atom marker = XInternAtom(dpy, kMarker, False);
  long one = 1;
  XChangeProperty(dpy, DefaultRootWindow(dpy), marker, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&one), 1);
}

// Whether the marker was set; it is removed.
bool TakeMarker(Display* dpy) {
  Atom marker = XInternAtom(dpy, kMarker, True);
  if (marker == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(dpy, DefaultRootWindow(dpy), marker, 0, 1, True, AnyPropertyType, &type,
                              &format, &items, &after, &data);
  if (data) XFree(data);
  return rc == Success && type != None;
}

}  // namespace

int MonitorOn(Display* dpy) {
  XResetScreenSaver(dpy);
  Nudge(dpy);
  int rc = kExitOK;
  if (!HaveDPMS(dpy)) {
    Complain(std::string("monitor-on: display ") + DisplayString(dpy) + " has no DPMS");
    rc = kExitNoDPMS;
  } else {
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    if (enabled) DPMSForceLevel(dpy, DPMSModeOn);
    // Disabling DPMS also powers the monitors on.
    if (TakeMarker(dpy)) DPMSDisable(dpy);
  }
  Nudge(dpy);
  XSync(dpy, False);
  if (TakeXErrors() > 0 && rc == kExitOK) {
    Complain("monitor-on: the X server refused a request");
    rc = kExitFailed;
  }
  return rc;
}

int MonitorOff(Display* dpy) {
  if (!HaveDPMS(dpy)) {
    Complain(std::string("monitor-off: display ") + DisplayString(dpy) + " has no DPMS");
    return kExitNoDPMS;
  }
  CARD16 level = 0;
  BOOL enabled = False;
  DPMSInfo(dpy, &level, &enabled);
  if (!enabled) {
    // Forcing a level needs DPMS on; monitor-on puts the setting back.
    DPMSEnable(dpy);
    SetMarker(dpy);
  }
  DPMSForceLevel(dpy, DPMSModeOff);
  XSync(dpy, False);
  if (TakeXErrors() > 0) {
    Complain("monitor-off: the X server refused a request");
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace orvek::x11ctl
