// Starting an installer so that it outlives the service: systemd stops the service's whole unit,
// and a stop from a terminal reaches its whole process group.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "updater/install.h"

extern char** environ;

namespace orvek::updater::internal {
namespace {

// `name` itself when it holds a "/", else its first executable match on PATH; "" when none.
std::string FindProgram(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto sep = rest.find(':');
    std::string dir(rest.substr(0, sep));
    if (dir.empty()) dir = ".";
    if (std::string candidate = dir + "/" + name; executable(candidate)) return candidate;
    if (sep == std::string_view::npos) return {};
    rest.remove_prefix(sep + 1);
  }
}

// What the grandchild tells the service through the pipe.
struct Message {
  char kind;  // 'P': the installer's pid; 'E': exec failed with `value` as errno
  int value;
};

void WriteMessage(int fd, char kind, int value) {
  const Message m{kind, value};
  (void)!::write(fd, &m, sizeof m);
}

// In the child, before exec: default dispositions and an empty mask (the service blocks its stop
// signals and may ignore others), and every inherited descriptor closed at exec.
void ResetProcessState() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

base::Result<pid_t> StartInNewSession(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(base::Error("start: no program"));
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    return std::unexpected(
        base::Errorf("start {}: {}", argv[0], base::ErrnoText(ENOENT)).WithKind(base::ErrorKind::kNotFound));
  }
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return std::unexpected(base::Error::FromErrno("open", "/dev/null", errno));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(devnull);
    return std::unexpected(base::Error::FromErrno("pipe", "", err));
  }

  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(devnull);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::unexpected(base::Error::FromErrno("fork", "", err));
  }
  if (child == 0) {
    ::close(pipefd[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      WriteMessage(pipefd[1], 'E', errno);
      ::_exit(1);
    }
    if (grandchild > 0) {
      WriteMessage(pipefd[1], 'P', static_cast<int>(grandchild));
      ::_exit(0);
    }
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    if (::chdir("/") != 0) {
      // Nothing depends on the working folder; it only keeps no folder of the installation busy.
    }
    ResetProcessState();
    ::execve(program.c_str(), args.data(), environ);
    WriteMessage(pipefd[1], 'E', errno);
    ::_exit(127);
  }

  ::close(pipefd[1]);
  ::close(devnull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches its end once the installer has run exec (its end closes on exec) or failed.
  pid_t pid = 0;
  int exec_errno = 0;
  Message m{};
  while (true) {
    const ssize_t n = ::read(pipefd[0], &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == 'P') pid = m.value;
    if (m.kind == 'E') exec_errno = m.value;
  }
  ::close(pipefd[0]);
  if (exec_errno != 0 || pid <= 0) {
    return std::unexpected(
        base::Errorf("start {}: {}", argv[0], base::ErrnoText(exec_errno ? exec_errno : ECHILD)));
  }
  return pid;
}

base::Result<pid_t> StartTransientUnit(const std::vector<std::string>& argv, const InstallOptions& options) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string unit = fmt::format("orvek-player-apply-update-{}", ms);
  auto run = base::RunProcess(
      base::Background(), {.argv = TransientUnitArgv(argv, options, unit), .timeout = options.start_timeout});
  if (!run) return std::unexpected(run.error());
  if (auto st = base::ExitStatus(*run); !st) {
    std::string why = base::Trim(run->err);
    return std::unexpected(
        base::Errorf("{}: {}{}", options.systemd_run, st.error(), why.empty() ? "" : ": " + why));
  }
  base::Logf("updater: the installer runs as the transient unit {}", unit);
  // The installer's own pid, for the log; 0 when systemd can't say.
  auto show = base::RunProcess(base::Background(),
                               {.argv = {options.systemctl, "show", "--property=MainPID", "--value", unit},
                                .timeout = std::chrono::seconds(10)});
  if (show && base::ExitStatus(*show)) return static_cast<pid_t>(std::atoi(base::Trim(show->out).c_str()));
  return 0;
}

}  // namespace

std::vector<std::string> TransientUnitArgv(const std::vector<std::string>& argv,
                                           const InstallOptions& options, std::string_view unit) {
  std::vector<std::string> out = {options.systemd_run,
                                  "--quiet",
                                  "--collect",
                                  "--no-ask-password",
                                  "--service-type=exec",
                                  "--unit=" + std::string(unit),
                                  "--description=Orvek player update",
                                  "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Result<pid_t> StartDetached(const std::vector<std::string>& argv, const InstallOptions& options) {
  Launch how = options.launch;
  if (how == Launch::kAuto) {
    const bool under_systemd = std::getenv("INVOCATION_ID") != nullptr;
    how = ::geteuid() == 0 && under_systemd && !FindProgram(options.systemd_run).empty()
              ? Launch::kTransientUnit
              : Launch::kNewSession;
  }
  if (how == Launch::kTransientUnit) return StartTransientUnit(argv, options);
  return StartInNewSession(argv);
}

}  // namespace orvek::updater::internal
