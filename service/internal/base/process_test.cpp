#include "base/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputStatusAndInput) {
  auto r = RunProcess(Background(),
                      {.argv = {"sh", "-c", "cat; echo out; echo err >&2; exit 3"}, .stdin_data = "in\n"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "in\nout\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(ExitStatus(*r).error().message(), "exit status 3");

  // Arguments reach the program as they are: no shell sees them.
  r = RunProcess(Background(), {.argv = {"printf", "%s|", "a b", "$HOME", "; rm -rf /"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$HOME|; rm -rf /|");
  EXPECT_TRUE(ExitStatus(*r));
}

TEST(ProcessTest, EnvironmentAndWorkingFolder) {
  auto r = RunProcess(
      Background(),
      {.argv = {"/bin/sh", "-c", "echo \"$ONLY\" \"${HOME:-none}\"; pwd"}, .env = {{"ONLY=1"}}, .cwd = "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "1 none\n/\n");
}

TEST(ProcessTest, MissingProgramIsAStartError) {
  auto r = RunProcess(Background(), {.argv = {"orvek-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start orvek-no-such-program: no such file or directory");
}

TEST(ProcessTest, TimeoutKillsTheWholeGroupAndReaps) {
  const auto start = std::chrono::steady_clock::now();
  // The grandchild holds the output pipe; it must die with the group or the read would hang.
  auto r = RunProcess(Background(),
                      {.argv = {"sh", "-c", "sleep 300 & echo started; sleep 300"}, .timeout = 200ms});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(ExitStatus(*r).error().message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // No child left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, CancelEndsTheRunWithTheContextError) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceler([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r = RunProcess(ctx, {.argv = {"sleep", "300"}});
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
}

TEST(ProcessTest, ChildDoesNotInheritBlockedSignals) {
  // The service blocks its stop signals in every thread; a helper must still be stoppable.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto r = RunProcess(Background(), {.argv = {"sh", "-c", "kill -TERM $$; sleep 30"}, .timeout = 60s});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_FALSE(r->timed_out);
}

TEST(ProcessTest, OutputIsCappedButDrained) {
  auto r = RunProcess(Background(), {.argv = {"sh", "-c", "head -c 1000000 /dev/zero"}, .max_output = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->exit_code, 0);
}

}  // namespace
}  // namespace orvek::base
