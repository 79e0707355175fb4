// Test support: a small file system of the test's own (tmpfs) mounted over a folder while the object
// lives, so that a test fills a disk without filling the machine's. Mounting needs root; a machine
// that refuses it (no root, a container's policy) is a reason to skip the test, said aloud, and any
// other failure is the test's:
//
//   SmallDisk disk(folder, "size=80m,mode=0755");
//   if (disk.refused()) GTEST_SKIP() << "needs to mount a small file system (root): " << disk.error();
//   ASSERT_TRUE(disk.mounted()) << "mount: " << disk.error();
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace orvek {

class SmallDisk {
 public:
  // Mounts a tmpfs with `options` ("size=80m,mode=0755") over the folder `at`.
  SmallDisk(std::filesystem::path at, const std::string& options) : at_(std::move(at)) {
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = errno;
  }
  ~SmallDisk() {
    if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return error_ == 0; }
  bool refused() const { return error_ == EPERM || error_ == EACCES; }
  // Why the last mount failed.
  std::string error() const { return std::strerror(error_); }

  // Gives the mounted file system other options ("size=200m"), keeping what it holds; false (with
  // error()) when that fails.
  bool Remount(const std::string& options) {
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0) return true;
    remount_error_ = errno;
    return false;
  }
  std::string remount_error() const { return std::strerror(remount_error_); }

 private:
  std::filesystem::path at_;
  int error_ = 0;
  int remount_error_ = 0;
};

}  // namespace orvek
