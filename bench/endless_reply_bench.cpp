// A cloud that streams a reply without end must not cost the service more than that reply's cap.
// Runs the real orvek-player-service, linked to the fake cloud on loopback, once against a player
// record that ends (the peer) and once against one that never does, and prints the service's peak
// resident memory (VmHWM) of each, the ratio, and the aim (under 64 MB).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakecloud/fakecloud.h"
#include "scratch_data_root.h"
#include "support/free_port.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvek;

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct Outcome {
  long peak_kib = -1;
  int refused = 0;
};

// One run of the service against a fresh fake cloud whose player record never ends when `endless`.
Outcome Run(bool endless, std::chrono::seconds observe) {
  const fs::path root = bench::ScratchDataRoot("orvek-endless-bench");
  fakecloud::FakeCloud cloud;
  if (!cloud.Start()) std::abort();
  cloud.SetToken("bench-token");
  cloud.SetPlayer(R"({"id": "bench", "name": "Bench", "schedule_slots": []})");
  const std::string record = cloud.Api("/players/bench/");
  if (endless) {
    cloud.AddHandler(record, [record](const fakecloud::RecordedRequest& r) -> std::optional<fakecloud::Reply> {
      if (r.method != "GET" || r.path != record) return std::nullopt;
      return fakecloud::Reply{.body = std::string(64 * 1024, ' '), .endless = true, .pace = 5ms};
    });
  }
  std::ofstream(root / "config.json") << R"({"playerId": "bench", "token": "bench-token", "playerApiBaseUrl": ")"
                                      << cloud.PlayerAPIBase() << "\"}\n";

  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string display = (root / "display").string();
  std::vector<std::string> args = {ORVEK_SERVICE_BIN, "-addr", addr, "-display", display};
  std::vector<std::string> env = {"ORVEK_PLAYER_DATA=" + root.string(), "ORVEK_NO_SUPERVISOR=1",
                                  "PATH=/usr/bin:/bin", "HOME=" + root.string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = (root / "stdout.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);

  Outcome o;
  const bool reported = Eventually([&] { return !cloud.SyncReports().empty(); }, 60s);
  if (endless) Eventually([&] { return cloud.EndlessRepliesEnded() >= 5; }, 60s);
  std::this_thread::sleep_for(observe);
  o.peak_kib = StatusKiB(pid, "VmHWM");
  o.refused = cloud.EndlessRepliesEnded();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!reported) std::fprintf(stderr, "endless_reply_bench: no sync report (see %s)\n", out.c_str());
  cloud.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds observe(argc > 1 ? std::stoi(argv[1]) : 15);
  std::printf("service peak resident memory, linked to the fake cloud, %lld s after its first report\n",
              static_cast<long long>(observe.count()));
  const Outcome peer = Run(false, observe);
  const Outcome endless = Run(true, observe);
  std::printf("%-44s %8.1f MB\n", "peer: a player record that ends", static_cast<double>(peer.peak_kib) * 1024 / 1e6);
  std::printf("%-44s %8.1f MB  (%d endless replies refused)\n", "a player record that never ends",
              static_cast<double>(endless.peak_kib) * 1024 / 1e6, endless.refused);
  if (peer.peak_kib > 0 && endless.peak_kib > 0)
    std::printf("%-44s %8.2f  (aim: under 64 MB)\n", "ratio endless / peer",
                static_cast<double>(endless.peak_kib) / static_cast<double>(peer.peak_kib));
  return 0;
}
