// The service body: builds the service's long-lived parts once, serves the local HTTP API, and
// blocks until it is told to stop.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "servicemanager/servicemanager.h"
#include "supervisor/supervisor.h"

namespace orvek::app {

inline constexpr std::string_view kDefaultHTTPAddr = "127.0.0.1:4700";

struct Config {
  std::string http_addr;     // the addr flag as passed; empty means kDefaultHTTPAddr
  std::string display_path;  // the display flag as passed; empty means the default display program
  // The API may listen on an address that is not loopback (it asks for no login).
  bool allow_non_loopback = false;
};

// The operating-system facilities Run reaches; tests put fakes in. Defaults: the real ones.
struct Facilities {
  // What the display supervisor starts, counts and stops the display with.
  supervisor::Deps supervisor;
  // How the local API's runtime stop asks the service manager to stop the service.
  servicemanager::SystemdSetup systemd;
  // Told once start-up has passed: the listener is bound and serving, the start-up update check and
  // burst have run, the loops and the supervisor have started. Not told when Run fails before.
  servicemanager::ReadyFunc ready;
};

// Runs the service until `ctx` is canceled, then shuts the HTTP server down (5 s at most), stops
// its loops and returns success. Errors: "data layout: <reason>" when the data folders can't be
// made; the listener's error ("listen tcp 127.0.0.1:4700: bind: address already in use", or the
// address is not loopback and that is not allowed) at once
// when the address can't be bound, before the start-up burst, the loops and the supervisor, or
// later when serving fails.
base::Status Run(const base::Context& ctx, Config config, const Facilities& facilities = {});

// Blocks until the start-up line of every Run so far is in the cloud event log: it is written 3 s
// after the start and a stop does not cut that short. For tests, whose data root must outlive the
// line of their own run.
void WaitStartupLines();

// The page the display program opens in the display web folder, and the folder beside a program
// that holds its pages when the program's own folder doesn't (a build from a checkout).
inline constexpr std::string_view kDisplayStartPage = "index.html";
inline constexpr std::string_view kDisplayPagesFolder = "web";

// The display web folder for a display path: empty for a blank path; when it names the display
// program, a launcher script or another program (.exe, .ps1, .sh, any case), the path's folder, or
// web/ in that folder when only that one holds the start page; otherwise the path itself.
std::string DisplayAssetDir(std::string_view display_path);

}  // namespace orvek::app
