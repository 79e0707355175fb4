// The service log file: every line of the process-wide log (base/log.h) goes to service.log with
// the local date and time to the microsecond, the file rotating at 10 MiB and keeping three old
// files (service.log.1 newest .. service.log.3 oldest). In a console the lines are echoed to
// standard output as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace orvek::filelog {

// Opens `path` for appending (its folder made with missing parents, 0755; the file 0644) and makes
// it the output of the process-wide log. Works once per process: a later call, even with another
// path, does nothing and returns no error. Echo to standard output is decided here, once: on when
// TERM is set or standard input is a terminal. On error the log stays on standard error.
base::Status Init(const std::filesystem::path& path);

// Forces the log file's content to disk; nothing before Init. Blocks on the disk.
void Sync();

// The descriptor of the current log file, or -1. Async-signal-safe, for the crash handler, which
// writes its report straight to it.
int CurrentFd();

namespace internal {

inline constexpr std::uint64_t kMaxBytes = 10 * 1024 * 1024;

// "YYYY/MM/DD HH:MM:SS.uuuuuu <message>" in local time, with a newline added unless the message
// ends with one.
std::string FormatLine(base::SysTime when, std::string_view message);

// TERM non-empty, or `stdin_fd` is a terminal (false when it can't be examined).
bool IsInteractiveSession(const char* term, int stdin_fd);

// One log file with its rotation; Init uses one for the process. Thread-safe: one lock covers
// each line (rotation check, rotation, writes) and Sync.
class Log {
 public:
  // `echo_fd` >= 0: each line is written there first (a failure there does not keep it from the
  // file).
  explicit Log(int echo_fd = -1, std::uint64_t max_bytes = kMaxBytes);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Makes the folder and opens the file for appending.
  base::Status Open(const std::filesystem::path& path);
  // Writes one line, rotating first when it would take the file above the size limit. When a
  // rotation fails, service.log is opened again and the line goes there; the next line tries the
  // rotation again. Errors are not reported: a line that can't be written anywhere goes to
  // standard error.
  void Write(base::SysTime when, std::string_view message);
  void Sync();
  int fd() const { return fd_.load(std::memory_order_relaxed); }

 private:
  // Requires: mu_ held.
  void RotateIfNeeded(std::uint64_t n);
  bool OpenFile();

  std::mutex mu_;
  std::filesystem::path path_;
  bool mid_line_ = false;  // the current file ends in a cut line
  std::atomic<int> fd_{-1};
  const int echo_fd_;
  const std::uint64_t max_bytes_;
};

}  // namespace internal
}  // namespace orvek::filelog
