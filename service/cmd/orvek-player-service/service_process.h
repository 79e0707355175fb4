// Test support: the service program running as a child with a data folder of the test's, its
// standard output and error in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvek::cli {

class ServiceProcess {
 public:
  // Starts `program` with `args`, the test's environment without TERM, NOTIFY_SOCKET and ORVEK_*
  // variables, plus ORVEK_NO_SUPERVISOR=1 (unless `supervised`) and `extra_env` ("NAME=value").
  // Standard output and error go to `dir`/stdout and `dir`/stderr; with `broken_stderr`, standard
  // error is a pipe whose reading end is already closed. Killed (SIGKILL) by the destructor when
  // still running.
  ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& dir,
                 std::vector<std::string> args, std::vector<std::string> extra_env = {},
                 bool broken_stderr = false, bool supervised = false);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void Signal(int sig);
  // The peak resident memory of the running program in KiB (VmHWM), or -1 once it has ended.
  long PeakResidentKiB() const;
  // Its resident memory now in KiB (VmRSS), or -1 once it has ended.
  long ResidentKiB() const;
  // The bytes it has written so far (testing::BytesWritten); nothing once it has ended.
  std::optional<std::uint64_t> BytesWritten() const;
  // The exit status (128 + signal when killed), or -1 when it still runs after `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60));
  std::string Out() const;
  std::string Err() const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Polls GET /healthz on 127.0.0.1:`port` until it answers (30 s at most); its body, or "".
std::string Health(int port);

// Asks `done` every 50 ms until it holds or `limit` has passed; its last answer.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
// The service log of the data folder `data`; empty when there is none.
std::string ServiceLog(const std::filesystem::path& data);

}  // namespace orvek::cli
