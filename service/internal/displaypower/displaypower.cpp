#include "displaypower/displaypower.h"

#include <unistd.h>

#include <mutex>

#include "base/atomic_file.h"
#include "paths/paths.h"

namespace orvek::displaypower {
namespace {

std::string OnScript(const std::filesystem::path& helper) {
  return "# Orvek Player: switch the monitors on (wake, nudge the pointer, DPMS on, nudge again).\n"
         "# Written by the service before every use and run in the signed-in user's session.\n"
         "set -e\n"
         "exec " +
         usersession::ShellQuote(helper.string()) + " monitor-on\n";
}

std::string OffScript(const std::filesystem::path& helper) {
  return "# Orvek Player: switch the monitors off (DPMS off).\n"
         "# Written by the service before every use and run in the signed-in user's session.\n"
         "set -e\n"
         "exec " +
         usersession::ShellQuote(helper.string()) + " monitor-off\n";
}

}  // namespace

struct Switch::State {
  Options options;
  std::mutex mu;
  base::Timer pending;           // Requires: mu held.
  std::uint64_t pending_id = 0;  // the pending off's id; 0 when none. Requires: mu held.
  std::uint64_t next_id = 0;

  // Requires: mu held.
  void CancelOffLocked() {
    pending.Stop();
    pending_id = 0;
  }

  // Writes the script and starts it in the user's session. Requires: mu held, so an on and an
  // off script are never written or started at the same moment.
  bool RunScriptLocked(std::string_view name, std::string (*text)(const std::filesystem::path&)) {
    auto dir = options.state_dir();
    if (!dir) return false;
    // Without the helper the script could only fail; that is a failed start.
    if (::access(options.helper.c_str(), X_OK) != 0) return false;
    const auto script = *dir / name;
    if (!base::WriteFileAtomic(script, text(options.helper), {.mode = 0644})) return false;
    return options.runner->RunCommandLine({.argv = {"/bin/sh", "-s"}, .stdin_path = script}).has_value();
  }
};

Switch::Switch(Options options) : state_(std::make_shared<State>()) {
  if (!options.state_dir) {
    options.state_dir = []() -> base::Result<std::filesystem::path> {
      if (auto st = paths::EnsureLayout(); !st) return std::unexpected(st.error());
      return paths::StateDir();
    };
  }
  if (options.helper.empty()) options.helper = usersession::X11HelperPath();
  if (!options.runner) options.runner = &usersession::Default();
  if (!options.clock) options.clock = &base::RealClock();
  state_->options = std::move(options);
}

Switch::~Switch() {
  std::lock_guard lock(state_->mu);
  state_->CancelOffLocked();
}

bool Switch::TurnOn() {
  std::lock_guard lock(state_->mu);
  state_->CancelOffLocked();
  return state_->RunScriptLocked(kOnScriptName, OnScript);
}

void Switch::ScheduleOff(std::function<void()> after) {
  std::lock_guard lock(state_->mu);
  state_->CancelOffLocked();
  const std::uint64_t id = ++state_->next_id;
  state_->pending_id = id;
  std::weak_ptr<State> weak = state_;
  state_->pending =
      state_->options.clock->AfterFunc(state_->options.off_delay, [weak, id, after = std::move(after)] {
        auto state = weak.lock();
        if (!state) return;
        bool started = false;
        {
          std::lock_guard lock(state->mu);
          // A TurnOn or a later ScheduleOff may have dropped this one while it waited for the lock.
          if (state->pending_id != id) return;
          state->pending_id = 0;
          started = state->RunScriptLocked(kOffScriptName, OffScript);
        }
        if (started && after) after();
      });
}

Switch& Default() {
  static auto* sw = new Switch({});
  return *sw;
}

bool TurnOn() { return Default().TurnOn(); }

void ScheduleOff(std::function<void()> after) { Default().ScheduleOff(std::move(after)); }

}  // namespace orvek::displaypower
