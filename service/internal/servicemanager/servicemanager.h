// Running as a system service and installing or removing it. On this platform the service manager
// is systemd: the service is the unit OrvekPlayerService.service, told to stop with SIGTERM, and
// it reports readiness and stopping over the notify socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvek::servicemanager {

inline constexpr std::string_view kServiceName = "OrvekPlayerService";
inline constexpr std::string_view kDisplayName = "Orvek Player Service";
inline constexpr std::string_view kDescription =
    "Orvek Player field service (sync, supervisor, localhost API)";
// Data root the installed service runs with.
inline constexpr std::string_view kServiceDataRoot = "/var/lib/OrvekPlayer";

// Where the unit goes and how systemd is driven; tests point these at a temporary folder and a fake.
struct SystemdSetup {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // The program the unit starts; this program when empty.
  std::filesystem::path program;
  std::chrono::milliseconds command_timeout = std::chrono::seconds(60);
  // What runs before every start of the service (the installation's repair); none when empty. Its
  // failure does not hold the start back.
  std::vector<std::string> pre_start;
};

// The unit file's text for `program`, with `pre_start` run before every start.
std::string UnitText(const std::filesystem::path& program, const std::vector<std::string>& pre_start = {});

// Writes the unit (runs the program with no arguments, restarts it on failure, leaves processes it
// started alone on stop, sets ORVEK_PLAYER_DATA), reloads systemd and enables the unit for start at
// boot. Errors: `service "OrvekPlayerService" already exists` when systemd knows the unit already
// (nothing is changed then); a failing systemctl ("systemctl enable ...: exit status 1: <its
// message>"), after which a unit written here is removed again.
base::Status Install(const SystemdSetup& setup = {});

// A unit this program wrote before it ran anything before a start gets setup.pre_start, and systemd
// reloads it. Nothing happens when the unit file is missing, not this program's, or already has a
// command before the start. Returns whether the unit was rewritten.
base::Result<bool> AddPreStart(const SystemdSetup& setup);

// Disables the unit, removes its file and reloads systemd. A running service is not stopped.
// Error: `service "OrvekPlayerService" is not installed` when the unit file is not there.
base::Status Uninstall(const SystemdSetup& setup = {});

// Asks systemd to stop the service without waiting for it ("systemctl stop --no-block").
base::Status RequestStop(const SystemdSetup& setup = {});

// Whether systemd started this process as the service (it passed a notify socket). Decided on the
// first call; the notify socket is then taken out of the environment so child programs don't see it.
base::Result<bool> HasSystemdNotifySocket();

// Tells the service manager that the service is up: its listener is bound and its start-up has
// passed. Only the first call counts; a call after a stop request does nothing.
using ReadyFunc = std::function<void()>;

// The service body: runs until the context is canceled, returns its error; calls `ready` once its
// start-up has passed (a body that fails before that is never reported ready).
using Body = std::function<base::Status(const base::Context& ctx, const ReadyFunc& ready)>;

struct RunOutcome {
  // The body's error when it ended by itself with one; success after an orderly stop.
  base::Status status;
  // "service run: <error>" is already in the log (the service-manager path).
  bool logged = false;
  // The body did not return within 10 s of the stop request and still runs: the caller must end
  // the process without waiting for it (no static destructors).
  bool abandoned = false;
};

// Runs `run` to completion. In a console: at once, with a context that nothing cancels (the caller
// adds the signals) and a `ready` that does nothing. Under systemd: the body runs on a thread of its
// own; its `ready` reports readiness (so a start that fails before it fails the unit's start job);
// SIGTERM logs "winsvc: received stop cmd=1", reports stopping, cancels the body and waits for it
// at most 10 s; a body that ends by itself with an error is logged as "service run: <error>".
RunOutcome RunService(Body run);

// Stop signals. BlockStopSignals must run first in main, before any thread starts: SIGINT and
// SIGTERM are then taken by one dispatcher thread instead of ending the process.
void BlockStopSignals();

// A child of `parent` canceled by SIGINT or SIGTERM. `release` ends the subscription (the context
// then stays as it is).
struct SignalContext {
  base::Context ctx;
  std::function<void()> release;
};
SignalContext NotifyStopSignals(const base::Context& parent);

namespace internal {
// The service-manager path of RunService, for tests. `subscribe_stop` arranges for its argument to
// be called on a stop request and returns the function that ends that arrangement; `notify`
// receives what systemd is told ("READY=1" when the body calls its `ready`, "STOPPING=1").
using StopHook = std::function<std::function<void()>(std::function<void()> on_stop)>;
RunOutcome RunUnderManager(Body run, const StopHook& subscribe_stop,
                           const std::function<void(std::string_view)>& notify,
                           std::chrono::milliseconds grace);
}  // namespace internal

}  // namespace orvek::servicemanager
