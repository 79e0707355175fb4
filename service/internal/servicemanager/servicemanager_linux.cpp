#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/process.h"
#include "servicediag/servicediag.h"
#include "servicemanager/servicemanager.h"

namespace orvek::servicemanager {
namespace {

namespace fs = std::filesystem;

std::string UnitName() { return std::string(kServiceName) + ".service"; }

// One argument of a unit file command line: quoted, with the characters systemd would expand
// (specifiers, variables) and the quoting ones escaped.
std::string QuoteUnitArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

base::Result<std::string> Systemctl(const SystemdSetup& setup, std::vector<std::string> args) {
  std::vector<std::string> argv{setup.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  auto r = base::RunProcess(base::Background(), {.argv = argv, .timeout = setup.command_timeout});
  if (!r) return std::unexpected(base::Wrap(what, r.error()));
  if (auto st = base::ExitStatus(*r); !st) {
    std::string detail = r->err.empty() ? r->out : r->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    std::string msg = r->timed_out ? "timed out" : st.error().message();
    if (!detail.empty()) msg += ": " + detail;
    return std::unexpected(base::Errorf("{}: {}", what, msg));
  }
  return r->out;
}

base::Result<fs::path> ProgramPath(const SystemdSetup& setup) {
  if (!setup.program.empty()) return setup.program;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(base::Errorf("program path: {}", ec.message()));
  return p;
}

// "ExecStartPre=-..." for `argv` ("-": a failing repair must not keep a sound installation from
// starting); "" when empty.
std::string PreStartLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  std::string line = "ExecStartPre=-";
  for (std::size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + QuoteUnitArg(argv[i]);
  return line + "\n";
}

base::Status AlreadyExists() {
  return std::unexpected(
      base::Errorf("service \"{}\" already exists", kServiceName).WithKind(base::ErrorKind::kAlreadyExists));
}

// Stop signals, handed out by one thread that waits for them.
class SignalHub {
 public:
  static SignalHub& Get() {
    static auto* hub = new SignalHub();  // never destroyed: its thread lives as long as the process
    return *hub;
  }

  int Subscribe(std::function<void(int)> fn) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    subs_[++next_] = std::move(fn);
    return next_;
  }

  void Unsubscribe(int id) {
    std::lock_guard lock(mu_);
    subs_.erase(id);
  }

 private:
  static sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  void Loop() {
    sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::map<int, std::function<void(int)>> subs;
      {
        std::lock_guard lock(mu_);
        subs = subs_;
      }
      for (auto& [id, fn] : subs) fn(sig);
    }
  }

  std::mutex mu_;
  std::map<int, std::function<void(int)>> subs_;
  int next_ = 0;
  bool started_ = false;
};

std::mutex& NotifyMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& NotifySocket() {
  static std::optional<std::string> socket;
  return socket;
}

// Tells systemd about the service's state (the notify protocol: one datagram per message).
void SdNotify(std::string_view message) {
  std::string path;
  {
    std::lock_guard lock(NotifyMutex());
    if (!NotifySocket() || NotifySocket()->empty()) return;
    path = *NotifySocket();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
  ::close(fd);
}

}  // namespace

std::string UnitText(const fs::path& program, const std::vector<std::string>& pre_start) {
  std::string text;
  text += "# " + std::string(kDescription) + "\n";
  text += "[Unit]\n";
  text += "Description=" + std::string(kDisplayName) + "\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += PreStartLine(pre_start);
  text += "ExecStart=" + QuoteUnitArg(program.string()) + "\n";
  text += "Environment=" + QuoteUnitArg("ORVEK_PLAYER_DATA=" + std::string(kServiceDataRoot)) + "\n";
  // The display program and the update installer must outlive a stop of the service.
  text += "KillMode=process\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=10\n";
  text += "TimeoutStopSec=15\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

base::Status Install(const SystemdSetup& setup) {
  auto program = ProgramPath(setup);
  if (!program) return std::unexpected(program.error());
  const fs::path unit = setup.unit_dir / UnitName();
  if (std::error_code ec; fs::exists(unit, ec)) return AlreadyExists();
  auto state = Systemctl(setup, {"show", "--property=LoadState", "--value", UnitName()});
  if (!state) return std::unexpected(state.error());
  std::string load_state = *state;
  while (!load_state.empty() && (load_state.back() == '\n' || load_state.back() == ' '))
    load_state.pop_back();
  if (!load_state.empty() && load_state != "not-found") return AlreadyExists();

  if (auto st = base::WriteFileAtomic(unit, UnitText(*program, setup.pre_start), {.mode = 0644}); !st)
    return st;
  auto undo = [&] {
    std::error_code ec;
    fs::remove(unit, ec);
    (void)Systemctl(setup, {"daemon-reload"});
  };
  if (auto r = Systemctl(setup, {"daemon-reload"}); !r) {
    undo();
    return std::unexpected(r.error());
  }
  if (auto r = Systemctl(setup, {"enable", UnitName()}); !r) {
    undo();
    return std::unexpected(r.error());
  }
  return {};
}

base::Result<bool> AddPreStart(const SystemdSetup& setup) {
  if (setup.pre_start.empty()) return false;
  const fs::path unit = setup.unit_dir / UnitName();
  auto text = base::ReadFile(unit);
  if (!text) {
    if (std::error_code ec; !fs::exists(unit, ec) && !ec) return false;
    return std::unexpected(text.error());
  }
  if (!text->starts_with("# " + std::string(kDescription) + "\n")) return false;
  if (text->find("\nExecStartPre=") != std::string::npos) return false;
  const auto at = text->find("\nExecStart=");
  if (at == std::string::npos) return false;
  std::string updated = *text;
  updated.insert(at + 1, PreStartLine(setup.pre_start));
  if (auto st = base::WriteFileAtomic(unit, updated, {.mode = 0644}); !st) return std::unexpected(st.error());
  if (auto r = Systemctl(setup, {"daemon-reload"}); !r) return std::unexpected(r.error());
  return true;
}

base::Status Uninstall(const SystemdSetup& setup) {
  const fs::path unit = setup.unit_dir / UnitName();
  if (std::error_code ec; !fs::exists(unit, ec)) {
    return std::unexpected(
        base::Errorf("service \"{}\" is not installed", kServiceName).WithKind(base::ErrorKind::kNotFound));
  }
  if (auto r = Systemctl(setup, {"disable", UnitName()}); !r) return std::unexpected(r.error());
  if (std::error_code ec; !fs::remove(unit, ec) && ec) {
    return std::unexpected(base::Errorf("remove {}: {}", unit.string(), ec.message()));
  }
  if (auto r = Systemctl(setup, {"daemon-reload"}); !r) return std::unexpected(r.error());
  return {};
}

base::Status RequestStop(const SystemdSetup& setup) {
  if (auto r = Systemctl(setup, {"stop", "--no-block", UnitName()}); !r) return std::unexpected(r.error());
  return {};
}

base::Result<bool> HasSystemdNotifySocket() {
  std::lock_guard lock(NotifyMutex());
  if (!NotifySocket()) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    NotifySocket() = socket ? std::string(socket) : std::string();
    ::unsetenv("NOTIFY_SOCKET");
  }
  return !NotifySocket()->empty();
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext NotifyStopSignals(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  int id = SignalHub::Get().Subscribe([cancel = cancel](int) { cancel(); });
  return SignalContext{ctx, [id] { SignalHub::Get().Unsubscribe(id); }};
}

namespace internal {

RunOutcome RunUnderManager(Body run, const StopHook& subscribe_stop,
                           const std::function<void(std::string_view)>& notify,
                           std::chrono::milliseconds grace) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> result;
    bool stop = false;
    bool ready = false;
  };
  auto shared = std::make_shared<Shared>();
  auto [ctx, cancel] = base::WithCancel(base::Background());

  // A stop may come while the service is still starting.
  auto release = subscribe_stop([shared] {
    std::lock_guard lock(shared->mu);
    shared->stop = true;
    shared->cv.notify_all();
  });

  // Ready only when the body says so: systemd then counts a start that fails before it as a failed
  // start, and an installer restarting the service learns that the new version did not come up.
  // Under the lock, so READY=1 never follows STOPPING=1.
  ReadyFunc ready = [shared, notify] {
    std::lock_guard lock(shared->mu);
    if (shared->ready || shared->stop) return;
    shared->ready = true;
    notify("READY=1");
  };

  // The body runs on its own thread so a stop request is answered even when it hangs; the thread
  // owns what it uses, since it may outlive this call.
  servicediag::StartTask("winsvc.execute", [shared, run = std::move(run), ctx = ctx, ready] {
    base::Status st = run(ctx, ready);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(st);
    shared->cv.notify_all();
  }).detach();

  RunOutcome outcome;
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->stop || shared->result.has_value(); });
  if (shared->result && !shared->stop) {
    if (!*shared->result) {
      base::Logf("service run: {}", shared->result->error());
      outcome.status = *shared->result;
      outcome.logged = true;
    }
  } else {
    lock.unlock();
    base::Logf("winsvc: received stop cmd={}", 1);
    notify("STOPPING=1");
    cancel();
    lock.lock();
    outcome.abandoned = !shared->cv.wait_for(lock, grace, [&] { return shared->result.has_value(); });
  }
  lock.unlock();
  if (release) release();
  cancel();
  return outcome;
}

}  // namespace internal

RunOutcome RunService(Body run) {
  auto service = HasSystemdNotifySocket();
  if (!service) return RunOutcome{.status = std::unexpected(service.error())};
  if (!*service) return RunOutcome{.status = run(base::Background(), [] {})};
  return internal::RunUnderManager(
      std::move(run),
      [](std::function<void()> on_stop) -> std::function<void()> {
        int id = SignalHub::Get().Subscribe([on_stop = std::move(on_stop)](int sig) {
          if (sig == SIGTERM) on_stop();
        });
        return [id] { SignalHub::Get().Unsubscribe(id); };
      },
      SdNotify, std::chrono::seconds(10));
}

}  // namespace orvek::servicemanager
