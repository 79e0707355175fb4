#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>

extern char** environ;

namespace orvek::base {
namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0], w = fds[1];
    return true;
  }
  void CloseRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string SignalName(int sig) {
  const char* name = ::sigdescr_np(sig);
  if (!name) return "signal " + std::to_string(sig);
  std::string text = name;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty())
    return std::unexpected(Error("start: no program given"));
  const std::string& program = options.argv[0];
  if (auto err = ctx.Err()) return std::unexpected(*err);

  Pipe out, err, in;
  if (!out.Open() || !err.Open() || (options.stdin_data && !in.Open())) {
    return std::unexpected(Error::FromErrno("start", program, errno));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions_, out.w, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions_, err.w, STDERR_FILENO);
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&setup.actions_, in.r, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions_, options.cwd.c_str());

  // The service blocks its stop signals in every thread; the child must not inherit that.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&setup.attr_, &empty);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(),
                          options.env ? envp.data() : environ);
  if (rc != 0) return std::unexpected(Error::FromErrno("start", program, rc));
  out.CloseWrite();
  err.CloseWrite();
  in.CloseRead();

  // Wakes the poll below when ctx ends.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (wake >= 0) {
    on_cancel.emplace(ctx.token(), std::function<void()>([wake] {
                        std::uint64_t one = 1;
                        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
                      }));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  SetNonBlocking(out.r);
  SetNonBlocking(err.r);
  if (in.w >= 0) SetNonBlocking(in.w);

  ProcessResult result;
  std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (in.w >= 0 && to_write.empty()) in.CloseWrite();

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> drain_until;  // output grace after exit
  bool exited = false, killed = false, canceled = false;
  int status = 0;

  auto kill_group = [&] {
    if (!killed && !exited) ::kill(-pid, SIGKILL);
    killed = true;
  };
  auto try_reap = [&] {
    if (exited) return;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  };
  auto append = [&](int& fd, std::string& sink) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::size_t room = options.max_output > sink.size() ? options.max_output - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
      return;
    }
  };

  while (true) {
    try_reap();
    if (exited && out.r < 0 && err.r < 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (exited && drain_until && now >= *drain_until) break;  // a grandchild keeps the pipes open
    if (!canceled && ctx.Done()) {
      canceled = true;
      kill_group();
    }
    if (!killed && options.timeout.count() > 0 && now - start >= options.timeout) {
      result.timed_out = true;
      kill_group();
    }

    pollfd fds[5];
    nfds_t n = 0;
    if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
    if (wake >= 0 && !canceled) fds[n++] = {wake, POLLIN, 0};
    if (pidfd >= 0 && !exited) fds[n++] = {pidfd, POLLIN, 0};

    int wait_ms = (pidfd >= 0 || exited) ? 1000 : 20;
    auto limit = [&](std::chrono::steady_clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, wait_ms));
    };
    if (!killed && options.timeout.count() > 0) limit(start + options.timeout);
    if (drain_until) limit(*drain_until);
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;

    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out.r) {
        append(out.r, result.out);
      } else if (fds[i].fd == err.r) {
        append(err.r, result.err);
      } else if (fds[i].fd == in.w) {
        ssize_t w = ::write(in.w, to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.CloseWrite();
      }
    }
  }
  if (!exited) {
    // Only a failed poll leaves the loop early; never leave the program behind.
    kill_group();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  on_cancel.reset();
  if (wake >= 0) ::close(wake);
  if (pidfd >= 0) ::close(pidfd);

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  if (canceled) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
  }
  return result;
}

Status ExitStatus(const ProcessResult& result) {
  if (result.term_signal != 0) return std::unexpected(Errorf("signal: {}", SignalName(result.term_signal)));
  if (result.exit_code != 0) return std::unexpected(Errorf("exit status {}", result.exit_code));
  return {};
}

}  // namespace orvek::base
