// A small program that lives and dies the ways the service can, for the run-diagnostics tests.
// Its data folder comes from ORVEK_PLAYER_DATA; argv[1] says how it ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/atomic_file.h"

#include "filelog/filelog.h"
#include "paths/paths.h"
#include "servicediag/servicediag.h"

using namespace orvek;

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!paths::EnsureLayout()) return 3;
  if (!filelog::Init(paths::ServiceLogPath())) return 3;
  servicediag::OnStartup();

  if (mode == "orderly") {
    servicediag::NotifyShutdown("app_run_exit");
    return 0;
  }
  if (mode == "killed") {
    servicediag::JobStarted("device.info");
    servicediag::JobDone("device.info", std::chrono::system_clock::now(), {});
    servicediag::JobStarted("files.reconcile");
    // Snapshot rewrites are spaced a second apart: wait until this one is on disk.
    for (int i = 0; i < 3000; ++i) {
      auto text = base::ReadFile(paths::ServiceRuntimePath());
      if (text && text->find("files.reconcile") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::raise(SIGKILL);
  }
  if (mode == "panic") {
    auto task = servicediag::StartTask("schedule.loop", [] { throw std::runtime_error("boom"); });
    task.join();
    return 0;
  }
  if (mode == "main-guard") {
    try {
      throw std::logic_error("bad state");
    } catch (...) {
      servicediag::RecoverAndLog("service.main");
    }
  }
  if (mode == "segv") {
    auto task = servicediag::StartTask("http.listen", [] { ::raise(SIGSEGV); });
    task.join();
    return 0;
  }
  if (mode == "abort") std::abort();
  return 4;
}
