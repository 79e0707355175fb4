// Media files brought into the cache: uploads streamed to disk and copies of files named by path.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/safe_join.h"
#include "cachegc/gc.h"
#include "config/config.h"
#include "config/mode_gate.h"
#include "local/internal.h"
#include "local/local.h"
#include "paths/paths.h"
#include "usersession/session.h"

namespace orvek::local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadSuffix = ".upload";

// An error in what the operator asked for; the routes answer it 400 (413 for "too large").
base::Error Refused(std::string_view text) {
  return base::Error(std::string(text)).WithKind(base::ErrorKind::kInvalidArgument);
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::mutex identity_mu;
std::function<base::Result<internal::Identity>()>& IdentityOverride() {
  static std::function<base::Result<internal::Identity>()> fn;
  return fn;
}

// The rights request-named files are opened with: the service's own unless it runs as root, then
// those of the user at the screen; a root service with nobody to act for opens nothing.
base::Result<internal::Identity> LookupIdentity() {
  {
    std::lock_guard lock(identity_mu);
    if (IdentityOverride()) return IdentityOverride()();
  }
  auto user = usersession::FileUser(usersession::SystemSessionSource());
  if (!user) return std::unexpected(user.error());
  if (!*user) return internal::Identity{};
  return internal::Identity{
      .own = false, .uid = (*user)->uid, .gid = (*user)->gid, .groups = (*user)->groups};
}

// A failed write of an upload, with the reason the operator can act on ("no space left on
// device").
base::Error UploadFailed(int err) { return base::Error::FromErrno("upload failed", "", err); }

// The path in its shortest lexical form: dot segments and repeated separators resolved, no
// trailing "/", "." for an empty path.
fs::path CleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

}  // namespace

namespace internal {

void SetIdentityForTest(std::function<base::Result<Identity>()> fn) {
  std::lock_guard lock(identity_mu);
  IdentityOverride() = std::move(fn);
}

base::Result<int> OpenAs(const Identity& who, const fs::path& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (who.own) {
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(base::Error::FromErrno("open", path.string(), errno));
    return fd;
  }
  // File-system rights are per thread on Linux: a short-lived thread takes the user's and opens the
  // file, so no other thread ever runs with them. The raw system calls keep the C library from
  // applying them to every thread.
  int fd = -1, err = 0;
  std::thread([&] {
    if (::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) {
      err = errno;
      return;
    }
    ::syscall(SYS_setfsgid, who.gid);
    ::syscall(SYS_setfsuid, who.uid);
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != who.uid ||
        static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != who.gid) {
      err = EPERM;
      return;
    }
    fd = ::open(path.c_str(), flags);
    if (fd < 0) err = errno;
  }).join();
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open", path.string(), err));
  return fd;
}

base::Result<fs::path> RequestedPath(std::string_view path) {
  const std::string given = Trim(path);
  if (given.empty() || given.find('\0') != std::string::npos) return std::unexpected(Refused("invalid path"));
  // A relative path would be taken from the service's working folder, which means nothing to the
  // operator at the screen.
  if (given.front() != '/') return std::unexpected(Refused("path must be absolute"));
  auto abs = AbsoluteCleanPath(given);
  if (!abs) return std::unexpected(Refused("invalid path"));
  return *abs;
}

base::Result<std::uint64_t> CheckRequestedFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(Refused("file not found"));
    return std::unexpected(Refused("cannot read file"));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(Refused("path is a directory"));
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<fs::path> AbsoluteCleanPath(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(CleanPath(fs::path(Trim(path))), ec);
  if (ec) return std::nullopt;
  return CleanPath(abs);
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<OpenedFile> OpenRegularFileWithSessionRights(const fs::path& path) {
  auto who = LookupIdentity();
  if (!who) {
    if (who.error().message() == usersession::kNoFileUser) return std::unexpected(who.error());
    return std::unexpected(Refused("cannot read file"));
  }
  auto opened = OpenAs(*who, path);
  if (!opened) {
    const int err = opened.error().sys_errno();
    if (opened.error().Is(base::ErrorKind::kNotFound) || err == ENOTDIR)
      return std::unexpected(Refused("file not found"));
    return std::unexpected(Refused("cannot read file"));
  }
  struct stat st {};
  const bool stat_ok = ::fstat(*opened, &st) == 0;
  OpenedFile file(*opened, stat_ok ? static_cast<std::uint64_t>(st.st_size) : 0, stat_ok ? st.st_mode : 0);
  if (!stat_ok) return std::unexpected(Refused("cannot read file"));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Refused("path is a directory"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Refused("not a regular file"));
  return file;
}

}  // namespace internal

MediaUpload::MediaUpload(int fd, fs::path temp, fs::path target, std::uint64_t mode_changes)
    : fd_(fd), mode_changes_(mode_changes), temp_(std::move(temp)), target_(std::move(target)) {}

MediaUpload::MediaUpload(MediaUpload&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      mode_changes_(other.mode_changes_),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      size_(other.size_) {}

MediaUpload::~MediaUpload() { Discard(); }

void MediaUpload::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

base::Result<MediaUpload> MediaUpload::Begin(std::string_view name, mode_t mode) {
  if (!base::CheckPathElement(name)) return std::unexpected(base::Error("invalid filename"));
  if (auto st = paths::EnsureLayout(); !st) return std::unexpected(st.error());
  auto target = base::SafeJoin(paths::CacheDir(), {name});
  if (!target) return std::unexpected(base::Error("invalid filename"));
  // Hidden from the editor's file list, and unique, so two uploads of one name never share it.
  fs::path temp = paths::CacheDir() / fmt::format(".{}.{}{}", name, RandomHex(6), kUploadSuffix);
  // Made while no switch runs: a switch that clears the upload leftovers begins after the count
  // is taken, so Commit learns of it.
  auto hold = config::ModeGate().Enter();
  const std::uint64_t mode_changes = config::ModeGate().ChangesBegun();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(UploadFailed(errno));
  // Set whatever the umask says, as the caller asks.
  ::fchmod(fd, mode & 0777);
  return MediaUpload(fd, std::move(temp), std::move(*target), mode_changes);
}

base::Status MediaUpload::Write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(base::Error("upload failed"));
  if (size_ + data.size() > kMaxImportBytes) {
    Discard();
    return std::unexpected(base::Error("file too large"));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      Discard();
      return std::unexpected(UploadFailed(err));
    }
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status MediaUpload::Commit() {
  if (fd_ < 0) return std::unexpected(base::Error("upload failed"));
  if (::fsync(fd_) != 0) {
    const int err = errno;
    Discard();
    return std::unexpected(UploadFailed(err));
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    Discard();
    return std::unexpected(UploadFailed(err));
  }
  // The file joins the cache only in local mode, and never while the mode is being switched (the
  // switch clears the cache).
  auto hold = config::ModeGate().Enter();
  auto cfg = config::Load();
  if (!cfg || !config::IsLocal(*cfg)) {
    Discard();
    if (!cfg) return std::unexpected(cfg.error());
    return std::unexpected(base::Error(std::string(kNotLocal)).WithKind(base::ErrorKind::kInvalidArgument));
  }
  if (ModeSwitched()) {
    Discard();
    return std::unexpected(
        base::Error(std::string(kSwitchedDuringUpload)).WithKind(base::ErrorKind::kInvalidArgument));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return std::unexpected(UploadFailed(err));
  }
  temp_.clear();
  (void)base::SyncDir(target_.parent_path());
  return {};
}

bool MediaUpload::ModeSwitched() const { return config::ModeGate().ChangesBegun() != mode_changes_; }

base::Status ImportUploadedMedia(const std::function<long(char*, std::size_t)>& read, std::string_view name,
                                 mode_t mode) {
  auto upload = MediaUpload::Begin(name, mode);
  if (!upload) return std::unexpected(upload.error());
  std::vector<char> buf(256 << 10);
  while (true) {
    long n = read(buf.data(), buf.size());
    if (n < 0) return std::unexpected(base::Error("upload failed: cannot read file"));
    if (n == 0) break;
    if (auto st = upload->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
  }
  return upload->Commit();
}

base::Result<ImportedMedia> ImportMediaFromPath(std::string_view path) {
  auto abs = internal::RequestedPath(path);
  if (!abs) return std::unexpected(abs.error());
  auto size = internal::CheckRequestedFile(*abs);
  if (!size) return std::unexpected(size.error());
  if (*size > kMaxImportBytes) return std::unexpected(Refused("file too large"));
  const std::string name = abs->filename().string();
  if (name.empty() || name == ".") return std::unexpected(Refused("invalid filename"));
  const std::string type = MediaTypeFromName(name);
  if (type.empty()) return std::unexpected(Refused("unsupported file type"));

  auto file = internal::OpenRegularFileWithSessionRights(*abs);
  if (!file) return std::unexpected(file.error());
  // Measured again on what was opened: the file may have changed since.
  if (file->size() > kMaxImportBytes) return std::unexpected(Refused("file too large"));
  const int fd = file->fd();

  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The copy is no more readable by other users of the machine than the file was.
  const mode_t mode = (file->mode() & S_IROTH) ? 0644 : 0600;
  auto st_import = ImportUploadedMedia(
      [fd](char* buf, std::size_t n) -> long {
        while (true) {
          ssize_t got = ::read(fd, buf, n);
          if (got < 0 && errno == EINTR) continue;
          return static_cast<long>(got);
        }
      },
      name, mode);
  if (!st_import) return std::unexpected(st_import.error());
  return ImportedMedia{name, type};
}

base::Status ClearPlaybackState() {
  if (auto st = paths::EnsureLayout(); !st) return st;
  plan::Document empty;
  empty.version = plan::kVersion;
  empty.items.emplace();
  if (auto st = plan::Save(empty); !st) return st;
  cachegc::ReconcileInventory({}, {}, {});
  return RemoveUploadLeftovers();
}

base::Status RemoveUploadLeftovers() {
  std::error_code ec;
  fs::directory_iterator it(paths::CacheDir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(base::Error::FromErrno("open", paths::CacheDir().string(), ec.value()));
  }
  for (const fs::directory_entry& entry : it) {
    if (entry.is_directory(ec)) continue;
    if (entry.path().extension() == kUploadSuffix) fs::remove(entry.path(), ec);
  }
  return {};
}

}  // namespace orvek::local
