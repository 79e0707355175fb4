// Tests of the updater: an installer at work, as the service sees one. The apply lock is there and
// the installer's lock on the state folder is held, through an open of the folder of its own, as a
// live installer process holds it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orvek::updater::testing {

class RunningInstaller {
 public:
  // Writes state/apply-update.lock, `age` old, and takes the lock on `state`.
  explicit RunningInstaller(const std::filesystem::path& state, std::chrono::minutes age = {})
      : lock_(state / "apply-update.lock") {
    std::filesystem::create_directories(state);
    { std::ofstream(lock_) << ""; }
    std::filesystem::last_write_time(lock_, std::filesystem::file_time_type::clock::now() - age);
    fd_ = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // The installer ends without removing its lock file, as a killed one does.
  ~RunningInstaller() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunningInstaller(const RunningInstaller&) = delete;
  RunningInstaller& operator=(const RunningInstaller&) = delete;

  const std::filesystem::path& lock() const { return lock_; }

 private:
  std::filesystem::path lock_;
  int fd_ = -1;
};

}  // namespace orvek::updater::testing
