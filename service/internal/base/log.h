// The service log as every component sees it: plain English lines without levels, beginning with
// the component's name and a colon ("sync: ..."). Until the service log file is opened, lines go
// to standard error prefixed with the local date and time to the second.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvek::base {

using SysTime = std::chrono::system_clock::time_point;

// Receives each line: when it was logged and the message as given (a trailing newline, if any,
// included; a message of several lines is one entry). Called from any thread; must be thread-safe.
using LogSink = std::function<void(SysTime when, std::string_view message)>;

// Installs the process-wide sink; an empty function restores the standard-error default.
// Returns the sink that was installed before.
LogSink SetLogSink(LogSink sink);

// Logs one message. Thread-safe; never throws.
void LogLine(std::string_view message);

// Logs a fmt-formatted message: Logf("sync: cycle failed: {}", err).
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The process's local offset from UTC in seconds at a given instant. The time-zone component
// installs the zone it chose; until then the system's zone is used.
void SetLocalOffsetFunction(std::function<int(SysTime)> offset_at);
int LocalOffsetAt(SysTime t);

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of lines before the log file is open.
std::string FormatLogPrefixSeconds(SysTime t);

// For tests: collects every line logged while it lives (the previous sink is put back after).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, each without a trailing newline.
  std::vector<std::string> Lines() const;
  // Whether any message contains `text`.
  bool Contains(std::string_view text) const;
  // How many messages contain `text`.
  std::size_t Count(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LogSink previous_;
};

}  // namespace orvek::base
