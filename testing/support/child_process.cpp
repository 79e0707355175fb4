#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace orvek {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p, std::size_t limit = 1 << 20) {
  std::ifstream in(p, std::ios::binary);
  std::string s(limit, '\0');
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The program's path: as given when it holds a slash, else the first executable of that name
// along PATH; empty when there is none.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Fields of /proc/<pid>/stat after the command name (which may hold blanks): [0] is the state,
// [1] the parent.
std::vector<std::string> StatFields(const fs::path& stat_file, std::string* comm = nullptr) {
  const std::string stat = ReadText(stat_file, 4096);
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  if (comm) *comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> out;
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void DescribeOne(pid_t pid, const std::string& indent, std::ostream& out) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc / "exe", ec);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string comm;
  const auto fields = StatFields(proc / "stat", &comm);
  if (fields.empty()) {
    out << indent << "process " << pid << ": gone\n";
    return;
  }
  out << indent << "process " << pid << " (" << comm << "), state " << fields[0] << ", exe "
      << (ec ? "unreadable: " + ec.message() : exe.string());
  if (!ec && exe == self) out << " — still the test's own program: it never reached exec";
  out << "\n";
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::string tcomm;
    const auto tf = StatFields(task.path() / "stat", &tcomm);
    if (tf.empty()) continue;
    out << indent << "  thread " << task.path().filename().string() << " (" << tcomm << ") state " << tf[0]
        << ", waits in " << Trimmed(ReadText(task.path() / "wchan", 256)) << "\n";
    const std::string stack = Trimmed(ReadText(task.path() / "stack", 16384));
    if (!stack.empty()) {
      std::istringstream lines(stack);
      for (std::string l; std::getline(lines, l);) out << indent << "    " << l << "\n";
    }
  }
}

// Processes whose parent is `pid`, and theirs, depth first.
void Descendants(pid_t pid, std::vector<pid_t>& out, int depth = 0) {
  if (depth > 4) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = StatFields(e.path() / "stat");
    if (f.size() > 1 && f[1] == std::to_string(pid)) {
      const pid_t child = std::stoi(name);
      out.push_back(child);
      Descendants(child, out, depth + 1);
    }
  }
}

// gdb's backtrace of every thread of `pid`, within 60 s; empty without gdb.
std::string Backtraces(pid_t pid) {
  if (Resolve("gdb").empty()) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "gdb: pipe: " + std::string(std::strerror(errno)) + "\n";
  std::string error;
  const pid_t gdb = SpawnChild({.program = "gdb",
                                .args = {"-batch", "-nx", "-p", std::to_string(pid), "-ex", "info threads",
                                         "-ex", "thread apply all bt"},
                                .stdin_path = "/dev/null",
                                .fds = {{fds[1], 1}, {fds[1], 2}}},
                               &error);
  ::close(fds[1]);
  std::string text;
  if (gdb < 0) {
    ::close(fds[0]);
    return "gdb: " + error + "\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (text.size() < (1u << 20)) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(gdb, SIGKILL);
  ::waitpid(gdb, nullptr, 0);
  return text;
}

// One standard-file step of the child: `path` opened as `fd`, else `from` put on `fd`.
struct FileStep {
  int fd = -1;
  int from = -1;
  const char* path = nullptr;
  int flags = 0;
};

// The child of CloneIntoPidNamespace, between clone and exec: as in posix_spawn's child, only
// system calls on what was made ready before. Writes exec's errno to `report` when it fails.
[[noreturn]] void ChildFailed(int report) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp,
                            const std::vector<FileStep>& steps, bool own_group, int report) {
  auto fail = [report] { ChildFailed(report); };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (own_group && ::setpgid(0, 0) != 0) fail();
  for (const auto& s : steps) {
    if (s.path) {
      const int fd = ::open(s.path, s.flags, 0600);
      if (fd < 0) fail();
      if (fd != s.fd && (::dup2(fd, s.fd) != s.fd || ::close(fd) != 0)) fail();
    } else if (s.from == s.fd) {
      if (::fcntl(s.fd, F_SETFD, 0) != 0) fail();
    } else if (::dup2(s.from, s.fd) != s.fd) {
      fail();
    }
  }
  ::execve(path, argv, envp);
  ChildFailed(report);
}

// Starts the program as the first process of a new pid namespace: seen from here it has an
// ordinary pid, but nothing that lists the processes of this namespace finds it. Returns "" once
// the program runs, else why it could not start.
std::string CloneIntoPidNamespace(const char* path, char* const* argv, char* const* envp,
                                  const std::vector<FileStep>& steps, bool own_group, pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  // The report's end must not be one the steps put something on.
  int top = 2;
  for (const auto& s : steps) top = std::max(top, s.fd);
  const int report = ::fcntl(fds[1], F_DUPFD_CLOEXEC, top + 1);
  ::close(fds[1]);
  if (report < 0) {
    ::close(fds[0]);
    return std::string("fcntl: ") + std::strerror(errno);
  }
  // Like fork, without the fork handlers, which may take locks that the test's other threads held.
  pid = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid == 0) {
    ::close(fds[0]);
    ExecChild(path, argv, envp, steps, own_group, report);
  }
  const int clone_errno = errno;
  ::close(report);
  if (pid < 0) {
    ::close(fds[0]);
    return std::string("clone: ") + std::strerror(clone_errno);
  }
  // The pipe closes on exec; an errno before that is exec's (or a step's) failure.
  int err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return std::strerror(err);
  }
  return "";
}

}  // namespace

pid_t SpawnChild(const ChildSpec& spec, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = spec.program + ": " + why;
    return pid_t{-1};
  };
  const std::string path = Resolve(spec.program);
  if (path.empty()) return fail("not found in PATH");

  std::vector<std::string> args{spec.argv0.empty() ? spec.program : spec.argv0};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::set<std::string> replaced(spec.unset.begin(), spec.unset.end());
  for (const auto& e : spec.env) replaced.insert(NameOf(e));
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!replaced.contains(NameOf(*e))) env.emplace_back(*e);
  }
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The descriptors first: the standard files opened after them can't take their numbers.
  std::vector<FileStep> steps;
  for (const auto& [from, to] : spec.fds) steps.push_back({.fd = to, .from = from});
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  if (!spec.stdin_path.empty())
    steps.push_back({.fd = 0, .path = spec.stdin_path.c_str(), .flags = O_RDONLY});
  if (!spec.stdout_path.empty())
    steps.push_back({.fd = 1, .path = spec.stdout_path.c_str(), .flags = kWrite});
  if (!spec.stderr_path.empty()) {
    if (spec.stderr_path == spec.stdout_path)
      steps.push_back({.fd = 2, .from = 1});
    else
      steps.push_back({.fd = 2, .path = spec.stderr_path.c_str(), .flags = kWrite});
  }

  if (spec.own_pid_namespace) {
    pid_t pid = -1;
    if (std::string why =
            CloneIntoPidNamespace(path.c_str(), argv.data(), envp.data(), steps, spec.own_group, pid);
        !why.empty())
      return fail(why);
    return pid;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& s : steps) {
    if (s.path)
      posix_spawn_file_actions_addopen(&actions, s.fd, s.path, s.flags, 0600);
    else
      posix_spawn_file_actions_adddup2(&actions, s.from, s.fd);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program starts as a fresh one would: no signal blocked, every handler at its default.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

int RunChild(const ChildSpec& spec) {
  const pid_t pid = SpawnChild(spec);
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DescribeProcess(pid_t pid) {
  std::ostringstream out;
  if (pid <= 0) return "no process\n";
  // A child of ours that has ended: how, without reaping it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid) {
    out << "process " << pid << " has ended: "
        << (info.si_code == CLD_EXITED ? "exit " + std::to_string(info.si_status)
                                       : "signal " + std::to_string(info.si_status))
        << "\n";
    return out.str();
  }
  DescribeOne(pid, "", out);
  std::vector<pid_t> below;
  Descendants(pid, below);
  for (pid_t p : below) DescribeOne(p, "  ", out);
  const std::string bt = Backtraces(pid);
  if (!bt.empty()) out << "gdb, process " << pid << ":\n" << bt;
  return out.str();
}

pid_t EndedProcessId() {
  const pid_t pid = SpawnChild({.program = "true"});
  if (pid > 0 && ::waitpid(pid, nullptr, 0) != pid) return -1;
  return pid;
}

int ThreadsOfThisProcess() {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace orvek
