#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/atomic_file.h"
#include "support/child_process.h"
#include "support/written_bytes.h"

extern char** environ;

namespace orvek::cli {

using namespace std::chrono_literals;

ServiceProcess::ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& dir,
                               std::vector<std::string> args, std::vector<std::string> extra_env,
                               bool broken_stderr, bool supervised)
    : out_(dir / "stdout"), err_(dir / "stderr") {
  std::vector<std::string> unset = {"TERM", "NOTIFY_SOCKET"};
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("ORVEK_")) unset.emplace_back(kv.substr(0, kv.find('=')));
  }
  if (!supervised) extra_env.insert(extra_env.begin(), "ORVEK_NO_SUPERVISOR=1");
  ChildSpec spec{.program = program.string(),
                 .args = std::move(args),
                 .env = std::move(extra_env),
                 .unset = std::move(unset),
                 .stdout_path = out_.string()};
  int pipe_fds[2] = {-1, -1};
  if (broken_stderr) {
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    spec.fds.push_back({pipe_fds[1], 2});
  } else {
    spec.stderr_path = err_.string();
  }
  std::string error;
  pid_ = SpawnChild(spec, &error);
  EXPECT_GT(pid_, 0) << error;
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ServiceProcess::Signal(int sig) { ::kill(pid_, sig); }

int ServiceProcess::Wait(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

namespace {

// A "<key>: <n> kB" line of /proc/<pid>/status; -1 when there is none.
long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

long ServiceProcess::PeakResidentKiB() const { return exited_ ? -1 : StatusKiB(pid_, "VmHWM"); }
long ServiceProcess::ResidentKiB() const { return exited_ ? -1 : StatusKiB(pid_, "VmRSS"); }
std::optional<std::uint64_t> ServiceProcess::BytesWritten() const {
  if (exited_) return std::nullopt;
  return testing::BytesWritten(pid_);
}

std::string ServiceProcess::Out() const { return base::ReadFile(out_).value_or(""); }
std::string ServiceProcess::Err() const { return base::ReadFile(err_).value_or(""); }

std::string Health(int port) {
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 1200; ++i) {
    if (auto res = client.Get("/healthz")) return res->body;
    std::this_thread::sleep_for(25ms);
  }
  return "";
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string ServiceLog(const std::filesystem::path& data) {
  return base::ReadFile(data / "state" / "service.log").value_or("");
}

}  // namespace orvek::cli
