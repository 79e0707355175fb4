#include "supervisor/hang_probe.h"

#include <string>

namespace orvek::supervisor {
namespace {

// The helper's exit code for "a window did not answer".
constexpr std::uint32_t kHelperHung = 4;

}  // namespace

X11HangProbe::X11HangProbe(DisplayProcesses& processes, usersession::Runner& runner, base::Clock& clock,
                           Options options)
    : processes_(processes), runner_(runner), clock_(clock), options_(std::move(options)) {}

X11HangProbe::~X11HangProbe() {
  stop_();
  if (thread_.joinable()) thread_.join();
}

void X11HangProbe::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop_ = cancel;
  thread_ = std::thread([this, ctx] {
    do {
      ProbeOnce();
    } while (clock_.SleepFor(ctx, options_.period));
  });
}

bool X11HangProbe::Hung() {
  std::lock_guard lock(mu_);
  return hung_;
}

void X11HangProbe::Forget() {
  std::lock_guard lock(mu_);
  hung_ = false;
  ++generation_;
}

void X11HangProbe::ProbeOnce() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  const auto pids = processes_.Pids();
  bool hung = false;
  if (!pids.empty()) {
    std::vector<std::string> argv = {options_.helper.string(), "ping-windows", "--timeout-ms",
                                     std::to_string(options_.answer_timeout.count())};
    for (int pid : pids) argv.push_back(std::to_string(pid));
    // The helper bounds its own wait; this bound only covers an X server that stopped answering.
    auto code = runner_.RunCommandLineWait({.argv = std::move(argv)},
                                           options_.answer_timeout + std::chrono::seconds(10));
    hung = code && *code == kHelperHung;
  }
  std::lock_guard lock(mu_);
  // An answer about processes that were stopped meanwhile is dropped.
  if (generation == generation_) hung_ = hung;
}

}  // namespace orvek::supervisor
