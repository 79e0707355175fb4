// Test support: writes that would make a file larger than a byte count fail in this process with
// EFBIG ("file too large"), as writes do on a full disk, without a file system of the test's own.
// The limit holds for every thread while the object lives.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace orvek {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // A write past the limit would otherwise end the process.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace orvek
