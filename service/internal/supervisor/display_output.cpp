#include "supervisor/display_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/atomic_file.h"
#include "base/log.h"

namespace orvek::supervisor {
namespace {

// TrimDisplayOutput on the file open as `fd` (read and write).
base::Status TrimOpen(int fd, const std::filesystem::path& file, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::Error::FromErrno("stat", file.string(), errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size <= max_bytes) return {};

  std::string tail(max_bytes, '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n =
        ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(size - max_bytes + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::FromErrno("read", file.string(), errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  // From the first whole line on; a tail that is one long line is kept as it is.
  if (auto nl = tail.find('\n'); nl != std::string::npos && nl + 1 < tail.size()) tail.erase(0, nl + 1);

  std::filesystem::path older = file;
  older += ".1";
  if (auto wrote = base::WriteFileAtomic(older, tail, {.mode = 0600}); !wrote) return wrote;
  if (::ftruncate(fd, 0) != 0) return std::unexpected(base::Error::FromErrno("truncate", file.string(), errno));
  return {};
}

}  // namespace

base::Status MarkDisplayOutput(const std::filesystem::path& file, base::SysTime now, std::string_view what) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open", file.string(), errno));
  std::string line = base::FormatLogPrefixSeconds(now) + "supervisor: ";
  line.append(what);
  line.push_back('\n');
  // One write: the display, appending too, can't come between its parts.
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return std::unexpected(base::Error::FromErrno("write", file.string(), n < 0 ? err : EIO));
  return {};
}

base::Status TrimDisplayOutput(const std::filesystem::path& file, std::uint64_t max_bytes) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::Error::FromErrno("open", file.string(), errno));
  }
  auto trimmed = TrimOpen(fd, file, max_bytes);
  ::close(fd);
  return trimmed;
}

}  // namespace orvek::supervisor
