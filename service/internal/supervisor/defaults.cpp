// The process-wide real facilities. Never destroyed: the probe's thread runs until the process ends.
#include <memory>

#include "supervisor/hang_probe.h"
#include "supervisor/processes_linux.h"

namespace orvek::supervisor {
namespace {

std::mutex& SlotMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const std::function<bool()>>& Slot() {
  static std::shared_ptr<const std::function<bool()>> slot;
  return slot;
}

}  // namespace

DisplayProcesses& DefaultDisplayProcesses() {
  static auto* processes = new LinuxDisplayProcesses();
  return *processes;
}

HangProbe& DefaultHangProbe() {
  static auto* probe = [] {
    auto* p = new X11HangProbe(DefaultDisplayProcesses(), usersession::Default(), base::RealClock(),
                               {.helper = usersession::X11HelperPath()});
    p->Start();
    return p;
  }();
  return *probe;
}

Tray& DefaultTray() {
  static auto* tray = new LinuxTray();
  return *tray;
}

bool DisplayUIHung() {
  std::shared_ptr<const std::function<bool()>> fn;
  {
    std::lock_guard lock(SlotMutex());
    fn = Slot();
  }
  if (fn) return (*fn)();
  return DefaultHangProbe().Hung();
}

void SetDisplayUIHungForTest(std::function<bool()> fn) {
  auto next = fn ? std::make_shared<const std::function<bool()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(SlotMutex());
  Slot() = std::move(next);
}

}  // namespace orvek::supervisor
