// Media downloads must not be the slow part of getting content onto a screen. Fetches one 1 GiB
// file from the fake media server on loopback into the cache's file system with the service's
// download (part file, then synced and renamed), against the curl program fetching the same file
// to the same file system, and against curl followed by a sync of its file (the same durability as
// ours). Prints the throughput ratios.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fakecloud/media_server.h"
#include "httpclient/download.h"
#include "ratio_reporter.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr std::uint64_t kSize = 1ull << 30;

struct World {
  fs::path dir;
  fakecloud::MediaServer server;
  std::string url;
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    // Beside the build, on the disk the cache would use, not in a memory file system.
    std::string tmpl = (fs::current_path() / "orvek-download-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    world->dir = tmpl;
    const fs::path source = world->dir / "source.bin";
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    for (std::uint64_t done = 0; done < kSize; done += block.size()) {
      block[0] = static_cast<char>(done >> 20);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    if (!world->server.Start()) std::abort();
    world->server.AddDiskFile("/big", source);
    world->url = world->server.URL("/big");
    return world;
  }();
  return *w;
}

int Run(std::vector<std::string> args) {
  const std::string program = args.front();
  args.erase(args.begin());
  return orvek::RunChild({.program = program, .args = std::move(args)});
}

void Check(benchmark::State& state, const fs::path& out) {
  std::error_code ec;
  if (fs::file_size(out, ec) != kSize) state.SkipWithError("incomplete download");
  fs::remove(out, ec);
}

void BM_ServiceDownload(benchmark::State& state) {
  World& w = TheWorld();
  const httpclient::Client client(httpclient::Options{.connect_timeout = std::chrono::seconds(30),
                                                      .stall_timeout = std::chrono::seconds(120)});
  const fs::path out = w.dir / "service.bin";
  for (auto _ : state) {
    httpclient::DownloadRequest req;
    req.url = w.url;
    req.target = out;
    req.max_bytes = 4ull << 30;
    auto res = httpclient::DownloadFile(base::Background(), client, req);
    if (!res || !res->Ok()) state.SkipWithError("download failed");
    state.PauseTiming();
    Check(state, out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ServiceDownload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerCurl(benchmark::State& state) {
  World& w = TheWorld();
  const fs::path out = w.dir / "curl.bin";
  for (auto _ : state) {
    if (Run({"curl", "-s", "-f", "-o", out.string(), w.url}) != 0) state.SkipWithError("curl failed");
    state.PauseTiming();
    Check(state, out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PeerCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerCurlThenSync(benchmark::State& state) {
  World& w = TheWorld();
  const fs::path out = w.dir / "curl-sync.bin";
  for (auto _ : state) {
    if (Run({"curl", "-s", "-f", "-o", out.string(), w.url}) != 0) state.SkipWithError("curl failed");
    if (Run({"sync", out.string()}) != 0) state.SkipWithError("sync failed");
    state.PauseTiming();
    Check(state, out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PeerCurlThenSync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Time("BM_ServiceDownload"), curl = reporter.Time("BM_PeerCurl/"),
               curl_sync = reporter.Time("BM_PeerCurlThenSync");
  std::printf("\nthroughput ratios (higher is better for the service; target at least 0.9 against curl)\n");
  if (ours > 0 && curl > 0) std::printf("service / curl                    %6.2f\n", curl / ours);
  if (ours > 0 && curl_sync > 0) std::printf("service / curl then sync of file  %6.2f\n", curl_sync / ours);
  TheWorld().server.Stop();
  std::error_code ec;
  fs::remove_all(TheWorld().dir, ec);
  return 0;
}
