#include "servicediag/servicediag.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/atomic_file.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "base/write_health.h"
#include "filelog/filelog.h"
#include "paths/paths.h"
#include "servicediag/crash.h"
#include "version/version.h"

namespace orvek::servicediag {
namespace {

using nlohmann::ordered_json;

std::mutex& ProcessMutex() {
  static std::mutex mu;
  return mu;
}

CloudLogFunc& ProcessCloudLog() {
  static CloudLogFunc fn;
  return fn;
}

// Created by OnStartup and kept until the process ends: job hooks may run until then.
std::atomic<internal::Diagnostics*> g_diag{nullptr};

std::string Demangle(const std::string& frame) {
  // "binary(_ZN5orvek3FooEv+0x1f) [0x55d1...]": demangle the part between '(' and '+'.
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !demangled) return frame;
  std::string out = frame.substr(0, open + 1) + demangled + frame.substr(plus);
  std::free(demangled);
  return out;
}

ordered_json JobSnapJson(const std::string& name, SysTime at, std::int64_t duration_ms,
                         const std::string& error) {
  ordered_json j;
  j["name"] = name;
  j["at"] = base::FormatRFC3339Nano(at);
  if (duration_ms != 0) j["durationMs"] = duration_ms;
  if (!error.empty()) j["error"] = error;
  return j;
}

// A list of names the way the post-mortem line prints it: "[a b]".
std::string NameList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// The parts of a previous snapshot the post-mortem needs; nullopt when it doesn't count.
struct PreviousRun {
  std::int64_t pid = 0;
  base::Timestamp heartbeat_at;
  std::string runtime_version;
  std::vector<std::string> in_flight;
  std::string last_completed;
  ordered_json raw;
};

template <class T>
bool ReadField(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    it->get_to(out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<PreviousRun> ReadSnapshot(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto parsed = base::ParseOrderedJson(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PreviousRun run;
  run.raw = *parsed;
  if (!ReadField(run.raw, "pid", run.pid) || !ReadField(run.raw, "heartbeatAt", run.heartbeat_at) ||
      !ReadField(run.raw, "runtimeVersion", run.runtime_version) ||
      !ReadField(run.raw, "inFlightJobs", run.in_flight)) {
    return std::nullopt;
  }
  if (auto it = run.raw.find("lastCompletedJob"); it != run.raw.end() && it->is_object()) {
    if (!ReadField(*it, "name", run.last_completed)) return std::nullopt;
  }
  if (run.pid == 0 || run.heartbeat_at.IsZero()) return std::nullopt;
  return run;
}

struct Marker {
  std::int64_t pid = 0;
  base::Timestamp at;
};

std::optional<Marker> ReadMarker(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto parsed = base::ParseOrderedJson(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Marker m;
  if (!ReadField(*parsed, "pid", m.pid) || !ReadField(*parsed, "at", m.at)) return std::nullopt;
  if (m.pid == 0 || m.at.IsZero()) return std::nullopt;
  return m;
}

}  // namespace

void SetCloudLog(CloudLogFunc fn) {
  std::lock_guard lock(ProcessMutex());
  ProcessCloudLog() = std::move(fn);
}

void OnStartup() {
  InstallCrashHandlers();
  internal::Diagnostics* diag = g_diag.load();
  if (!diag) {
    std::lock_guard lock(ProcessMutex());
    diag = new internal::Diagnostics({.clock = &base::RealClock(),
                                      .state_dir = paths::StateDir(),
                                      .pid = static_cast<int>(::getpid()),
                                      .service_version = [] { return version::String(); },
                                      .cloud_log = ProcessCloudLog()});
    g_diag.store(diag);
  }
  diag->OnStartup();
}

void JobStarted(std::string_view name, bool quiet) {
  if (auto* diag = g_diag.load()) diag->JobStarted(name, quiet);
}

void JobDone(std::string_view name, SysTime started_at, const base::Status& result, bool quiet) {
  if (auto* diag = g_diag.load()) diag->JobDone(name, started_at, result, quiet);
}

void NotifyShutdown(std::string_view reason) {
  if (auto* diag = g_diag.load()) diag->NotifyShutdown(reason);
}

std::jthread StartTask(std::string name, std::function<void()> work) {
  return std::jthread([name = std::move(name), work = std::move(work)] { internal::RunGuarded(name, work); });
}

void RecoverAndLog(std::string_view label) {
  LogPanic(label, DescribeException(std::current_exception()));
  crash::MarkPanicReported();
  throw;
}

void LogPanic(std::string_view label, std::string_view value) {
  base::Logf("panic in {}: {}\n{}", label, value, internal::CaptureStack());
  filelog::Sync();
}

std::string DescribeException(std::exception_ptr e) {
  if (!e) return "unknown panic";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown panic";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string out = "exception of type " + std::string(status == 0 && name ? name : type->name());
    std::free(name);
    return out;
  }
}

void InstallCrashHandlers() { crash::Install(); }

namespace internal {

void RunGuarded(const std::string& name, const std::function<void()>& work) {
  crash::UseSignalStackOnThisThread();
  try {
    work();
  } catch (...) {
    LogPanic(name, DescribeException(std::current_exception()));
    crash::AbortAfterPanic();
  }
}

std::string RuntimeVersion() {
  return fmt::format("gcc-{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
}

std::string OsName() { return "linux"; }

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u;
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
#endif
}

std::string CaptureStack(std::size_t max_bytes) {
  std::string out;
  for (const std::string& frame : crash::Frames()) {
    std::string line = Demangle(frame) + "\n";
    if (out.size() + line.size() > max_bytes) {
      out.append(line, 0, max_bytes - out.size());
      break;
    }
    out += line;
  }
  return out;
}

Diagnostics::Diagnostics(Options options) : options_(std::move(options)) {}

Diagnostics::~Diagnostics() {
  heartbeat_.request_stop();
  if (heartbeat_.joinable()) heartbeat_.join();
}

void Diagnostics::OnStartup() {
  if (heartbeat_.joinable()) {
    heartbeat_.request_stop();
    heartbeat_.join();
  }
  {
    std::lock_guard lock(mu_);
    started_at_ = options_.clock->Now();
    in_flight_.clear();
    running_ = true;
    dirty_ = false;
  }
  // What a run that died (or met a full disk) between writing a file and moving it into place
  // left behind; nothing else writes these names.
  for (const auto& target : {RuntimePath(), ExitPath(), LastDeathPath()})
    ::unlink((target.string() + ".tmp").c_str());
  PostMortem();
  base::Logf("service startup: version={} runtime={} pid={}", options_.service_version(), RuntimeVersion(),
             options_.pid);
  {
    std::lock_guard lock(mu_);
    WriteSnapshotLocked();
  }
  crash::SetLocalOffset(base::LocalOffsetAt(options_.clock->Now()));
  const base::SteadyTime first_beat = options_.clock->Steady() + options_.heartbeat;
  heartbeat_ = std::jthread([this, first_beat](std::stop_token stop) { HeartbeatLoop(stop, first_beat); });
}

void Diagnostics::HeartbeatLoop(std::stop_token stop, base::SteadyTime next_beat) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
  base::Clock& clock = *options_.clock;
  while (!ctx.Done()) {
    base::SteadyTime until = next_beat;
    {
      std::lock_guard lock(mu_);
      if (dirty_ && last_write_) until = std::min(until, *last_write_ + options_.min_rewrite);
    }
    wake_.WaitUntil(ctx, clock, until);
    if (ctx.Done()) break;
    std::lock_guard lock(mu_);
    if (!running_) break;
    const base::SteadyTime now = clock.Steady();
    if (now >= next_beat) {
      while (next_beat <= now) next_beat += options_.heartbeat;
      WriteSnapshotLocked();
      crash::SetLocalOffset(base::LocalOffsetAt(clock.Now()));
    } else if (dirty_ && (!last_write_ || now >= *last_write_ + options_.min_rewrite)) {
      WriteSnapshotLocked();
    }
  }
}

void Diagnostics::JobStarted(std::string_view name, bool quiet) {
  std::lock_guard lock(mu_);
  in_flight_.emplace(std::string(name), options_.clock->Now());
  if (!quiet) RequestSnapshotLocked();
}

void Diagnostics::JobDone(std::string_view name, SysTime started_at, const base::Status& result, bool quiet) {
  std::lock_guard lock(mu_);
  if (auto it = in_flight_.find(name); it != in_flight_.end()) in_flight_.erase(it);
  const SysTime now = options_.clock->Now();
  JobSnap snap{std::string(name), now,
               std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count(), ""};
  if (result) {
    last_completed_ = std::move(snap);
  } else {
    snap.error = result.error().message();
    last_error_ = std::move(snap);
  }
  if (!quiet) RequestSnapshotLocked();
}

void Diagnostics::NotifyShutdown(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      running_ = false;
      WriteSnapshotLocked();
      ordered_json marker;
      marker["pid"] = options_.pid;
      marker["at"] = base::FormatRFC3339Nano(options_.clock->Now());
      marker["reason"] = std::string(reason);
      WriteFile(ExitPath(), base::DumpCompact(marker));
    }
  }
  heartbeat_.request_stop();
  if (heartbeat_.joinable() && heartbeat_.get_id() != std::this_thread::get_id()) heartbeat_.join();
  filelog::Sync();
  base::Logf("service shutdown: {}", reason);
}

void Diagnostics::RequestSnapshotLocked() {
  if (!running_) return;  // after the exit marker, nothing may look newer than it
  const base::SteadyTime now = options_.clock->Steady();
  if (!last_write_ || now >= *last_write_ + options_.min_rewrite) {
    WriteSnapshotLocked();
    return;
  }
  dirty_ = true;
  wake_.Notify();
}

void Diagnostics::WriteSnapshotLocked() {
  const SysTime now = options_.clock->Now();
  ordered_json j;
  j["pid"] = options_.pid;
  j["serviceVersion"] = options_.service_version();
  j["runtimeVersion"] = RuntimeVersion();
  j["os"] = OsName();
  j["arch"] = ArchName();
  j["startedAt"] = base::FormatRFC3339Nano(started_at_);
  j["heartbeatAt"] = base::FormatRFC3339Nano(now);
  j["uptimeSec"] = std::chrono::duration_cast<std::chrono::seconds>(now - started_at_).count();
  if (!in_flight_.empty()) {
    std::set<std::string_view> names;
    for (const auto& [name, _] : in_flight_) names.insert(name);
    j["inFlightJobs"] = std::vector<std::string>(names.begin(), names.end());
  }
  if (last_completed_) {
    j["lastCompletedJob"] = JobSnapJson(last_completed_->name, last_completed_->at,
                                        last_completed_->duration_ms, last_completed_->error);
  }
  if (last_error_) {
    j["lastErrorJob"] =
        JobSnapJson(last_error_->name, last_error_->at, last_error_->duration_ms, last_error_->error);
  }
  WriteFile(RuntimePath(), base::DumpCompact(j));
  last_write_ = options_.clock->Steady();
  dirty_ = false;
}

void Diagnostics::WriteFile(const std::filesystem::path& path, const std::string& data) {
  const std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0;
  int err = errno;
  if (ok) {
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        err = n < 0 ? errno : EIO;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    const base::Error cause = base::Error::FromErrno(fd >= 0 ? "write" : "open", tmp, err);
    base::Logf("servicediag: write {}: {}", tmp, cause);
    // A disk that took none or part of it keeps no empty or cut temp file behind.
    if (fd >= 0) ::unlink(tmp.c_str());
    base::NoteWrite(path, std::unexpected(base::Wrap("write " + path.string(), cause)));
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const base::Error cause = base::Error::FromErrno("rename", tmp + " " + path.string(), errno);
    base::Logf("servicediag: rename {}: {}", path.string(), cause);
    ::unlink(tmp.c_str());
    base::NoteWrite(path, std::unexpected(base::Wrap("replace " + path.string(), cause)));
    return;
  }
  // Rewritten every minute at least: a data folder that stops taking writes shows by this file
  // even while nothing else needs saving.
  base::NoteWrite(path, {});
}

void Diagnostics::PostMortem() {
  auto previous = ReadSnapshot(RuntimePath());
  if (!previous || previous->pid == options_.pid) return;
  auto marker = ReadMarker(ExitPath());
  if (marker && marker->pid == previous->pid && marker->at.time() >= previous->heartbeat_at.time()) {
    std::error_code ec;
    std::filesystem::remove(ExitPath(), ec);
    return;
  }
  const SysTime now = options_.clock->Now();
  const auto age = now - previous->heartbeat_at.time();
  if (age > std::chrono::seconds(604800)) return;
  const std::string reason = age > std::chrono::seconds(120) ? "stale_heartbeat" : "abrupt_exit";

  ordered_json death;
  death["detectedAt"] = base::FormatRFC3339Nano(now);
  death["reason"] = reason;
  death["previous"] = previous->raw;
  WriteFile(LastDeathPath(), base::DumpCompact(death));

  // Rounded to the nearest second, halves away from zero.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  const std::int64_t secs = (ns >= 0 ? ns + 500'000'000 : ns - 500'000'000) / 1'000'000'000;
  base::Logf(
      "service post-mortem: previous run pid={} ended {}; last heartbeat {} ago; inFlight={}; "
      "lastCompleted={}",
      previous->pid, reason, base::FormatDuration(std::chrono::seconds(secs)), NameList(previous->in_flight),
      previous->last_completed);
  if (options_.cloud_log) {
    options_.cloud_log(
        "WARN", fmt::format("[service] startup previous={} pid={} runtime={} inFlight={} lastJob={}", reason,
                            previous->pid, previous->runtime_version, NameList(previous->in_flight),
                            previous->last_completed));
  }
}

}  // namespace internal
}  // namespace orvek::servicediag
