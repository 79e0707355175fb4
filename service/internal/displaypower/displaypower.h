// Switching the venue screen's monitors on at once and off after a short delay, through shell
// scripts that the service writes into its state folder and runs in the user's session. The
// scripts hand the work to the X helper, which speaks DPMS to the session's X server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "usersession/usersession.h"

namespace orvek::displaypower {

// Script files in the state folder, rewritten before every use and never deleted.
inline constexpr std::string_view kOnScriptName = "display-on.sh";
inline constexpr std::string_view kOffScriptName = "display-off.sh";

struct Options {
  // Makes sure the data folders exist and gives the state folder; the data layout's when empty.
  std::function<base::Result<std::filesystem::path>()> state_dir;
  // The X helper; usersession::X11HelperPath() when empty.
  std::filesystem::path helper;
  // usersession::Default() and base::RealClock() when null; both must outlive the switch.
  usersession::Runner* runner = nullptr;
  base::Clock* clock = nullptr;
  std::chrono::milliseconds off_delay{3500};
};

// The monitor power switch. At most one monitor-off is pending at a time. Thread-safe.
class Switch {
 public:
  explicit Switch(Options options);
  // A pending monitor-off is dropped.
  ~Switch();
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  // Drops a pending monitor-off, then writes and starts the monitor-on script. True when the
  // script was started; its end is not awaited. Never blocks on the X server.
  bool TurnOn();

  // Replaces a pending monitor-off with one `off_delay` from now. When it comes due and has not
  // been dropped or replaced meanwhile, the monitor-off script is written and started; `after`
  // (may be empty) is then called, outside the switch's lock, only when the script was started.
  void ScheduleOff(std::function<void()> after);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide switch with the default options, and the two operations on it.
Switch& Default();
bool TurnOn();
void ScheduleOff(std::function<void()> after);

}  // namespace orvek::displaypower
