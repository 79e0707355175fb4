#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/write_health.h"

namespace orvek::base {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view kUniqueTmp = ".tmp-";

std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}-{}", kUniqueTmp, ::getpid(), counter.fetch_add(1));
}

// Writers of one target that share its fixed ".tmp" name take turns: two at once write into one
// temp file, and the later rename finds it gone ("rename ...: no such file or directory"), a failure
// the data folder's health would then report. Held for the whole write; targets share a turn only
// when they hash alike, which costs a wait and nothing else. Recursive, so a writer whose content
// writes another such file never waits for itself.
std::unique_lock<std::recursive_mutex> TurnForFixedTemp(const std::string& target) {
  // Never destroyed: writers on threads that outlive static destruction still take their turn.
  static auto* turns = new std::array<std::recursive_mutex, 32>;
  return std::unique_lock((*turns)[std::hash<std::string>{}(target) % turns->size()]);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's pid of a name made with UniqueSuffix; 0 for any other name.
pid_t WriterOf(std::string_view name) {
  const auto at = name.rfind(kUniqueTmp);
  if (at == std::string_view::npos || at == 0) return 0;
  const std::string_view tail = name.substr(at + kUniqueTmp.size());
  const auto dash = tail.find('-');
  if (dash == std::string_view::npos || !AllDigits(tail.substr(0, dash)) || !AllDigits(tail.substr(dash + 1)))
    return 0;
  const std::string_view pid = tail.substr(0, dash);
  if (pid.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

bool Running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                       const AtomicWriteOptions& options) {
  return WriteFileAtomicWith(
      target, [data](const TextSink& write) { return write(data); }, options);
}

Status WriteFileAtomicWith(const std::filesystem::path& target,
                           const std::function<Status(const TextSink&)>& produce,
                           const AtomicWriteOptions& options) {
  const std::string target_s = target.string();
  const std::string tmp = target_s + (options.dot_tmp_name ? std::string(".tmp") : UniqueSuffix());
  std::unique_lock<std::recursive_mutex> turn;
  if (options.dot_tmp_name) turn = TurnForFixedTemp(target_s);
  // A failure of the file system names the write it belongs to, whichever of its steps failed.
  const auto failed = [&](const Error& cause) -> Status {
    return std::unexpected(Wrap("write " + target_s, cause));
  };
  // Whether the file system failed: an error of `produce` itself (the content could not be made) is
  // returned as it is, and says nothing about whether the folder takes writes.
  bool disk_failed = true;
  const Status st = [&]() -> Status {
    // A fresh inode every time: a stale temp file may have other permissions, be a symlink, or be a
    // hard link to a file we must not truncate. It is removed only when there is one.
    const auto open_tmp = [&] {
      return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    };
    int raw = open_tmp();
    if (raw < 0 && errno == EEXIST) {
      if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(Error::FromErrno("remove", tmp, errno));
      raw = open_tmp();
    }
    if (raw < 0) return failed(Error::FromErrno("open", tmp, errno));
    Fd fd(raw);
    auto fail = [&](const Error& err) -> Status {
      ::close(fd.release());
      ::unlink(tmp.c_str());
      return disk_failed ? failed(err) : std::unexpected(err);
    };
    if (::fchmod(fd.get(), options.mode) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
    // Small pieces are gathered into larger writes.
    std::string buffer;
    constexpr std::size_t kBufferBytes = 256 * 1024;
    const auto put = [&](std::string_view piece) -> Status {
      if (buffer.size() + piece.size() > kBufferBytes) {
        if (auto st = WriteAll(fd.get(), buffer, tmp); !st) return st;
        buffer.clear();
        if (piece.size() > kBufferBytes) return WriteAll(fd.get(), piece, tmp);
      }
      buffer.append(piece);
      return {};
    };
    bool sink_failed = false;
    const TextSink write = [&](std::string_view piece) -> Status {
      auto st = put(piece);
      if (!st) sink_failed = true;
      return st;
    };
    if (auto st = produce(write); !st) {
      disk_failed = sink_failed;
      return fail(st.error());
    }
    if (auto st = WriteAll(fd.get(), buffer, tmp); !st) return fail(st.error());
    if (::fsync(fd.get()) != 0) return fail(Error::FromErrno("sync", tmp, errno));
    if (options.before_rename) options.before_rename(fd.get());
    if (::close(fd.release()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return failed(Error::FromErrno("close", tmp, err));
    }

    const int attempts = options.rename_attempts < 1 ? 1 : options.rename_attempts;
    int last_errno = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      int rc = options.rename_fn ? options.rename_fn(tmp.c_str(), target_s.c_str())
                                 : (::rename(tmp.c_str(), target_s.c_str()) == 0 ? 0 : errno);
      if (rc == 0) {
        last_errno = 0;
        break;
      }
      last_errno = rc;
      if (options.retry_wait) std::this_thread::sleep_for(options.retry_wait(attempt));
    }
    if (last_errno != 0) {
      if (!options.dot_tmp_name) ::unlink(tmp.c_str());
      auto cause = Error::FromErrno("rename", tmp + " " + target_s, last_errno);
      return std::unexpected(Wrapf(cause, "replace {}: {}", target_s, cause));
    }
    auto dir = target.parent_path();
    if (auto synced = SyncDir(dir.empty() ? std::filesystem::path(".") : dir); !synced)
      return failed(synced.error());
    return {};
  }();
  if (st || disk_failed) NoteWrite(target, st);
  return st;
}

int RemoveFilesBelow(const std::filesystem::path& root,
                     const std::function<bool(const std::filesystem::directory_entry&)>& leftover) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec) || !leftover(*it)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

int RemoveAtomicWriteLeftovers(const std::filesystem::path& root) {
  return RemoveFilesBelow(root, [](const std::filesystem::directory_entry& entry) {
    const pid_t writer = WriterOf(entry.path().filename().string());
    return writer > 0 && writer != ::getpid() && !Running(writer);
  });
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::ifstream> OpenFile(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected(Error::FromErrno("open", path.string(), errno ? errno : EIO));
  return in;
}

Result<bool> FileHolds(const std::filesystem::path& path, const std::function<Status(const TextSink&)>& produce,
                       struct stat* seen) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(Error::FromErrno("open", path.string(), errno));
  }
  if (seen != nullptr && ::fstat(fd.get(), seen) != 0)
    return std::unexpected(Error::FromErrno("stat", path.string(), errno));
  std::string buf;
  std::optional<Error> read_error;
  bool same = true;
  const Error differs("differs");
  // Reads exactly `n` bytes of the file, or fewer at its end.
  auto read = [&](std::size_t n) -> std::string_view {
    buf.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd.get(), buf.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        read_error = Error::FromErrno("read", path.string(), errno);
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return std::string_view(buf.data(), got);
  };
  auto st = produce([&](std::string_view piece) -> Status {
    if (read(piece.size()) != piece) {
      same = false;
      return std::unexpected(differs);
    }
    return {};
  });
  if (read_error) return std::unexpected(*read_error);
  if (!same) return false;
  if (!st) return std::unexpected(st.error());
  // Nothing may follow what `produce` gave.
  const bool at_end = read(1).empty();
  if (read_error) return std::unexpected(*read_error);
  return at_end;
}

Status SyncDir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", dir.string(), errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::FromErrno("sync", dir.string(), errno));
  return {};
}

}  // namespace orvek::base
