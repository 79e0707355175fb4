// Installing a downloaded release: the package is handed to the installer script
// (cache/updates/apply-update.sh), started so that it outlives the service's stop: as a transient
// systemd unit of its own when the service runs under systemd as root, else in a new session. The
// script takes a lock, unpacks the package into a private folder, swaps the new tree in for the
// installation and restarts the service; the old tree comes back unless the new version proves
// itself (starts, answers /healthz on the service's address, and still runs a little later). Only a
// version that proved itself gets state/last-update-result.json, which that version reports once the
// script has ended; a failure leaves an error line in the log, which the next start reports.
// state/update-install.log records every step; state/apply-update.lock exists while a script runs
// (the script holds a lock on the state folder); state/apply-update.record names the step an
// unfinished script reached. A copy of
// the script in the state folder, outside the tree it repairs, is what the service's unit runs
// before every start (RepairCommand): it puts the proven tree back when an installer was cut off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace orvek::updater {

// An apply lock younger than this, held by a live installer, means an installation is running.
inline constexpr std::chrono::minutes kApplyLockFresh{20};
// How long an installer this process started counts as running before it has taken its lock.
inline constexpr std::chrono::minutes kInstallerStartGrace{1};
// An installation log changed longer ago than this is not looked at by the start-up report.
inline constexpr std::chrono::hours kInstallLogRecent{2};

inline constexpr std::string_view kBootstrapName = "apply-update.sh";
inline constexpr std::string_view kInstallLogName = "update-install.log";
inline constexpr std::string_view kApplyLockName = "apply-update.lock";
inline constexpr std::string_view kLastResultName = "last-update-result.json";
inline constexpr std::string_view kRecordName = "apply-update.record";
inline constexpr std::string_view kRepairScriptName = "apply-update-repair.sh";

// How an installer is started.
enum class Launch {
  kAuto,           // a transient unit when running as root under systemd and systemd-run exists
  kTransientUnit,  // systemd-run
  kNewSession,     // a new session outside the service's process group
};

// Where the installation is and how systemd is driven; tests point these at scratch folders and
// fake programs. Empty fields take the installed service's values.
struct InstallOptions {
  std::filesystem::path install_root;  // paths::InstallRoot()
  std::string service_unit;            // the service's systemd unit
  std::string systemctl = "systemctl";
  std::string systemd_run = "systemd-run";
  Launch launch = Launch::kAuto;
  // How long systemd-run may take to start the transient unit.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(30);
  // Where the restarted service must answer; the service's own /healthz (SetServiceAddress) when
  // empty.
  std::string health_url;
  // How long the new version has to answer there after its start, and how long after that it must
  // still be the same running process.
  std::chrono::seconds health_wait = std::chrono::seconds(60);
  std::chrono::seconds settle = std::chrono::seconds(30);
};

// The local API's address ("host:port" as configured, and the port bound), which the installer
// asks the new version for /healthz. Until it is set: 127.0.0.1:4700.
void SetServiceAddress(std::string_view addr, int port);

// Whether this player can install the package a feed names: a zip. Errors, before anything is
// downloaded: "release <name> is a Windows installer: this player installs zip packages" for an
// ".exe", `unsupported package type "<ext>"` for anything else.
base::Status CheckPackageType(std::string_view path);

// Starts the installation of a downloaded package and returns without waiting for it. A ".zip"
// (any case) goes to the installer script; an ".exe" is started as it is. Errors: "empty package
// path", `unsupported package type "<ext>"`, "apply-update already in progress" (a fresh apply
// lock), "write bootstrap: ...", "start apply-update: ..." and the data layout's errors.
base::Status ApplyPackage(std::string_view path, const InstallOptions& options = {});

// state/apply-update.lock exists, was changed less than kApplyLockFresh ago, and an installer holds
// it: a live process holds the installer's lock on the state folder, or the installer this process
// started less than kInstallerStartGrace ago still runs (it may not have taken the lock yet). A lock
// file that no live process holds (its installer was killed or cut off by a power cut) holds nothing
// back.
bool InstallInProgress();

struct StartupReportOptions {
  // Cloud event log lines (level, text); EmitUpdate of telemetry, which tags them "[update] ".
  std::function<void(std::string_view level, std::string_view text)> emit;
  base::Clock* clock = nullptr;  // the real clock when null
  // Ends the wait for a running installer; nothing is reported then.
  base::Context ctx;
};

// The start-up report of the previous installation. While an installer runs (it may yet roll back
// the version it started) it waits, a second at a time, for it to end, at most kApplyLockFresh.
// Then: "Обновление установлено <from> → <to>" from state/last-update-result.json when the
// installation proved itself (the script's record is gone or says retiring); the file is deleted
// once the line is durably in the cloud event log's buffer, so it is reported once. A result whose
// record names an unfinished step is left to the repair before the next start. And
// "Ошибка установки: <text>" when the installation log, changed within kInstallLogRecent, ends in
// an error line of the installer.
void EmitStartupResult(const StartupReportOptions& options = {});

// The installer script as the service stores it.
std::string_view BootstrapScript();

// The repair run before every start of the service, for the state folder `state_dir` of the data
// root the service runs with and the installation root `install_root`.
std::vector<std::string> RepairCommand(const std::filesystem::path& state_dir,
                                       const std::filesystem::path& install_root);

// Writes the repair's copy of the installer script into `state_dir` unless it already holds it.
base::Status WriteRepairScript(const std::filesystem::path& state_dir);

namespace internal {
// The extension rule: from the last "." after the last "/" or "\", lower-cased; "" when none.
std::string PackageExtension(std::string_view path);
// Appends "<UTC RFC 3339> service: <message>\r\n"; every error is ignored.
void AppendApplyLog(const std::filesystem::path& log, std::string_view message);
// Writes `bytes` to `path` (mode 0644) unless it already holds exactly them.
base::Status WriteBootstrapIfChanged(const std::filesystem::path& path, std::string_view bytes);
// Starts `argv` detached and returns the pid to report: a new session (double fork, standard
// streams on /dev/null, other descriptors closed, default signals), or a transient systemd unit.
base::Result<pid_t> StartDetached(const std::vector<std::string>& argv, const InstallOptions& options);
// The systemd-run command line for `argv` in a transient unit named `unit`.
std::vector<std::string> TransientUnitArgv(const std::vector<std::string>& argv,
                                           const InstallOptions& options, std::string_view unit);
// The report's text for the installation log's lines, last first: "" when nothing is to be said.
std::string RecentInstallError(std::string_view log_text);
// The /healthz address of a local API listening on `addr` (its host; any-address hosts become
// loopback) at `port`.
std::string HealthURL(std::string_view addr, int port);
}  // namespace internal

}  // namespace orvek::updater
