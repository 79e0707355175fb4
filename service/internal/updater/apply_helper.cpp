// Test helper: starts the installation of a package the way the service does, then waits to be
// killed, so a test can end the process group that started the installer while it runs.
// Usage: updater_apply_helper <zip> <installation root> <systemctl> <health URL>; ORVEK_PLAYER_DATA
// names the data root.
#include <unistd.h>

#include <cstdio>

#include "updater/install.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto st = orvek::updater::ApplyPackage(argv[1], {.install_root = argv[2],
                                                   .systemctl = argv[3],
                                                   .launch = orvek::updater::Launch::kNewSession,
                                                   .health_url = argv[4],
                                                   .health_wait = std::chrono::seconds(30),
                                                   .settle = std::chrono::seconds(1)});
  std::printf("%s\n", st ? "started" : st.error().message().c_str());
  std::fflush(stdout);
  while (true) ::pause();
}
