#include "support/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace orvek {
namespace {

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the state and the parent follow it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

std::string PortLockPath(int port) { return "/tmp/orvek-port-" + std::to_string(port) + ".lock"; }

bool FlockHeldByUs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::set<pid_t> holders;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream in(line);
    std::string num, kind, mode, access, where;
    pid_t pid = 0;
    if (!(in >> num >> kind >> mode >> access >> pid >> where)) continue;
    if (kind == "FLOCK" && where == want) holders.insert(pid);
  }
  for (pid_t pid = ::getpid(); pid > 1; pid = ParentOf(pid))
    if (holders.contains(pid)) return true;
  return false;
}

PortLock::PortLock(int port) : PortLock(PortLockPath(port)) {}

PortLock::PortLock(const std::string& path) {
  if (FlockHeldByUs(path)) return;
  // Read-only, as flock(1) opens it: a lock file made by another user still serves.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (FlockHeldByUs(path)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  std::fprintf(stderr, "waiting for %s: another run holds it\n", path.c_str());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = path + ": flock: " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

PortLock::~PortLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvek
