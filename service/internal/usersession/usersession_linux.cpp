// The Linux half: logind's session files, the passwd database, and fork/exec with the user's
// identity. Between fork and exec only async-signal-safe calls are made; everything that may
// allocate (path search, group list, environment block) is prepared before the fork.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/duration.h"
#include "usersession/session.h"
#include "usersession/usersession.h"

extern char** environ;

namespace orvek::usersession {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionsDir = "/run/systemd/sessions";

// ---- the machine's facts ----------------------------------------------------------------------

// ":0.0" and ":0" name the same server.
std::string_view DisplayServer(std::string_view display) {
  auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return display;
  auto dot = display.find('.', colon);
  return dot == std::string_view::npos ? display : display.substr(0, dot);
}

std::string ReadSmallFile(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string data;
  if (!in) return data;
  data.resize(limit);
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

class SystemSource final : public SessionSource {
 public:
  uid_t ServiceUid() override { return ::geteuid(); }

  std::optional<std::string> ServiceEnv(std::string_view name) override {
    const char* v = ::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  std::vector<std::string> ServiceEnvironment() override {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
  }

  std::vector<LoginSession> Sessions() override {
    std::vector<LoginSession> out;
    std::error_code ec;
    for (fs::directory_iterator it(kSessionsDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Besides the session files logind keeps "<id>.ref" pipes there.
      if (name.find('.') != std::string::npos || !it->is_regular_file(ec)) continue;
      if (auto s = ParseSessionFile(name, ReadSmallFile(it->path(), 64 << 10))) out.push_back(std::move(*s));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }

  base::Result<UserRecord> LookupUser(uid_t uid) override {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return std::unexpected(base::Error::FromErrno("getpwuid", "", rc));
    if (!found) return std::unexpected(base::Error("unknown user"));
    UserRecord u;
    u.name = pw.pw_name;
    u.uid = pw.pw_uid;
    u.gid = pw.pw_gid;
    u.home = pw.pw_dir;
    u.shell = pw.pw_shell ? pw.pw_shell : "";
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n) + 16);
      n = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(n));
    u.groups = std::move(groups);
    return u;
  }

  fs::path XAuthorityFor(const UserRecord& user, std::string_view display) override {
    // The user's own X programs know where the cookie is: take it from one that runs on this
    // display. Display managers put the file in different places.
    const std::string_view server = DisplayServer(display);
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != user.uid) continue;
      const std::string env = ReadSmallFile(it->path() / "environ", 256 << 10);
      std::string_view rest = env, xauth;
      bool on_display = false;
      while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        if (entry.starts_with("DISPLAY=")) on_display = DisplayServer(entry.substr(8)) == server;
        if (entry.starts_with("XAUTHORITY=")) xauth = entry.substr(11);
      }
      if (on_display && !xauth.empty() && Exists(fs::path(xauth))) return fs::path(xauth);
    }
    for (const fs::path& candidate :
         {user.home / ".Xauthority",
          fs::path("/run/user") / std::to_string(user.uid) / "gdm" / "Xauthority"}) {
      if (Exists(candidate)) return candidate;
    }
    return {};
  }

  bool Exists(const fs::path& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }

  std::optional<uid_t> OwnerOf(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
  }
};

// ---- fork and exec ----------------------------------------------------------------------------

// What the child reports through the error pipe when it can't reach exec.
enum Stage : int { kStageExec = 1, kStageSetgroups, kStageSetgid, kStageSetuid, kStageFork, kStageStdio };

struct ChildReport {
  int stage = 0;
  int err = 0;
};

const char* StageName(int stage) {
  switch (stage) {
    case kStageSetgroups:
      return "setgroups";
    case kStageSetgid:
      return "setgid";
    case kStageSetuid:
      return "setuid";
    case kStageFork:
      return "fork";
    case kStageStdio:
      return "standard handles";
    default:
      return "";
  }
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Everything the child needs, built before the fork.
struct Prepared {
  std::string program;
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  Fd in, out, null;
  bool err_to_out = false;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

base::Result<std::string> FindProgram(const std::string& argv0, const std::vector<std::string>& env) {
  if (argv0.find('/') != std::string::npos) return argv0;
  std::string path = EnvValue(env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + argv0;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(base::Errorf("start {}: executable file not found in $PATH", argv0));
}

base::Result<Prepared> Prepare(const Target& target, const Command& command) {
  if (command.argv.empty() || command.argv[0].empty())
    return std::unexpected(base::Error("start: no program given"));
  for (const auto& a : command.argv) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(base::Errorf("start {}: argument holds a NUL byte", command.argv[0])
                                 .WithKind(base::ErrorKind::kInvalidArgument));
    }
  }
  Prepared p;
  auto program = FindProgram(command.argv[0], target.env);
  if (!program) return std::unexpected(program.error());
  p.program = std::move(*program);
  p.argv_store = command.argv;
  p.env_store = target.env;
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  p.null = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (p.null.get() < 0) return std::unexpected(base::Error::FromErrno("open", "/dev/null", errno));
  if (!command.stdin_path.empty()) {
    p.in = Fd(::open(command.stdin_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (p.in.get() < 0)
      return std::unexpected(base::Error::FromErrno("open", command.stdin_path.string(), errno));
  }
  if (!command.output_path.empty()) {
    p.out =
        Fd(::open(command.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (p.out.get() < 0)
      return std::unexpected(base::Error::FromErrno("open", command.output_path.string(), errno));
    p.err_to_out = true;
  } else if (!command.stdout_path.empty()) {
    p.out =
        Fd(::open(command.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (p.out.get() < 0)
      return std::unexpected(base::Error::FromErrno("open", command.stdout_path.string(), errno));
  }
  p.switch_user = !target.own_identity;
  p.uid = target.uid;
  p.gid = target.gid;
  p.groups = target.groups;
  return p;
}

void Report(int fd, int stage, int err) {
  ChildReport r{stage, err};
  [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
}

// Puts `fd` on `target` with close-on-exec cleared.
bool Install(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// In the child, after fork: only async-signal-safe calls. Never returns.
[[noreturn]] void ExecChild(const Prepared& p, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  const int in = p.in.get() >= 0 ? p.in.get() : p.null.get();
  const int out = p.out.get() >= 0 ? p.out.get() : p.null.get();
  const int err = p.err_to_out ? out : p.null.get();
  if (!Install(in, STDIN_FILENO) || !Install(out, STDOUT_FILENO) || !Install(err, STDERR_FILENO)) {
    Report(report_fd, kStageStdio, errno);
    ::_exit(127);
  }
  // Nothing of the service's own (sockets, state files) may stay open in the program.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (p.switch_user) {
    if (::setgroups(p.groups.size(), p.groups.data()) != 0) {
      Report(report_fd, kStageSetgroups, errno);
      ::_exit(127);
    }
    if (::setgid(p.gid) != 0) {
      Report(report_fd, kStageSetgid, errno);
      ::_exit(127);
    }
    if (::setuid(p.uid) != 0) {
      Report(report_fd, kStageSetuid, errno);
      ::_exit(127);
    }
  }
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  Report(report_fd, kStageExec, errno);
  ::_exit(127);
}

// Reads the child's report until the pipe closes (exec succeeded or the child ended).
std::optional<ChildReport> ReadReport(int fd) {
  ChildReport r;
  std::size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got < sizeof r) return std::nullopt;
  return r;
}

base::Error StartError(const Prepared& p, const ChildReport& r) {
  if (r.stage == kStageExec) return base::Error::FromErrno("start", p.argv_store[0], r.err);
  return base::Wrap(fmt::format("start {}", p.argv_store[0]),
                    base::Error::FromErrno(StageName(r.stage), "", r.err));
}

void WaitPid(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

class LinuxRunner final : public Runner {
 public:
  explicit LinuxRunner(SessionSource& source) : source_(source) {}

  base::Status RunCommandLine(const Command& command) override {
    auto prepared = PrepareFor(command);
    if (!prepared) return std::unexpected(prepared.error());
    const Prepared& p = *prepared;
    if (command.on_end) return RunWatched(p, command.on_end);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return std::unexpected(base::Error::FromErrno("start", p.argv_store[0], errno));
    Fd report_r(fds[0]), report_w(fds[1]);

    pid_t pid = ::fork();
    if (pid < 0)
      return std::unexpected(
          base::Wrap(fmt::format("start {}", p.argv_store[0]), base::Error::FromErrno("fork", "", errno)));
    if (pid == 0) {
      // A session of its own, then a second fork so that the program is nobody's child here: it
      // is reaped by the system and survives the service.
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild < 0) {
        Report(report_w.get(), kStageFork, errno);
        ::_exit(127);
      }
      if (grandchild > 0) ::_exit(0);
      ExecChild(p, report_w.get());
    }
    report_w.Reset();
    int status = 0;
    WaitPid(pid, &status);
    if (auto r = ReadReport(report_r.get())) return std::unexpected(StartError(p, *r));
    return {};
  }

  // Starts the program as a child of ours, leading a session of its own, and returns its pid once
  // its exec succeeded; a child that failed to start is reaped here.
  static base::Result<pid_t> StartChild(const Prepared& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return std::unexpected(base::Error::FromErrno("start", p.argv_store[0], errno));
    Fd report_r(fds[0]), report_w(fds[1]);
    pid_t pid = ::fork();
    if (pid < 0)
      return std::unexpected(
          base::Wrap(fmt::format("start {}", p.argv_store[0]), base::Error::FromErrno("fork", "", errno)));
    if (pid == 0) {
      ::setsid();
      ExecChild(p, report_w.get());
    }
    report_w.Reset();
    if (auto r = ReadReport(report_r.get())) {
      int status = 0;
      WaitPid(pid, &status);
      return std::unexpected(StartError(p, *r));
    }
    return pid;
  }

  // The program as a child of ours (it survives the service all the same: an orphan goes to the
  // system's reaper), waited for by a thread of its own.
  static base::Status RunWatched(const Prepared& p, std::function<void(const Ended&)> on_end) {
    const auto started = std::chrono::steady_clock::now();
    auto child = StartChild(p);
    if (!child) return std::unexpected(child.error());
    const pid_t pid = *child;
    try {
      std::thread([pid, started, on_end = std::move(on_end)] {
        int status = 0;
        WaitPid(pid, &status);
        usersession::Ended ended{.pid = pid, .ran = std::chrono::steady_clock::now() - started};
        if (WIFSIGNALED(status)) {
          ended.signaled = true;
          ended.code = WTERMSIG(status);
        } else {
          ended.code = WEXITSTATUS(status);
        }
        on_end(ended);
      }).detach();
    } catch (const std::system_error& e) {
      // Nobody would reap it: not started after all.
      ::kill(pid, SIGKILL);
      int status = 0;
      WaitPid(pid, &status);
      return std::unexpected(
          base::Errorf("start {}: no thread to wait for it: {}", p.argv_store[0], e.what()));
    }
    return {};
  }

  base::Result<std::uint32_t> RunCommandLineWait(const Command& command,
                                                 std::chrono::nanoseconds timeout) override {
    auto prepared = PrepareFor(command);
    if (!prepared) return std::unexpected(prepared.error());
    auto child = StartChild(*prepared);
    if (!child) return std::unexpected(child.error());
    const pid_t pid = *child;
    int status = 0;
    if (!WaitWithin(pid, timeout)) {
      // The program leads its own session and process group: end everything it started too.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      WaitPid(pid, &status);
      return std::unexpected(base::Errorf("process timed out after {}", base::FormatDuration(timeout)));
    }
    WaitPid(pid, &status);
    if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  }

 private:
  base::Result<Prepared> PrepareFor(const Command& command) {
    auto target = ResolveTarget(source_);
    if (!target) return std::unexpected(target.error());
    return Prepare(*target, command);
  }

  // True when the child ended within `timeout` (zero: no limit); the child is not reaped here.
  static bool WaitWithin(pid_t pid, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool unlimited = timeout.count() <= 0;
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
      int wait_ms = -1;
      if (!unlimited) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Ended(pid);
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      if (pidfd.get() >= 0) {
        pollfd pfd{pidfd.get(), POLLIN, 0};
        int rc = ::poll(&pfd, 1, wait_ms);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return Ended(pid);
      } else {
        if (Ended(pid)) return true;
        timespec ts{0, 10'000'000};
        ::nanosleep(&ts, nullptr);
      }
    }
  }

  // Whether the child has ended, without reaping it.
  static bool Ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
  }

  SessionSource& source_;
};

}  // namespace

SessionSource& SystemSessionSource() {
  static auto* source = new SystemSource();
  return *source;
}

Runner& Default() {
  static auto* runner = new LinuxRunner(SystemSessionSource());
  return *runner;
}

std::unique_ptr<Runner> NewRunner(SessionSource& source) { return std::make_unique<LinuxRunner>(source); }

fs::path X11HelperPath() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path(kX11HelperName);
  return self.parent_path() / kX11HelperName;
}

}  // namespace orvek::usersession
