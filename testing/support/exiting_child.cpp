#include "support/exiting_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvek {
namespace {

// Set in the child's environment: the call there is the one to run.
constexpr const char* kChildMark = "ORVEK_TEST_EXITING_CHILD";

}  // namespace

std::string EndOfExitingChild(const std::function<void()>& start) {
  if (const char* mark = std::getenv(kChildMark); mark && std::string(mark) == "1") {
    start();
    std::exit(0);
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return "not started: no test is running";
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "not started: /proc/self/exe: " + ec.message();
  // The child ends inside the test, so its fixture never removes what it made: its temporary
  // folders go in one that is removed here.
  const TempDir tmp("exiting-child");
  std::string error;
  const pid_t child =
      SpawnChild({.program = self.string(),
                  .args = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()},
                  .env = {std::string(kChildMark) + "=1", "TMPDIR=" + tmp.path().string()},
                  .stdout_path = "/dev/null"},  // its sanitizer reports go to standard error
                 &error);
  if (child < 0) return "not started: " + error;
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
