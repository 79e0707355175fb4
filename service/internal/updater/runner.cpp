#include "updater/runner.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "ingest/ingest.h"
#include "localtime/localtime.h"
#include "paths/paths.h"
#include "schedule/schedule.h"
#include "telemetry/telemetry.h"
#include "updater/install.h"
#include "updater/lock.h"

namespace orvek::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pending record as it is stored: every key always written.
nlohmann::ordered_json ToJson(const PendingUpdate& p) {
  nlohmann::ordered_json j;
  j["version"] = p.version;
  j["filePath"] = p.file_path;
  j["lastInstallAttempt"] = p.last_install_attempt;
  return j;
}

base::Result<PendingUpdate> FromJson(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  try {
    PendingUpdate p;
    base::ReadMember(*j, "version", p.version);
    base::ReadMember(*j, "filePath", p.file_path);
    base::ReadMember(*j, "lastInstallAttempt", p.last_install_attempt);
    return p;
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}

// A regular file (not a link) directly inside `dir`: the only packages the runner installs.
bool InsideFolder(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  if (!file.is_absolute() || !fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  const fs::path canon_dir = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path canon_file = fs::weakly_canonical(file, ec);
  return !ec && canon_file.parent_path() == canon_dir;
}

}  // namespace

namespace internal {

std::timed_mutex& UpdaterLock() {
  static std::timed_mutex mu;
  return mu;
}

base::Result<std::unique_lock<std::timed_mutex>> WaitForUpdaterLock(const base::Context& ctx) {
  std::unique_lock lock(UpdaterLock(), std::defer_lock);
  while (!lock.try_lock_for(100ms)) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
  return lock;
}

}  // namespace internal

bool CanInstallNow(std::string_view effective_env, const std::function<bool()>& playback_active,
                   const config::File& cfg, base::SysTime now) {
  static constexpr std::string_view kAlways[] = {"dev", "stage", "develop", "development", "staging"};
  for (std::string_view e : kAlways) {
    if (effective_env == e) return true;
  }
  if (playback_active) return !playback_active();
  return !schedule::WithinPlayingHours(cfg.start_time, cfg.end_time, now);
}

Runner::Runner(Client client, std::function<bool()> playback_active, RunnerOptions options)
    : client_(std::move(client)),
      playback_active_(std::move(playback_active)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()) {
  if (!options_.emit)
    options_.emit = [](std::string_view l, std::string_view t) { telemetry::EmitUpdate(l, t); };
  if (!options_.flush_logs)
    options_.flush_logs = [](const base::Context& ctx) { (void)ingest::FlushLogs(ctx); };
  if (!options_.apply) options_.apply = [](std::string_view path) { return ApplyPackage(path); };
  if (!options_.install_in_progress) options_.install_in_progress = [] { return InstallInProgress(); };
  if (!options_.current_version) options_.current_version = [] { return CurrentVersion(); };
  if (!options_.load_config) options_.load_config = [] { return config::Load(); };
}

std::shared_ptr<Runner> NewRunner(Client client, schedule::Runner* sched) {
  std::function<bool()> playback;
  if (sched) playback = [sched] { return sched->PlaybackActive(); };
  return std::make_shared<Runner>(std::move(client), std::move(playback));
}

fs::path Runner::PendingPath() const { return paths::StateDir() / "pending-update.json"; }

void Runner::Emit(std::string_view level, std::string_view text) const { options_.emit(level, text); }

std::optional<PendingUpdate> Runner::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool Runner::ColdStart() const {
  std::lock_guard lock(mu_);
  return cold_start_;
}

std::chrono::nanoseconds Runner::CheckInterval() const {
  auto cfg = options_.load_config();
  if (!cfg) return kCheckIntervalOther;
  const std::string env = client_.EffectiveUpdateEnv(*cfg);
  return env == "prod" || env == "production" ? kCheckIntervalProd : kCheckIntervalOther;
}

void Runner::LoadPending() {
  auto text = base::ReadFile(PendingPath());
  if (!text) return;
  auto p = FromJson(*text);
  if (!p || p->file_path.empty() || !CheckPackageType(p->file_path) ||
      !InsideFolder(p->file_path, client_.UpdatesDir()))
    return;
  std::lock_guard lock(mu_);
  pending_ = std::move(*p);
}

void Runner::SetPending(PendingUpdate p) {
  {
    std::lock_guard lock(mu_);
    pending_ = p;
  }
  if (!paths::EnsureLayout()) return;
  (void)base::WriteFileAtomic(PendingPath(), base::DumpIndented(ToJson(p)), {.mode = 0644});
}

void Runner::ClearPending() {
  {
    std::lock_guard lock(mu_);
    pending_.reset();
  }
  std::error_code ec;
  fs::remove(PendingPath(), ec);
}

bool Runner::CanInstallNow(const config::File& cfg) const {
  return updater::CanInstallNow(client_.EffectiveUpdateEnv(cfg), playback_active_, cfg, clock_.Now());
}

bool Runner::InstallAllowed(const config::File& cfg) const {
  {
    std::lock_guard lock(mu_);
    if (cold_start_ && pending_) return true;
  }
  return CanInstallNow(cfg);
}

bool Runner::InstallOnColdStart(const config::File& cfg) const {
  {
    std::lock_guard lock(mu_);
    if (!cold_start_ || !pending_) return false;
  }
  return !CanInstallNow(cfg);
}

void Runner::RemoveUnneeded() {
  // Its package and its work folder are in use until it ends.
  if (options_.install_in_progress()) return;
  std::set<std::string> keep = {std::string(kBootstrapName)};
  std::optional<std::string> feed_package;
  {
    std::lock_guard lock(mu_);
    if (pending_) keep.insert(fs::path(pending_->file_path).filename().string());
    feed_package = feed_package_;
  }
  // Until the feed has been read, any part may be the one the next download resumes.
  if (feed_package && !feed_package->empty()) keep.insert(*feed_package + ".part");
  std::error_code ec;
  std::vector<fs::path> unneeded;
  for (const auto& entry : fs::directory_iterator(client_.UpdatesDir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (keep.contains(name) || (!feed_package && name.ends_with(".part"))) continue;
    std::error_code type_ec;
    // Folders other than the installer's work folders are not the updater's.
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec) && !name.starts_with("apply-update."))
      continue;
    unneeded.push_back(entry.path());
  }
  for (const fs::path& path : unneeded) {
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
    if (remove_ec) {
      base::Logf("updater: remove {}: {}", path.string(), remove_ec.message());
    } else {
      base::Logf("updater: removed {}, which nothing needs any more", path.filename().string());
    }
  }
}

void Runner::CheckNow(const base::Context& ctx) {
  {
    std::unique_lock lock(internal::UpdaterLock(), std::try_to_lock);
    if (lock.owns_lock()) {
      Tick(ctx);
      // Inside the lock: no download or installation start of this process runs meanwhile.
      RemoveUnneeded();
    } else {
      base::LogLine("updater: check skipped: another update check or canary update is running");
    }
  }
  std::lock_guard lock(mu_);
  cold_start_ = false;
}

void Runner::Tick(const base::Context& ctx) {
  auto cfg = options_.load_config();
  if (!cfg || !client_.UpdatesEnabled(*cfg)) return;
  const std::string current = options_.current_version();

  auto release = client_.FetchLatest(ctx, *cfg);
  if (!release) {
    base::Logf("updater: feed: {}", release.error());
    Emit("ERROR", "Ошибка проверки обновлений: " + release.error().message());
    return;
  }
  // The package the feed names is the one a download would resume; one this player can't install
  // is refused before it is fetched.
  auto package = internal::ReleaseFileName(release->path);
  base::Status installable = package ? CheckPackageType(*package) : base::Status{};
  {
    std::lock_guard lock(mu_);
    feed_package_ = package && installable ? *package : std::string();
  }
  const std::string& version = release->version;
  if (!IsNewerVersion(current, version)) {
    ClearPending();
    return;
  }
  if (!installable) {
    base::Logf("updater: feed: {}", installable.error());
    Emit("ERROR", "Ошибка проверки обновлений: " + installable.error().message());
    return;
  }

  bool download = false;
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    // A package that has gone from the folder since is fetched again rather than handed to the
    // installer, which could only fail on it.
    download = !pending_ || pending_->version != version || pending_->file_path.empty() ||
               !fs::is_regular_file(pending_->file_path, ec);
  }
  if (download) {
    Emit("INFO", FormatUpdateMessage("Скачивание обновления", current, version));
    auto file = client_.Download(ctx, *release, *cfg);
    if (!file) {
      base::Logf("updater: download: {}", file.error());
      Emit("ERROR", FormatUpdateMessage("Ошибка скачивания обновления", current, version) + ": " +
                        file.error().message());
      return;
    }
    SetPending({version, file->string(), {}});
    Emit("INFO", FormatUpdateMessage("Обновление скачано", current, version));
    if (!InstallAllowed(*cfg)) {
      Emit("INFO",
           FormatUpdateMessage("Установка обновления отложена (окно обслуживания)", current, version));
      return;
    }
  } else if (!InstallAllowed(*cfg)) {
    return;
  }

  const std::optional<PendingUpdate> p = Pending();
  if (!p || p->file_path.empty()) return;
  if (options_.install_in_progress()) return;
  const base::SysTime now = clock_.Now();
  if (!p->last_install_attempt.IsZero()) {
    const auto since = now - p->last_install_attempt.time();
    // A start recorded in the future (the clock was set back) holds nothing back for longer.
    if (since < kInstallSpacing && since > -kInstallSpacing) return;
  }
  if (!download) {
    // The package will run as the service's account: it must still be the one the feed vouches
    // for. One that changed since its download goes, and the next check fetches it again.
    if (auto st = VerifyPackage(p->file_path, *release); !st) {
      const base::Error err = base::Wrap("package check", st.error());
      base::Logf("updater: apply: {}", err);
      Emit("ERROR", FormatUpdateMessage("Ошибка запуска установки обновления", current, p->version) + ": " +
                        err.message());
      std::error_code ec;
      fs::remove(p->file_path, ec);
      ClearPending();
      return;
    }
  }
  if (InstallOnColdStart(*cfg)) {
    Emit("INFO",
         FormatUpdateMessage("Установка отложенного обновления при перезапуске", current, p->version));
  }
  Emit("INFO", FormatUpdateMessage("Установка обновления", current, p->version));
  SetPending({p->version, p->file_path, base::Timestamp(now, localtime::OffsetAt(now))});
  options_.flush_logs(ctx);
  if (auto st = options_.apply(p->file_path); !st) {
    base::Logf("updater: apply: {}", st.error());
    if (st.error().message().find("already in progress") == std::string::npos) {
      Emit("ERROR", FormatUpdateMessage("Ошибка запуска установки обновления", current, p->version) + ": " +
                        st.error().message());
    }
    return;
  }
  Emit("INFO", FormatUpdateMessage("Установка обновления запущена", current, p->version));
}

}  // namespace orvek::updater
