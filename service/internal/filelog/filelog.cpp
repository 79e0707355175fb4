#include "filelog/filelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvek::filelog {
namespace {

// Writes all of `data`; false on the first failure. `written` (when given) counts what got out.
bool WriteAll(int fd, std::string_view data, std::size_t* written = nullptr) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (written) *written += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file is not empty and its last byte is no newline: a line was cut there (a full disk, a
// crash). False when it can't be read.
bool EndsMidLine(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char last = '\n';
  const bool cut = ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
                   last != '\n';
  ::close(fd);
  return cut;
}

base::Status MkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::Error::FromErrno("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = MkdirAll(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(base::Error::FromErrno("mkdir", dir.string(), errno));
  }
  return {};
}

bool Exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

struct ProcessLog {
  std::mutex mu;
  bool initialised = false;
  internal::Log* log = nullptr;  // never freed: lines may arrive until the process ends
};

ProcessLog& Process() {
  static ProcessLog p;
  return p;
}

std::atomic<internal::Log*> g_log{nullptr};

}  // namespace

base::Status Init(const std::filesystem::path& path) {
  ProcessLog& p = Process();
  std::lock_guard lock(p.mu);
  if (p.initialised) return {};
  const bool echo = internal::IsInteractiveSession(std::getenv("TERM"), STDIN_FILENO);
  auto* log = new internal::Log(echo ? STDOUT_FILENO : -1);
  if (auto st = log->Open(path); !st) {
    delete log;
    return st;
  }
  p.log = log;
  p.initialised = true;
  g_log.store(log);
  base::SetLogSink([log](base::SysTime when, std::string_view message) { log->Write(when, message); });
  return {};
}

void Sync() {
  if (internal::Log* log = g_log.load()) log->Sync();
}

int CurrentFd() {
  internal::Log* log = g_log.load();
  return log ? log->fd() : -1;
}

namespace internal {

std::string FormatLine(base::SysTime when, std::string_view message) {
  using namespace std::chrono;
  const auto local = floor<microseconds>(when) + seconds(base::LocalOffsetAt(when));
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                  hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

bool IsInteractiveSession(const char* term, int stdin_fd) {
  if (term && *term) return true;
  // A terminal, not any character device: a service's standard input is /dev/null.
  return ::isatty(stdin_fd) == 1;
}

Log::Log(int echo_fd, std::uint64_t max_bytes) : echo_fd_(echo_fd), max_bytes_(max_bytes) {}

Log::~Log() {
  if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
}

base::Status Log::Open(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (auto st = MkdirAll(path.parent_path()); !st) return st;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open", path.string(), errno));
  path_ = path;
  mid_line_ = EndsMidLine(path);
  if (int old = fd_.exchange(fd); old >= 0) ::close(old);
  return {};
}

bool Log::OpenFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  mid_line_ = fd >= 0 && EndsMidLine(path_);
  fd_.store(fd);
  return fd >= 0;
}

void Log::RotateIfNeeded(std::uint64_t n) {
  struct stat st;
  if (::fstat(fd(), &st) != 0) return;  // can't tell: keep writing to the current file
  if (static_cast<std::uint64_t>(st.st_size) + n <= max_bytes_) return;

  ::close(fd_.exchange(-1));
  const std::string base = path_.string();
  ::unlink((base + ".3").c_str());
  if (Exists(base + ".2")) ::rename((base + ".2").c_str(), (base + ".3").c_str());
  if (Exists(base + ".1")) ::rename((base + ".1").c_str(), (base + ".2").c_str());
  // When this rename fails, the reopen below finds the old file again and the line goes on it;
  // the next line tries the rotation again.
  ::rename(base.c_str(), (base + ".1").c_str());
  OpenFile();
}

void Log::Write(base::SysTime when, std::string_view message) {
  const std::string line = FormatLine(when, message);
  std::lock_guard lock(mu_);
  if (fd() < 0 && !path_.empty()) OpenFile();
  if (fd() >= 0) RotateIfNeeded(line.size() + (mid_line_ ? 1 : 0));
  if (echo_fd_ >= 0) WriteAll(echo_fd_, line);
  bool written = false;
  if (fd() >= 0) {
    // A line cut short in the file is ended first, so this one starts on a line of its own.
    const std::string data = (mid_line_ ? "\n" : "") + line;
    std::size_t n = 0;
    written = WriteAll(fd(), data, &n);
    if (n > 0) mid_line_ = data[n - 1] != '\n';
  }
  if (!written && echo_fd_ != STDERR_FILENO && echo_fd_ != STDOUT_FILENO) WriteAll(STDERR_FILENO, line);
}

void Log::Sync() {
  std::lock_guard lock(mu_);
  if (fd() >= 0) ::fsync(fd());
}

}  // namespace internal
}  // namespace orvek::filelog
