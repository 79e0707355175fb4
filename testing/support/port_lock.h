// Exclusive use of a fixed loopback port on this machine while the object lives: the lock file
// /tmp/orvek-port-<port>.lock held with flock(2), the lock that
// `flock /tmp/orvek-port-<port>.lock <command>` takes. A second run waits for the first. A test
// started under that wrapper finds the lock held by one of its own ancestors and goes on.
#pragma once

#include <string>

namespace orvek {

class PortLock {
 public:
  explicit PortLock(int port);
  // The same with the lock file named outright.
  explicit PortLock(const std::string& path);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  // Empty once the lock is held (by this object or an ancestor), else why it could not be taken.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// The lock file of a fixed port.
std::string PortLockPath(int port);
// This process or one of its ancestors holds a flock on `path` (as /proc/locks says).
bool FlockHeldByUs(const std::string& path);

}  // namespace orvek
