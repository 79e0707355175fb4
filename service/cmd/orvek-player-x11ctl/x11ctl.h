// The X helper's commands. Each runs on an open connection and returns the program's exit code;
// messages go to standard error.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <set>
#include <string>

namespace orvek::x11ctl {

// Exit codes shared with the service, which reads them.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNoDisplay = 2;
inline constexpr int kExitNoDPMS = 3;
inline constexpr int kExitHung = 4;

// Prints "orvek-player-x11ctl: <text>" on standard error.
void Complain(const std::string& text);

// Wakes the monitors: counts as user activity (screen saver reset), nudges the pointer, forces
// DPMS on, nudges again. When the helper itself switched DPMS on for an earlier monitor-off, it is
// switched off again, so the operator's own setting comes back.
int MonitorOn(Display* dpy);
// Forces DPMS off (switching DPMS on first when it was off, and noting that on the root window).
int MonitorOff(Display* dpy);

// Writes a JPEG of the default screen's root window to standard output.
int CaptureJPEG(Display* dpy, int quality);

// Sends _NET_WM_PING to every viewable top-level window without an owner whose _NET_WM_PID is in
// `pids` and that takes part in the ping protocol; kExitHung when one of them does not answer
// within `timeout`.
int PingWindows(Display* dpy, const std::set<long>& pids, std::chrono::milliseconds timeout);

// Makes X protocol errors countable instead of fatal (Xlib's default handler exits).
void InstallErrorHandler();
// X protocol errors seen since the last call.
int TakeXErrors();

}  // namespace orvek::x11ctl
