// A large playlist must cost the service memory in proportion to the reply, and must not stall the
// local API. Runs the real orvek-player-service, linked to the fake cloud on loopback, once per
// playlist: a small one (the peer), then 10,000, 50,000, 100,000 and 111,800 stream items (the
// last just under the 8 MiB reply cap) and 60,000 images. While the service fetches the playlist, writes its
// lists and plans it, two probes ask /healthz and /state without pause. Prints per playlist the reply's size,
// the service's peak resident memory (VmHWM), its resident memory once the plan is written, the slowest
// answer of each route, and the peak's ratio to the small playlist's. The aim: under 250 MB at the reply cap
// (8 MiB), and every answer within 250 ms.
//
//   playlist_memory_bench [stream item counts...]   (default: 10000 50000 100000 111800; 0 skips them)
//   ORVEK_BENCH_IMAGES=<n>                          (default 60000; 0 skips the images)
//   ORVEK_BENCH_SERVICE=<program>                   (default: the service built beside it)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "fakecloud/fakecloud.h"
#include "scratch_data_root.h"
#include "service_process.h"
#include "support/free_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvek;
using Clock = std::chrono::steady_clock;

enum class Kind { kStream, kImage };

// About 69 bytes a stream item and 135 an image, the shapes of the cloud's own replies.
std::string PlaylistJSON(Kind kind, int count) {
  std::string out = R"({"id":"PL","name":"Bench","media_objects":[)";
  char buf[256];
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    if (kind == Kind::kStream) {
      std::snprintf(buf, sizeof buf,
                    R"({"id":"mo-%06d","type":"stream","config":{"stream":"rtsp://cam/%06d"}})", i, i);
    } else {
      // Port 9 of loopback refuses: every download fails at once and the item stays in the list.
      std::snprintf(buf, sizeof buf,
                    R"({"id":"mo-%06d","type":"image","media":{"id":"m-%06d","minio_url":)"
                    R"("http://127.0.0.1:9/m/%06d.png","mime_type":"image/png"}})",
                    i, i, i);
    }
    out += buf;
  }
  out += "]}";
  return out;
}

struct Probe {
  std::atomic<long> worst_us{0};
  std::atomic<int> answers{0};
  std::atomic<int> slow{0};  // answers after more than 250 ms
  std::atomic<int> failed{0};
  std::atomic<double> worst_at{0};  // seconds from the service's start to the slowest answer's

  void Run(int port, const char* path, const std::atomic<bool>& stop, Clock::time_point origin) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30s);
    while (!stop.load()) {
      const auto start = Clock::now();
      auto res = client.Get(path);
      const long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (!res || res->status != 200) {
        ++failed;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ++answers;
      if (us > 250'000) ++slow;
      long seen = worst_us.load();
      while (us > seen && !worst_us.compare_exchange_weak(seen, us)) {
      }
      if (us >= seen) worst_at = std::chrono::duration<double>(start - origin).count();
      std::this_thread::sleep_for(5ms);
    }
  }
};

struct Outcome {
  std::string label;
  std::size_t reply_bytes = 0;
  long peak_kib = -1;
  long settled_kib = -1;
  double seconds = 0;  // from start until the plan of the playlist was written
  long healthz_worst_us = 0, state_worst_us = 0;
  int healthz_slow = 0, state_slow = 0, answers = 0;
  bool planned = false;
};

// The plan's head names the playlist once the service has planned it.
bool PlanWritten(const fs::path& root) {
  std::ifstream in(root / "state" / "plan.json");
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find(R"("playlistId": "PL")") != std::string::npos;
}

Outcome Run(std::string label, Kind kind, int count) {
  const fs::path root = bench::ScratchDataRoot("orvek-playlist-bench");
  fakecloud::FakeCloud cloud;
  if (!cloud.Start()) std::abort();
  cloud.SetToken("bench-token");
  cloud.SetPlayer(R"({"id": "bench", "name": "Bench", "schedule_slots": []})");
  const std::string playlist = PlaylistJSON(kind, count);
  cloud.SetPlaylist("", playlist);
  std::ofstream(root / "config.json")
      << R"({"playerId": "bench", "token": "bench-token", "playerApiBaseUrl": ")" << cloud.PlayerAPIBase()
      << "\"}\n";

  Outcome o{.label = std::move(label), .reply_bytes = playlist.size()};
  {
    const int port = FreeLoopbackPort();
    const auto start = Clock::now();
    const char* program = std::getenv("ORVEK_BENCH_SERVICE");
    cli::ServiceProcess service(
        program ? program : ORVEK_SERVICE_BIN, root,
        {"-addr", "127.0.0.1:" + std::to_string(port), "-display", (root / "display").string()},
        {"ORVEK_PLAYER_DATA=" + root.string()});
    if (cli::Health(port).empty())
      std::fprintf(stderr, "playlist_memory_bench: no /healthz: %s\n", service.Err().c_str());
    std::atomic<bool> stop{false};
    Probe health, state;
    std::thread h([&] { health.Run(port, "/healthz", stop, start); });
    std::thread s([&] { state.Run(port, "/state", stop, start); });
    o.planned = cli::Eventually([&] { return !cloud.SyncReports().empty() && PlanWritten(root); }, 600s);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What stays once the work is done, after the service's own follow-up passes.
    std::this_thread::sleep_for(5s);
    o.peak_kib = service.PeakResidentKiB();
    o.settled_kib = service.ResidentKiB();
    stop = true;
    h.join();
    s.join();
    o.healthz_worst_us = health.worst_us;
    o.state_worst_us = state.worst_us;
    o.healthz_slow = health.slow;
    o.state_slow = state.slow;
    if (std::getenv("ORVEK_BENCH_VERBOSE"))
      std::fprintf(stderr, "%s: slowest /healthz at %.1f s, /state at %.1f s, plan at %.1f s\n",
                   o.label.c_str(), health.worst_at.load(), state.worst_at.load(), o.seconds);
    o.answers = health.answers + state.answers;
    service.Signal(SIGTERM);
    service.Wait();
    if (!o.planned) std::fprintf(stderr, "playlist_memory_bench: %s: no plan written\n", o.label.c_str());
  }
  cloud.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return o;
}

double MB(long kib) { return static_cast<double>(kib) * 1024 / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> streams = {10'000, 50'000, 100'000, 111'800};
  if (argc > 1) {
    streams.clear();
    for (int i = 1; i < argc; ++i) {
      if (int n = std::atoi(argv[i]); n > 0) streams.push_back(n);
    }
  }
  const char* images_env = std::getenv("ORVEK_BENCH_IMAGES");
  const int images = images_env ? std::atoi(images_env) : 60'000;

  std::vector<Outcome> runs;
  runs.push_back(Run("peer: 10 stream items", Kind::kStream, 10));
  for (int n : streams) runs.push_back(Run(std::to_string(n) + " stream items", Kind::kStream, n));
  if (images > 0) runs.push_back(Run(std::to_string(images) + " images", Kind::kImage, images));

  std::printf("service linked to the fake cloud, one playlist each; /healthz and /state asked throughout\n");
  std::printf("%-22s %9s %9s %9s %7s %8s %12s %12s %8s\n", "playlist", "reply MB", "peak MB", "after MB",
              "ratio", "plan s", "healthz max", "state max", ">250 ms");
  const long peer = runs.front().peak_kib;
  for (const Outcome& o : runs) {
    std::printf("%-22s %9.2f %9.1f %9.1f %7.2f %8.1f %9.0f ms %9.0f ms %4d/%-4d%s\n", o.label.c_str(),
                static_cast<double>(o.reply_bytes) / 1e6, MB(o.peak_kib), MB(o.settled_kib),
                peer > 0 ? static_cast<double>(o.peak_kib) / static_cast<double>(peer) : 0.0, o.seconds,
                static_cast<double>(o.healthz_worst_us) / 1e3, static_cast<double>(o.state_worst_us) / 1e3,
                o.healthz_slow + o.state_slow, o.answers, o.planned ? "" : "  (no plan written)");
  }
  std::printf("aim: peak under 250 MB at the 8 MiB reply cap; every answer within 250 ms\n");
  return 0;
}
