// The hang test on X11: the X helper, run in the user's session, sends _NET_WM_PING to the display
// windows and says whether each answered. A background thread repeats it and caches the answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "supervisor/supervisor.h"
#include "usersession/usersession.h"

namespace orvek::supervisor {

class X11HangProbe final : public HangProbe {
 public:
  struct Options {
    std::filesystem::path helper;  // the X helper
    std::chrono::nanoseconds period = std::chrono::seconds(5);
    std::chrono::milliseconds answer_timeout{5000};  // a window silent this long counts as hung
  };
  // Everything given must outlive the probe.
  X11HangProbe(DisplayProcesses& processes, usersession::Runner& runner, base::Clock& clock, Options options);
  ~X11HangProbe() override;

  // Starts the background thread (once).
  void Start();
  bool Hung() override;
  void Forget() override;
  // One round of the test: no display process means not hung; a helper that can't reach the X
  // server or fails otherwise also means not hung.
  void ProbeOnce();

 private:
  DisplayProcesses& processes_;
  usersession::Runner& runner_;
  base::Clock& clock_;
  const Options options_;

  std::mutex mu_;
  bool hung_ = false;             // Requires: mu_ held.
  std::uint64_t generation_ = 0;  // raised by Forget. Requires: mu_ held.
  base::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace orvek::supervisor
