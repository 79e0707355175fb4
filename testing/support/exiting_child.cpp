#include "support/exiting_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace orvek {

std::string EndOfExitingChild(const std::function<void()>& start) {
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    start();
    std::exit(0);
  }
  // A sanitizer report during the exit can deadlock with the leak check: a child still there
  // after a minute is hung.
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 6000 && (got = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (got == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return "hung";
  }
  if (got != child) return "waitpid failed";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return "";
}

}  // namespace orvek
