// A cloud that streams a reply without end must not cost the service more than that reply's cap.
// Runs the real orvek-player-service, linked to the fake cloud on loopback, once against a player
// record that ends (the peer) and once against one that never does, and prints the service's peak
// resident memory (VmHWM) of each, the ratio, and the aim (under 64 MB).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakecloud/fakecloud.h"
#include "scratch_data_root.h"
#include "service_process.h"
#include "support/free_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvek;
using cli::Eventually;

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

  Outcome o;
  {
    const int port = FreeLoopbackPort();
    cli::ServiceProcess service(ORVEK_SERVICE_BIN, root,
                                {"-addr", "127.0.0.1:" + std::to_string(port), "-display", (root / "display").string()},
                                {"ORVEK_PLAYER_DATA=" + root.string()});
    const bool reported = Eventually([&] { return !cloud.SyncReports().empty(); }, 60s);
    if (endless) Eventually([&] { return cloud.EndlessRepliesEnded() >= 5; }, 60s);
    std::this_thread::sleep_for(observe);
    o.peak_kib = service.PeakResidentKiB();
    o.refused = cloud.EndlessRepliesEnded();
    service.Signal(SIGTERM);
    service.Wait();
    if (!reported) std::fprintf(stderr, "endless_reply_bench: no sync report: %s\n", service.Err().c_str());
  }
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
