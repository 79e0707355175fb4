#include "support/port_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PortLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvek-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits up to `limit` for the child to end; kills it when it does not. True when it ended with 0.
  static bool Reap(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }

  fs::path dir_;
};

// A second run waits for the first and goes on once the first lets go.
TEST_F(PortLockTest, ASecondRunWaitsForTheFirst) {
  int to_holder[2], from_holder[2];
  ASSERT_EQ(::pipe(to_holder), 0);
  ASSERT_EQ(::pipe(from_holder), 0);
  const std::string path = (dir_ / "port.lock").string();
  // The child runs the lock's code, which allocates: only safe while no other thread runs.
  ASSERT_EQ(ThreadsOfThisProcess(), 1);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // another run: holds the lock until told to end
    PortLock lock(path);
    char c = lock.error().empty() ? 'y' : 'n';
    (void)!::write(from_holder[1], &c, 1);
    (void)!::read(to_holder[0], &c, 1);
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(from_holder[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  auto second = std::async(std::launch::async, [&] { return PortLock(path).error(); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "took the lock while another run held it";
  (void)!::write(to_holder[1], "x", 1);
  EXPECT_TRUE(Reap(holder, 10s));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), "");
  for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1]}) ::close(fd);
}

// Started under `flock <lock file> <command>`, a test finds the lock held by an ancestor and goes on
// instead of waiting for itself.
TEST_F(PortLockTest, ARunUnderTheWrapperDoesNotWaitForItself) {
  const std::string path = (dir_ / "port.lock").string();
  const int wrapper_fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(wrapper_fd, 0);
  ASSERT_EQ(::flock(wrapper_fd, LOCK_EX), 0);  // this process plays the wrapper
  ASSERT_EQ(ThreadsOfThisProcess(), 1);            // as above
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PortLock lock(path);
    ::_exit(lock.error().empty() ? 0 : 1);
  }
  EXPECT_TRUE(Reap(child, 10s)) << "the run under the wrapper waited for the wrapper's own lock";
  EXPECT_TRUE(FlockHeldByUs(path));
  ::close(wrapper_fd);
  EXPECT_FALSE(FlockHeldByUs(path));
}

}  // namespace
}  // namespace orvek
