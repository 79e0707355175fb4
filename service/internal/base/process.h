// Running a helper program to completion: argv without a shell, captured output, a time-out that
// kills the program's whole process group. The child is always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvek::base {

struct ProcessOptions {
  // argv[0] is looked up in PATH when it holds no "/".
  std::vector<std::string> argv;
  // The whole environment as "NAME=value" entries; the service's own when not given.
  std::optional<std::vector<std::string>> env;
  // Working folder; the service's own when empty.
  std::filesystem::path cwd;
  // Written to the program's standard input, which is then closed; /dev/null when not given.
  std::optional<std::string> stdin_data;
  // Kills the process group when the program runs longer; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Output beyond this many bytes per stream is read and dropped.
  std::size_t max_output = 16 << 20;
};

struct ProcessResult {
  int exit_code = -1;      // the exit status, or -1 when a signal ended the program
  int term_signal = 0;     // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed because `timeout` passed
  std::string out;         // standard output
  std::string err;         // standard error
};

// Starts the program in a process group of its own with default signal handling and an empty
// signal mask, waits for it and collects its output. Errors: the program could not be started
// ("start <argv0>: <reason>"), or `ctx` ended first (the group is killed; the error is ctx's).
// A program that fails or times out is a result, not an error; see ExitStatus.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options);

// Success for exit status 0; else "exit status N", "signal: killed" and the like.
Status ExitStatus(const ProcessResult& result);

}  // namespace orvek::base
