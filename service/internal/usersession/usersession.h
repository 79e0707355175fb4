// Starting programs in the signed-in user's graphical session, so that what the service starts
// (the display program, the tray, the monitor-power and capture helpers) shows on the venue screen
// and runs with that user's rights and environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvek::usersession {

// How a started program ended.
struct Ended {
  int pid = 0;
  // Ended by a signal (then `code` is its number), else it exited with the status `code`.
  bool signaled = false;
  int code = 0;
  // From its start to the moment its end was seen.
  std::chrono::nanoseconds ran{0};
};

// What to start. The program gets no shell: argv goes to exec as it stands.
struct Command {
  // argv[0] is searched in the session's PATH when it holds no "/".
  std::vector<std::string> argv;
  // Opened by the service and handed over as standard input, so the session user needs no right
  // to the file itself. /dev/null when empty.
  std::filesystem::path stdin_path;
  // Created (or truncated) by the service with mode 0600 and handed over as standard output.
  // /dev/null when empty.
  std::filesystem::path stdout_path;
  // When set, in place of stdout_path: standard output and standard error both go to this file,
  // opened by the service for appending (created with mode 0600), so the session user needs no
  // right to it. Otherwise standard error goes to /dev/null.
  std::filesystem::path output_path;
  // RunCommandLine only. When set, the program is started as a child of the service (still in a
  // session of its own, and still outliving the service), and a thread of the runner waits for its
  // end and calls this once, from that thread, with how it ended. Not called when the service ends
  // first.
  std::function<void(const Ended&)> on_end;
};

// Starts programs in the user's session. Calls may run at the same time from different threads.
class Runner {
 public:
  virtual ~Runner() = default;

  // Starts the program and returns once it runs (its exec succeeded). The program gets a session
  // of its own and outlives the service; unless the command asks to hear of its end, it is not a
  // child of the service: nothing of it is kept and it is reaped by the system. Errors: "no active console
  // session" when no graphical session is known; "start <argv0>: <reason>" when it could not be started.
  virtual base::Status RunCommandLine(const Command& command) = 0;

  // Starts the program and waits for its end. A zero `timeout` waits without limit. When the
  // time-out passes, the program's process group is killed and the error is
  // "process timed out after <timeout>" ("30s"). The exit code is returned as it is; a program
  // ended by a signal gives 128 plus the signal number. Start errors as for RunCommandLine.
  virtual base::Result<std::uint32_t> RunCommandLineWait(const Command& command,
                                                         std::chrono::nanoseconds timeout) = 0;
};

// The process-wide runner over logind and fork/exec.
Runner& Default();

// File name of the X helper program that switches monitor power, captures the screen and pings
// windows for the service; it is installed beside the service program.
inline constexpr std::string_view kX11HelperName = "orvek-player-x11ctl";

// kX11HelperName in the folder of the running program (/proc/self/exe).
std::filesystem::path X11HelperPath();

// `s` as one word of a POSIX shell script: in single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace orvek::usersession
