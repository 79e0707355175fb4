#include "entry.h"

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/write_health.h"
#include "filelog/filelog.h"
#include "flags.h"
#include "localtime/localtime.h"
#include "paths/paths.h"
#include "server/server.h"
#include "servicediag/servicediag.h"
#include "telemetry/telemetry.h"
#include "updater/install.h"
#include "usersession/usersession.h"

namespace orvek::cli {
namespace {

void Print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

using base::TrimView;

// Ends a service run. The stop waits for the service's work only within its bound: a body abandoned,
// a job or a thread of its own still busy past it (a cycle deep in a large reply on a loaded machine)
// goes on using the process's shared state, which ending normally would destroy under it. So the
// process ends without static destructors, as it would on a signal, once what it wrote is flushed;
// a sanitizer build still looks for leaks first, as its exit would.
[[noreturn]] void EndWithoutTeardown(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

// The unit's settings with the installation's repair before every start: a copy of the installer
// script in the service's state folder, outside the installation it repairs, written here. No repair
// when this program is not inside an installation.
base::Result<servicemanager::SystemdSetup> WithRepair(const EntryOptions& options) {
  servicemanager::SystemdSetup setup = options.systemd;
  const std::filesystem::path root =
      setup.program.empty() ? paths::InstallRoot() : paths::internal::InstallRootFrom(setup.program, {});
  if (root.empty()) return setup;
  const std::filesystem::path state = options.service_data_root / "state";
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  if (auto st = updater::WriteRepairScript(state); !st)
    return std::unexpected(base::Wrap("write repair", st.error()));
  setup.pre_start = updater::RepairCommand(state, root);
  return setup;
}

// A unit written before it ran the repair gets it, so that an updated player has it from its next
// start on.
void KeepUnitRepairing(const EntryOptions& options) {
  if (::geteuid() != 0) return;
  auto managed = servicemanager::HasSystemdNotifySocket();
  if (!managed || !*managed) return;
  auto setup = WithRepair(options);
  if (!setup) {
    base::Logf("service unit: {}", setup.error());
    return;
  }
  // The service's start waits for this: systemd's reload must not hold it long.
  setup->command_timeout =
      std::min<std::chrono::milliseconds>(setup->command_timeout, std::chrono::seconds(10));
  auto added = servicemanager::AddPreStart(*setup);
  if (!added) {
    base::Logf("service unit: {}", added.error());
  } else if (*added) {
    base::Logf("service unit: the installation's repair now runs before every start");
  }
}

int Install(const EntryOptions& options) {
  auto setup = WithRepair(options);
  if (!setup) {
    base::Logf("install: {}", setup.error());
    return 1;
  }
  if (auto st = servicemanager::Install(*setup); !st) {
    base::Logf("install: {}", st.error());
    return 1;
  }
  Print(stdout, "installed " + std::string(servicemanager::kServiceName) + "\n");
  return 0;
}

// The X helper beside the program does the display window's hang check, the monitor power and the
// screen capture; without it each of them fails on its own, unseen. Said once, at start.
void SayWhatIsOffWithoutTheX11Helper() {
  const std::filesystem::path helper = usersession::X11HelperPath();
  if (::access(helper.c_str(), X_OK) == 0) return;
  base::Logf("x11 helper: {}: no hang check of the display window, no monitor power switching and no "
             "screen capture",
             base::Error::FromErrno("cannot run", helper.string(), errno));
}

int Uninstall(const EntryOptions& options) {
  if (auto st = servicemanager::Uninstall(options.systemd); !st) {
    base::Logf("uninstall: {}", st.error());
    return 1;
  }
  Print(stdout, "uninstalled " + std::string(servicemanager::kServiceName) + "\n");
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, const EntryOptions& options) {
  // Before any thread starts, so the stop signals reach the dispatcher and not a random thread.
  servicemanager::BlockStopSignals();

  std::string addr, display, data_dir;
  bool install = false, uninstall = false, allow_non_loopback = false;
  FlagSet flags(args.empty() ? "orvek-player-service" : args[0]);
  flags.String("addr", std::string(app::kDefaultHTTPAddr), "localhost HTTP listen address", &addr);
  flags.String("display", "", "display program, its launcher script, or a folder of display pages", &display);
  flags.Bool("allow-non-loopback",
             "let -addr name an address other than loopback (the API asks for no login)",
             &allow_non_loopback);
  flags.String("data-dir", "", "OrvekPlayer data root (sets ORVEK_PLAYER_DATA)", &data_dir);
  flags.Bool("install-service", "write and enable the systemd unit OrvekPlayerService.service", &install);
  flags.Bool("uninstall-service", "disable and remove the systemd unit OrvekPlayerService.service",
             &uninstall);
  // Only the command line is read: a script asks before it announces a start or makes anything.
  const char* check = std::getenv("ORVEK_CHECK_COMMAND_LINE");
  const bool check_only = check && std::string_view(check) == "1";
  switch (flags.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()))) {
    case FlagSet::Outcome::kHelp:
      Print(stderr, flags.Usage());
      return check_only ? kHelpShown : 0;
    case FlagSet::Outcome::kError:
      Print(stderr, flags.error() + "\n" + flags.Usage());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  // A stray word or both switches is a mistyped command, never a start or an install: nothing is
  // made or changed before the command line is whole.
  std::string wrong;
  if (!flags.rest().empty()) {
    wrong = "unexpected argument " + base::Quote(flags.rest().front()) + ": the program takes options only";
  } else if (install && uninstall) {
    wrong = "-install-service and -uninstall-service cannot be given together";
  } else if (auto st = server::CheckListenAddress(addr); !st) {
    // An address that cannot be one; a name that does not resolve is found out at the bind.
    wrong = "invalid value " + base::Quote(addr) + " for flag -addr: " + st.error().message();
  }
  if (!wrong.empty()) {
    Print(stderr, wrong + "\n" + flags.Usage());
    return 2;
  }
  if (check_only) return 0;

  if (auto dir = TrimView(data_dir); !dir.empty()) ::setenv("ORVEK_PLAYER_DATA", std::string(dir).c_str(), 1);
  localtime::ApplyFromEnv();
  if (auto st = paths::EnsureLayout(); !st) {
    base::Logf("data layout: {}", st.error());
    return 1;
  }
  // The data folder's files are the player's own state: whether they can be written goes into the
  // sync report and /state.
  base::WatchWritesBelow(paths::Root());
  if (auto st = filelog::Init(paths::ServiceLogPath()); !st) {
    base::Logf("service log: {} (continuing with stderr only)", st.error());
  }
  servicediag::SetCloudLog(telemetry::EmitLog);
  servicediag::OnStartup();

  if (install || uninstall) {
    // These runs end in order too, or the service's next start would report them as abrupt.
    struct ShutdownNotice {
      const char* reason;
      ~ShutdownNotice() { servicediag::NotifyShutdown(reason); }
    } notice{install ? "install" : "uninstall"};
    return install ? Install(options) : Uninstall(options);
  }

  KeepUnitRepairing(options);
  SayWhatIsOffWithoutTheX11Helper();
  const app::Config config{
      .http_addr = addr, .display_path = display, .allow_non_loopback = allow_non_loopback};
  servicemanager::RunOutcome outcome = servicemanager::RunService(
      [config](const base::Context& ctx, const servicemanager::ReadyFunc& ready) -> base::Status {
        auto signals = servicemanager::NotifyStopSignals(ctx);
        base::Status st;
        try {
          st = app::Run(signals.ctx, config, {.ready = ready});
        } catch (...) {
          servicediag::RecoverAndLog("service.main");
        }
        signals.release();
        // Stopped by a signal: an orderly end.
        if (!st && st.error().Is(base::ErrorKind::kCanceled) && st.error().cause() == nullptr) return {};
        return st;
      });
  if (!outcome.status && !outcome.logged && !outcome.abandoned)
    base::Logf("orvek-player:service: {}", outcome.status.error());
  EndWithoutTeardown(outcome.status ? 0 : 1);
}

}  // namespace orvek::cli
