#include "updater/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "paths/paths.h"
#include "servicemanager/servicemanager.h"
#include "telemetry/telemetry.h"
#include "updater/feed.h"

namespace orvek::updater {
namespace {

namespace fs = std::filesystem;

// The start-up report reads at most this much of the end of the installation log.
constexpr std::uintmax_t kLogTail = 1 << 20;

fs::path StatePath(std::string_view name) { return paths::StateDir() / std::string(name); }

std::mutex& HealthMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by HealthMutex().
std::string& ServiceHealthURL() {
  static std::string url = internal::HealthURL("127.0.0.1:4700", 4700);
  return url;
}

struct LastUpdateResult {
  std::string from;
  std::string to;
  base::Timestamp finished_at;
};

base::Result<LastUpdateResult> DecodeResult(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  try {
    LastUpdateResult r;
    base::ReadMember(*j, "from", r.from);
    base::ReadMember(*j, "to", r.to);
    base::ReadMember(*j, "finishedAt", r.finished_at);
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}

// The installer this process started last: until it has taken its lock, only its process says
// that it runs.
struct StartedInstaller {
  std::mutex mu;
  fs::path lock;                             // Guarded by mu; empty when none.
  pid_t pid = 0;                             // Guarded by mu; 0 when not known.
  std::chrono::steady_clock::time_point at;  // Guarded by mu.
};
StartedInstaller& Started() {
  static auto* started = new StartedInstaller;
  return *started;
}

// Whether a live process (an installer, or a repair) holds the installer's lock on the state folder.
// When none does, the lock is taken, shared, for an instant; the installer waits a moment for it.
bool InstallerLockHeld() {
  const int fd = ::open(paths::StateDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The installation's result may be reported: no installer runs, and its record is gone (it ended)
// or says retiring (its new version proved itself). A record that names an unfinished step, or
// that can't be read, leaves the result to the repair before the next start.
bool InstallationProven() {
  if (InstallerLockHeld()) return false;
  const fs::path record = StatePath(kRecordName);
  auto text = base::ReadFile(record);
  if (!text) {
    std::error_code ec;
    return fs::symlink_status(record, ec).type() == fs::file_type::not_found;
  }
  return text->starts_with("step=retiring\n") && text->ends_with("\nend\n");
}

using Emit = std::function<void(std::string_view level, std::string_view text)>;

void EmitToCloud(std::string_view level, std::string_view text) { telemetry::EmitUpdate(level, text); }

// "Обновление установлено <from> → <to>" for a result the installation proved; then the result goes,
// once the line is durably in the cloud event log's buffer, so that no power cut loses it. A result
// that doesn't parse goes without a line.
void ReportProvenResult(const Emit& emit) {
  // The start-up report and an installation's start may both come here.
  static auto* mu = new std::mutex;
  std::lock_guard lock(*mu);
  const fs::path result = StatePath(kLastResultName);
  auto text = base::ReadFile(result);
  if (!text || !InstallationProven()) return;
  if (auto r = DecodeResult(*text); r && !base::TrimView(r->to).empty()) {
    std::string from = base::Trim(r->from);
    if (from.empty()) from = "unknown";
    emit("INFO", FormatUpdateMessage("Обновление установлено", from, base::Trim(r->to)));
    telemetry::WaitIdle();
    telemetry::SyncBuffer();
  }
  std::error_code ec;
  fs::remove(result, ec);
  (void)base::SyncDir(paths::StateDir());
}

// Creates the apply lock, or renews its time when it is there (never through a link).
bool TouchLock(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool ok = ::futimens(fd, nullptr) == 0;
  ::close(fd);
  return ok;
}

base::Status ApplyZip(const std::string& zip, const InstallOptions& options) {
  if (InstallInProgress()) return std::unexpected(base::Error("apply-update already in progress"));
  if (auto st = paths::EnsureLayout(); !st) return st;
  const fs::path script = paths::UpdatesDir() / std::string(kBootstrapName);
  if (auto st = internal::WriteBootstrapIfChanged(script, BootstrapScript()); !st)
    return std::unexpected(base::Wrap("write bootstrap", st.error()));
  // The repair before the service's next start must know this script's record.
  if (auto st = WriteRepairScript(paths::StateDir()); !st)
    return std::unexpected(base::Wrap("write repair", st.error()));
  // A result still waiting for its report would be replaced or deleted by the new installer.
  ReportProvenResult(EmitToCloud);
  const fs::path log = StatePath(kInstallLogName);
  internal::AppendApplyLog(log, "spawning apply-update zip=" + zip);

  const fs::path root = options.install_root.empty() ? paths::InstallRoot() : options.install_root;
  const std::string unit = options.service_unit.empty()
                               ? std::string(servicemanager::kServiceName) + ".service"
                               : options.service_unit;
  std::string health = options.health_url;
  if (health.empty()) {
    std::lock_guard lock(HealthMutex());
    health = ServiceHealthURL();
  }
  // Run through the shell, never executed directly: the updates folder need not allow execution.
  const std::vector<std::string> argv = {"/bin/sh",        script.string(),
                                         "-ZipPath",       zip,
                                         "-LogPath",       log.string(),
                                         "-InstallRoot",   root.string(),
                                         "-ServiceUnit",   unit,
                                         "-Systemctl",     options.systemctl,
                                         "-HealthURL",     health,
                                         "-HealthWait",    std::to_string(options.health_wait.count()),
                                         "-SettleSeconds", std::to_string(options.settle.count())};
  // The installation counts as running from here, before the script takes its lock: until then the
  // updater's clean-up would see a package nothing needs.
  const fs::path lock = StatePath(kApplyLockName);
  const bool marked = TouchLock(lock);
  auto pid = internal::StartDetached(argv, options);
  if (!pid) {
    if (marked) {
      std::error_code ec;
      fs::remove(lock, ec);
    }
    internal::AppendApplyLog(log, "spawn failed: " + pid.error().message());
    return std::unexpected(base::Wrap("start apply-update", pid.error()));
  }
  if (marked) {
    std::lock_guard started(Started().mu);
    Started().lock = lock;
    Started().pid = *pid;
    Started().at = std::chrono::steady_clock::now();
  }
  internal::AppendApplyLog(log, "spawned pid=" + std::to_string(*pid));
  return {};
}

// The last kLogTail bytes of the log (from a line start), or nothing when it can't be read.
std::optional<std::string> ReadLogTail(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    const std::uintmax_t from = size > kLogTail ? size - kLogTail : 0;
    out.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (from > 0) out.erase(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Status ApplyPackage(std::string_view path, const InstallOptions& options) {
  const std::string p = base::Trim(path);
  if (p.empty()) return std::unexpected(base::Error("empty package path"));
  const std::string ext = internal::PackageExtension(p);
  if (ext == ".exe") {
    auto pid = internal::StartDetached({p}, options);
    if (!pid) return std::unexpected(pid.error());
    return {};
  }
  if (ext == ".zip") return ApplyZip(p, options);
  return std::unexpected(base::Errorf("unsupported package type {}", base::Quote(ext)));
}

std::vector<std::string> RepairCommand(const fs::path& state_dir, const fs::path& install_root) {
  return {"/bin/sh",
          (state_dir / std::string(kRepairScriptName)).string(),
          "-Repair",
          "-LogPath",
          (state_dir / std::string(kInstallLogName)).string(),
          "-InstallRoot",
          install_root.string()};
}

base::Status WriteRepairScript(const fs::path& state_dir) {
  return internal::WriteBootstrapIfChanged(state_dir / std::string(kRepairScriptName), BootstrapScript());
}

void SetServiceAddress(std::string_view addr, int port) {
  std::lock_guard lock(HealthMutex());
  ServiceHealthURL() = internal::HealthURL(addr, port);
}

base::Status CheckPackageType(std::string_view path) {
  const std::string ext = internal::PackageExtension(path);
  if (ext == ".zip") return {};
  if (ext == ".exe") {
    const auto sep = path.find_last_of("/\\");
    const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    return std::unexpected(
        base::Errorf("release {} is a Windows installer: this player installs zip packages", base::Trim(name))
            .WithKind(base::ErrorKind::kInvalidArgument));
  }
  return std::unexpected(base::Errorf("unsupported package type {}", base::Quote(ext))
                             .WithKind(base::ErrorKind::kInvalidArgument));
}

bool InstallInProgress() {
  std::error_code ec;
  const fs::path lock = StatePath(kApplyLockName);
  const auto changed = fs::last_write_time(lock, ec);
  if (ec) return false;
  const auto age = fs::file_time_type::clock::now() - changed;
  if (age >= kApplyLockFresh) return false;
  {
    // An installer this process has just started may not have taken its lock yet.
    std::lock_guard started(Started().mu);
    const StartedInstaller& s = Started();
    if (s.lock == lock && std::chrono::steady_clock::now() - s.at < kInstallerStartGrace &&
        (s.pid <= 0 || ::kill(s.pid, 0) == 0 || errno == EPERM))
      return true;
  }
  return InstallerLockHeld();
}

void EmitStartupResult(const StartupReportOptions& options) {
  const Emit emit = options.emit ? options.emit : Emit(EmitToCloud);
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();

  // An installer that restarted this service still decides whether this version stays: what it
  // leaves behind is read once it has ended. A stop ends the wait, and the next start reports.
  const base::SteadyTime give_up = clock.Steady() + kApplyLockFresh;
  while (InstallerLockHeld()) {
    if (clock.Steady() >= give_up) return;
    if (!clock.SleepFor(options.ctx, std::chrono::seconds(1))) return;
  }
  ReportProvenResult(emit);

  const fs::path log = StatePath(kInstallLogName);
  std::error_code ec;
  const auto changed = fs::last_write_time(log, ec);
  if (ec) return;
  const auto changed_sys = std::chrono::file_clock::to_sys(changed);
  if (clock.Now() - changed_sys > kInstallLogRecent) return;
  auto text = ReadLogTail(log);
  if (!text) return;
  if (std::string err = internal::RecentInstallError(*text); !err.empty())
    emit("ERROR", "Ошибка установки: " + err);
}

namespace internal {

std::string PackageExtension(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return base::Lower(path.substr(dot));
}

std::string HealthURL(std::string_view addr, int port) {
  std::string_view host = base::TrimView(addr);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string h(host);
  // A listener on every address answers on loopback too.
  if (h.empty() || h == "0.0.0.0") h = "127.0.0.1";
  if (h == "::") h = "::1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port) + "/healthz";
}

void AppendApplyLog(const fs::path& log, std::string_view message) {
  if (!paths::EnsureLayout()) return;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const std::string line =
      base::FormatRFC3339(std::chrono::system_clock::now()) + " service: " + std::string(message) + "\r\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

base::Status WriteBootstrapIfChanged(const fs::path& path, std::string_view bytes) {
  if (auto current = base::ReadFile(path); current && *current == bytes) return {};
  return base::WriteFileAtomic(path, bytes, {.mode = 0644});
}

std::string RecentInstallError(std::string_view log_text) {
  while (!log_text.empty()) {
    const auto nl = log_text.rfind('\n', log_text.size() - 1);
    std::string_view line = nl == std::string_view::npos ? log_text : log_text.substr(nl + 1);
    log_text = nl == std::string_view::npos ? std::string_view() : log_text.substr(0, nl);
    line = base::TrimView(line);
    if (line.empty()) continue;
    const std::string lower = base::Lower(line);
    if (lower.find("apply-update done") != std::string::npos ||
        lower.find("installed to") != std::string::npos)
      return {};
    if (const auto at = lower.find("error:"); at != std::string::npos) return base::Trim(line.substr(at + 6));
  }
  return {};
}

}  // namespace internal
}  // namespace orvek::updater
