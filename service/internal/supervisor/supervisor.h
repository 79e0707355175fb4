// The display supervisor: keeps exactly one display program running in the signed-in user's
// session, starts it when none runs, resets to one when several run, and restarts a display whose
// heartbeat stopped or whose window stopped answering. The local API restarts the display or stops
// it for good through the same object.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "paths/paths.h"
#include "usersession/usersession.h"

namespace orvek::supervisor {

// The display program's file name. Counting, stopping and the hang test look for processes whose
// program file has this name, whatever the display path names (a launcher script is expected to
// exec this program).
inline constexpr std::string_view kDisplayImageName = paths::kDisplayProgramName;
// Beside the display folder's parent, in bin/: the optional tray script and the field script whose
// function Stop-OrvekPlayerTrayProcesses stops the tray.
inline constexpr std::string_view kTrayScriptName = "orvek-player-tray.sh";
inline constexpr std::string_view kFieldScriptName = "orvek-player-field.sh";

// The display processes of this machine.
class DisplayProcesses {
 public:
  virtual ~DisplayProcesses() = default;
  // Ids of the running display programs; none when they can't be listed.
  virtual std::vector<int> Pids() = 0;
  // Force-stops every display program; the outcome is not reported.
  virtual void StopAll() = 0;
};

// The hung-window test of the display. Answers come from a cache that a background probe keeps,
// so asking never waits on the X server.
class HangProbe {
 public:
  virtual ~HangProbe() = default;
  // True when a visible, unowned top-level window of a display process did not answer its last
  // ping.
  virtual bool Hung() = 0;
  // The display processes were stopped: the cached answer no longer holds.
  virtual void Forget() = 0;
};

// Stopping the tray processes that an earlier start left behind.
class Tray {
 public:
  virtual ~Tray() = default;
  // Runs the field script's Stop-OrvekPlayerTrayProcesses when <install>/bin has the field
  // script, else force-stops every process whose command line names the tray script. Waits for
  // it; the outcome is not reported.
  virtual void StopTrayProcesses(const std::filesystem::path& install_dir) = 0;
};

struct Config {
  // What to start: the display program or a launcher script (".sh"). Empty: nothing is supervised.
  std::filesystem::path display_path;
  // The API server's DisplayHeartbeatAlive: true when the display posted a heartbeat younger than
  // the given age. Empty counts as not alive.
  std::function<bool(std::chrono::nanoseconds max_age)> alive;
  // Where the display's standard output and error go (display_output.h); empty: nowhere.
  std::filesystem::path output;
};

// The operating-system facilities; null members take the real ones (see Default* below).
struct Deps {
  usersession::Runner* runner = nullptr;
  DisplayProcesses* processes = nullptr;
  HangProbe* hang = nullptr;
  Tray* tray = nullptr;
  base::Clock* clock = nullptr;
  // Test seam: called by Run after each tick of its ticker has been handled.
  std::function<void()> on_tick;
};

// How long after a start the display's missing heartbeat is not held against it (a cold start of
// the web view on a weak machine takes a while).
inline constexpr std::chrono::seconds kStartGrace{45};

class Supervisor {
 public:
  // Neither halted nor with strikes. Everything in `deps` must outlive the supervisor.
  Supervisor(Config config, Deps deps = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The watchdog loop: a pass at once ("startup"), then a pass every 15 s once 45 s have passed
  // since the loop began ("watchdog"). Returns when `ctx` ends; the display keeps running.
  void Run(const base::Context& ctx);

  // Clears the halt and restarts the display at once: stop all, wait 2 s, start. The API calls it
  // with "api-display-restart".
  void Restart(std::string_view reason);

  // Halts supervision and force-stops the display processes; the tray keeps running. The API's
  // runtime stop calls it with "api-runtime-stop".
  void StopDisplay(std::string_view reason);

  // One watchdog pass (Run calls it with "startup" and "watchdog"). Takes the supervisor's lock
  // for its whole work, the 2 s wait and the start included; it calls Config::alive under it. It
  // also keeps the display's output file within its bound.
  void ReconcileDisplay(std::string_view reason);

 private:
  // Requires: mu_ held.
  void StopAllLocked();
  base::Status SpawnDisplayBundleLocked();
  void SpawnTrayLocked(const std::filesystem::path& display_folder);
  void WaitLocked();

  const Config config_;
  usersession::Runner& runner_;
  DisplayProcesses& processes_;
  HangProbe& hang_;
  Tray& tray_;
  base::Clock& clock_;
  std::function<void()> on_tick_;

  std::mutex mu_;
  bool halted_ = false;                         // Requires: mu_ held.
  int hung_strikes_ = 0;                        // Requires: mu_ held.
  std::optional<base::SteadyTime> last_spawn_;  // Requires: mu_ held.
};

// The launch argv for a display path: "/bin/sh <path>" for a launcher script (".sh" in any case),
// else the program itself, which must exist ("stat <path>: no such file or directory").
base::Result<std::vector<std::string>> LaunchCommandLine(const std::filesystem::path& display_path);

// What the service log says when a display program the supervisor started has ended, e.g.
// "supervisor: display pid 812 ended by signal 9 (SIGKILL) after 2m5.3s" or
// "supervisor: display pid 812 exited with status 1 after 4.2s"; LogDisplayEnded writes it.
std::string DisplayEndedLine(const usersession::Ended& ended);
void LogDisplayEnded(const usersession::Ended& ended);

// The hang test for the API server's state route and DisplayAlive callback: the process-wide
// probe's cached answer, started on first use. Never blocks.
bool DisplayUIHung();
// Test seam: replaces what DisplayUIHung answers; an empty function restores the probe.
void SetDisplayUIHungForTest(std::function<bool()> fn);

// The real facilities, process-wide, created on first use.
DisplayProcesses& DefaultDisplayProcesses();
HangProbe& DefaultHangProbe();
Tray& DefaultTray();

}  // namespace orvek::supervisor
