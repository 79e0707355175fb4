#include "usersession/fake_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/atomic_file.h"
#include "support/child_process.h"

extern char** environ;

namespace orvek::usersession::testing {

FakeSessionSource OwnEnvironmentWithDisplay(const std::string& display) {
  FakeSessionSource source;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) source.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  source.env.erase("XAUTHORITY");
  source.env["DISPLAY"] = display;
  return source;
}

FakeRunner::Call FakeRunner::Record(const Command& command, bool waited, std::chrono::nanoseconds timeout) {
  Call call{.argv = command.argv,
            .stdout_path = command.stdout_path,
            .output_path = command.output_path,
            .waited = waited,
            .timeout = timeout};
  if (!command.stdin_path.empty()) {
    if (auto text = base::ReadFile(command.stdin_path)) call.stdin_text = *text;
  }
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  return call;
}

base::Status FakeRunner::RunCommandLine(const Command& command) {
  Record(command, false, std::chrono::nanoseconds(0));
  return on_start ? on_start(command) : base::Status();
}

base::Result<std::uint32_t> FakeRunner::RunCommandLineWait(const Command& command,
                                                           std::chrono::nanoseconds timeout) {
  Record(command, true, timeout);
  return on_wait ? on_wait(command, timeout) : base::Result<std::uint32_t>(0u);
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeRunner::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

Xvfb::~Xvfb() { Stop(); }

base::Status Xvfb::Start(int width, int height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error::FromErrno("pipe", "", errno));
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::string error;
  const pid_t pid = SpawnChild(
      {.program = "Xvfb",
       .args = {"-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
       .stdin_path = "/dev/null",
       .stdout_path = "/dev/null",
       .stderr_path = "/dev/null",
       .fds = {{fds[1], fds[1]}},
       .own_group = true},
      &error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::unexpected(base::Error("start Xvfb: " + error));
  }
  pid_ = pid;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    Stop();
    return std::unexpected(base::Error("Xvfb did not report a display number"));
  }
  display_ = ":" + number;
  return {};
}

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace orvek::usersession::testing
