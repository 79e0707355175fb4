// A sync cycle must cost little beyond its requests. Runs full cycles of a linked player against
// the fake cloud on loopback with no added latency (a playlist of 50 items, a plug-in list, the
// report), against a plain HTTP client sending the same eight requests, and prints the ratio. Then
// one cycle with 1 s added to every request, to show where its wall time goes.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "filemanager/manager.h"
#include "paths/paths.h"
#include "ratio_reporter.h"
#include "schedule/schedule.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;
using nlohmann::json;

struct World {
  fs::path dir;
  fakecloud::FakeCloud cloud;
  std::unique_ptr<schedule::Runner> schedule;
  std::unique_ptr<filemanager::Runner> files;
  std::unique_ptr<sync::Runner> sync;
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    std::string tmpl = (fs::current_path() / "orvek-sync-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    world->dir = tmpl;
    ::setenv("ORVEK_PLAYER_DATA", tmpl.c_str(), 1);
    if (!paths::EnsureLayout() || !world->cloud.Start()) std::abort();
    json objects = json::array();
    for (int i = 0; i < 50; ++i) {
      objects.push_back({{"id", "mo-" + std::to_string(i)},
                         {"type", i % 2 ? "image" : "video"},
                         {"duration", 10},
                         {"updated_at", "2026-01-01T00:00:00Z"},
                         {"media",
                          {{"id", "m-" + std::to_string(i)},
                           {"minio_url", "http://127.0.0.1:9/m/" + std::to_string(i)},
                           {"mime_type", "image/png"},
                           {"updated_at", "2026-01-01T00:00:00Z"}}}});
    }
    world->cloud.SetPlaylist("", json({{"id", "PL"}, {"media_objects", objects}}).dump());
    world->cloud.SetPlugins(
        R"([{"system_name": "meter_energy", "name": "Meter", "config": {"port": 4059}}])");
    world->cloud.SetPlayer(R"({"id": "p1", "name": "Hall", "schedule_slots": []})");
    if (!config::Save({.mode = "cloud",
                       .player_id = "p1",
                       .token = "tok",
                       .player_api_base_url = world->cloud.PlayerAPIBase(),
                       .player_name = "Hall"}))
      std::abort();
    world->schedule = schedule::NewRunner();
    world->files = std::make_unique<filemanager::Runner>();
    world->sync = std::make_unique<sync::Runner>(nullptr, world->schedule.get(), world->files.get(),
                                                 sync::Runner::Options{});
    world->schedule->SetGraphRefresher(
        [s = world->sync.get()](const base::Context& ctx) { return s->RefreshShowSchedule(ctx); });
    return world;
  }();
  return *w;
}

void BM_SyncCycle(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    w.sync->RunOnce(base::Background());
    if (!w.sync->status()->Snapshot().last_sync_ok) state.SkipWithError("cycle failed");
  }
}
BENCHMARK(BM_SyncCycle)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same requests (three player reads, the playlist, the task, the plug-ins, the report) from a
// plain client that decodes nothing and writes nothing.
void BM_PlainClient(benchmark::State& state) {
  World& w = TheWorld();
  httplib::Client client("127.0.0.1", w.cloud.port());
  client.set_keep_alive(false);
  const httplib::Headers auth = {{"Authorization", "Bearer tok"}};
  const std::string p = w.cloud.Api("/players/p1/");
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < 3; ++i) ok &= static_cast<bool>(client.Get(p, auth));
    ok &= static_cast<bool>(client.Get(w.cloud.Api("/playlists/p1/"), auth));
    ok &= static_cast<bool>(client.Get(p + "tasks/pending/", auth));
    ok &= static_cast<bool>(client.Get(p + "plugins/", auth));
    ok &= static_cast<bool>(client.Post(p + "sync-report/", auth, R"({"health":{}})", "application/json"));
    if (!ok) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_PlainClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Time("BM_SyncCycle"), plain = reporter.Time("BM_PlainClient");
  if (ours > 0 && plain > 0)
    std::printf("sync cycle / plain client: %.2f (%.2f ms vs %.2f ms)\n", ours / plain, ours, plain);

  // One cycle with 1 s added to every request: the wall time is the requests' sum, nothing more.
  World& w = TheWorld();
  w.cloud.SetRequestHook(
      [](const fakecloud::RecordedRequest&) { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  w.cloud.ClearJournal();
  const auto start = std::chrono::steady_clock::now();
  w.sync->RunOnce(base::Background());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("with 1 s per request: %zu requests, cycle %.2f s (%.2f s over their sum)\n",
              w.cloud.RequestCount(), secs, secs - static_cast<double>(w.cloud.RequestCount()));
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(w.dir, ec);
  return 0;
}
