// Requests per second and latency of GET /state under load, against GET /healthz on the same server
// in the same run (the cost of the HTTP stack alone), with a large plan whose files are all in
// place. Target: /state at least a twentieth of /healthz's rate, p99 under 50 ms; exits 1 when
// missed. Usage: state_load_bench [seconds per phase] [clients] [plan items].
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/atomic_file.h"
#include "config/config.h"
#include "plan/plan.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Phase {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long errors = 0;
};

Phase Load(int port, const char* path, int clients, std::chrono::seconds length) {
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        auto res = c.Get(path);
        const auto t1 = Clock::now();
        if (!res || res->status != 200) {
          ++errors;
          continue;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Phase p;
  p.errors = errors;
  if (all.empty()) return p;
  p.rps = static_cast<double>(all.size()) / secs;
  p.p50_ms = all[all.size() / 2];
  p.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 5);
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int items = argc > 3 ? std::atoi(argv[3]) : 3000;

  std::string tmpl = fs::temp_directory_path() / "orvek-state-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  ::setenv("ORVEK_PLAYER_DATA", root.c_str(), 1);

  orvek::config::File cfg;
  cfg.player_id = "player-1";
  cfg.token = "token-1";
  (void)orvek::config::Save(cfg);
  orvek::plan::Document doc;
  doc.version = 4;
  doc.player_id = "player-1";
  doc.playlist_id = "playlist-1";
  doc.items.emplace();
  fs::create_directories(root / "cache" / "media");
  for (int i = 0; i < items; ++i) {
    orvek::plan::Item item;
    item.index = i;
    item.media_object_id = "mo-" + std::to_string(i);
    item.media_id = "media-" + std::to_string(i);
    item.type = "image";
    item.local_path = (root / "cache" / "media" / ("m" + std::to_string(i % 50) + ".jpg")).string();
    item.duration_sec = 10;
    item.media_object_updated_at = "2024-01-02T03:04:05.123456789Z";
    doc.items->push_back(std::move(item));
  }
  for (int i = 0; i < 50; ++i)
    (void)orvek::base::WriteFileAtomic(root / "cache" / "media" / ("m" + std::to_string(i) + ".jpg"), "x");
  (void)orvek::plan::Save(doc);
  const auto plan_bytes = fs::file_size(root / "state" / "plan.json");

  orvek::server::Server api(orvek::server::Deps{.display_hung = [] { return false; }});
  orvek::server::HttpListener listener;
  api.Handler(listener.http());
  if (!listener.Bind("127.0.0.1:0")) return 1;
  std::thread serving([&] { (void)listener.Serve(); });

  const Phase health = Load(listener.port(), "/healthz", clients, length);
  const Phase state = Load(listener.port(), "/state", clients, length);

  std::printf("plan.json %zu bytes (%d items), %d clients, %lld s per phase\n",
              static_cast<std::size_t>(plan_bytes), items, clients, static_cast<long long>(length.count()));
  std::printf("%-10s %12s %10s %10s %8s\n", "route", "req/s", "p50 ms", "p99 ms", "errors");
  std::printf("%-10s %12.0f %10.3f %10.3f %8ld\n", "/healthz", health.rps, health.p50_ms, health.p99_ms,
              health.errors);
  std::printf("%-10s %12.0f %10.3f %10.3f %8ld\n", "/state", state.rps, state.p50_ms, state.p99_ms,
              state.errors);
  const double ratio = health.rps > 0 ? state.rps / health.rps : 0;
  std::printf("ratio /state to /healthz throughput: %.3f\n", ratio);
  const bool ok = ratio >= 1.0 / 20 && state.p99_ms < 50 && state.errors == 0;
  std::printf("target /state at least 1/20 of /healthz, p99 under 50 ms: %s\n", ok ? "met" : "MISSED");

  (void)listener.Shutdown(orvek::base::Background());
  serving.join();
  fs::remove_all(root);
  return ok ? 0 : 1;
}
