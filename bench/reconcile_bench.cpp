// A content reconcile pass runs every 30 s for years; when nothing changed it must stay cheap.
// Times a pass over 1,000 desired items that are all in the cache already (900 images and videos,
// 50 streams, 30 newspapers with posts and images, 20 installed attractions), against a floor peer
// on the same files: read and parse desired.json, stat every cached file, write plan.json through a
// synced temporary file, the least any pass must do.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/media_server.h"
#include "filemanager/desired.h"
#include "filemanager/manager.h"
#include "paths/paths.h"
#include "ratio_reporter.h"
#include "telemetry/telemetry.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;
using nlohmann::json;

struct World {
  fs::path root;
  fakecloud::FakeCloud cloud;
  fakecloud::MediaServer media;
  std::unique_ptr<filemanager::Runner> runner;
  std::vector<fs::path> cached_files;
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    std::string tmpl = fs::temp_directory_path() / "orvek-reconcile-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    world->root = tmpl;
    ::setenv("ORVEK_PLAYER_DATA", (world->root / "data").c_str(), 1);
    if (!paths::EnsureLayout() || !world->cloud.Start() || !world->media.Start()) std::abort();
    config::Save(config::File{.player_id = "p1",
                              .token = "tok",
                              .player_api_base_url = world->cloud.PlayerAPIBase(),
                              .project_domain = "d.test",
                              .environment = "prod"});
    world->media.AddFile("/pic", "newspaper picture");
    world->cloud.AddHandler("/v1/newspaper/", [world](const fakecloud::RecordedRequest& req) {
      json list = json::array();
      const std::string rest = req.path.substr(req.path.find("/posts/") + 7);
      const std::string widget = rest.substr(0, rest.find('/'));
      for (int i = 0; i < 3; ++i) {
        list.push_back({{"id", widget + "-" + std::to_string(i)},
                        {"mime_type", "image/png"},
                        {"minio_url", world->media.URL("/pic")}});
      }
      return fakecloud::Reply{.body = json{{"data", {{{"post", {{"media_list", list}}}}}}}.dump()};
    });

    filemanager::Desired list;
    list.player_id = "p1";
    list.playlist_id = "pl1";
    list.items.emplace();
    const base::Timestamp stamp(base::SysTime(std::chrono::sys_days(std::chrono::year{2024} / 1 / 1)));
    for (int i = 0; i < 1000; ++i) {
      filemanager::DesiredItem item;
      item.media_object_id = "mo-" + std::to_string(i);
      item.media_object_updated_at = stamp;
      item.media_updated_at = stamp;
      if (i < 900) {
        item.type = i % 10 == 0 ? "video" : "image";
        item.media_id = "media-" + std::to_string(i);
        item.mime_type = i % 10 == 0 ? "video/mp4" : "image/jpeg";
        item.minio_url = world->media.URL("/m/" + item.media_id);
        world->media.AddFile("/m/" + item.media_id, "bytes of " + item.media_id);
      } else if (i < 950) {
        item.type = "stream";
        item.stream_url = "https://streams.example/" + std::to_string(i);
      } else if (i < 980) {
        item.type = "newspaper";
        item.widget_id = "widget" + std::to_string(i);
      } else {
        item.type = "attraction";
        item.media_id = "att-" + std::to_string(i);
        item.minio_url = world->media.URL("/a/" + item.media_id);
        const fs::path pkg = world->root / (item.media_id + ".zip");
        attraction::testing::WriteZip(pkg,
                                      attraction::testing::ValidEntries(
                                          attraction::testing::ManifestJSON("game-" + std::to_string(i))));
        world->media.AddDiskFile("/a/" + item.media_id, pkg);
      }
      list.items->push_back(std::move(item));
    }
    filemanager::SaveDesired(list);
    world->runner = std::make_unique<filemanager::Runner>();
    // Two passes fill the caches and record every stamp; later passes find nothing to do.
    world->runner->Reconcile(base::Background());
    world->runner->Reconcile(base::Background());
    if (world->runner->status().ReadyCount() != 1000) {
      std::fprintf(stderr, "setup: only %d of 1000 items ready\n", world->runner->status().ReadyCount());
      std::abort();
    }
    for (const auto& e : fs::directory_iterator(paths::CacheDir())) world->cached_files.push_back(e.path());
    world->media.ClearHits();
    return world;
  }();
  return *w;
}

void BM_ReconcileNothingToDo(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) w.runner->Reconcile(base::Background());
  if (!w.media.Hits().empty()) state.SkipWithError("a pass with nothing to do downloaded something");
}
BENCHMARK(BM_ReconcileNothingToDo)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerFloor(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto text = base::ReadFile(paths::DesiredPath());
    json parsed = json::parse(*text);
    std::size_t present = 0;
    for (const auto& f : w.cached_files) {
      struct stat st {};
      present += ::stat(f.c_str(), &st) == 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(present);
    base::WriteFileAtomic(w.root / "floor-plan.json", parsed.dump(2) + "\n");
  }
}
BENCHMARK(BM_PeerFloor)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double pass = reporter.Time("BM_ReconcileNothingToDo"), floor = reporter.Time("BM_PeerFloor");
  if (pass > 0 && floor > 0) {
    std::printf("\npass with nothing to do: %.1f ms (target under 50 ms); %.2f times the floor peer\n", pass,
                pass / floor);
  }
  telemetry::WaitIdle();
  TheWorld().media.Stop();
  TheWorld().cloud.Stop();
  std::error_code ec;
  fs::remove_all(TheWorld().root, ec);
  return 0;
}
