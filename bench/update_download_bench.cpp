// A release package must arrive checked without costing more than fetching it and hashing it
// afterwards. Downloads one 500 MB package from the fake release feed on loopback into the updates
// folder's file system with the updater (part file, SHA-512 in the same pass, synced and renamed),
// against the curl program fetching the same file followed by sha512sum on it, and against that
// plus a sync of curl's file (the same durability as ours). Prints the throughput ratios and how
// far the updater's downloads raised this process's peak memory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fakecloud/release_feed.h"
#include "ratio_reporter.h"
#include "support/child_process.h"
#include "updater/feed.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr std::uint64_t kSize = 500ull * 1000 * 1000;

struct World {
  fs::path dir;
  fakecloud::ReleaseFeed feed;
  std::string folder;  // the feed folder's address
  updater::Release release;
  std::string hex;  // the package's SHA-512 as sha512sum prints it
};

std::string Hex(const std::string& base64) {
  std::string raw(64, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                  reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    // Beside the build, on the disk the updates folder would use, not in a memory file system.
    std::string tmpl = (fs::current_path() / "orvek-update-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    world->dir = tmpl;
    const fs::path source = world->dir / "package.zip";
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t done = 0; done < kSize; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // incompressible bytes
        std::memcpy(block.data() + i, &x, 8);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kSize - done));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    if (!world->feed.Start()) std::abort();
    world->feed.AddDiskFile("127.0.0.1", "/player/linux/package.zip", source);
    world->folder = world->feed.URL("127.0.0.1", "/player/linux/");
    world->release = {"9.9.9", "package.zip", fakecloud::ReleaseFeed::Sha512Base64OfFile(source), kSize};
    world->hex = Hex(world->release.sha512);
    return world;
  }();
  return *w;
}

int Run(std::vector<std::string> args, const fs::path& out = {}) {
  const std::string program = args.front();
  args.erase(args.begin());
  return orvek::RunChild({.program = program, .args = std::move(args), .stdout_path = out.string()});
}

// This process's peak resident memory (VmHWM) in bytes; resettable through clear_refs.
std::uint64_t PeakRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t g_service_peak_growth = 0;

void BM_UpdaterDownload(benchmark::State& state) {
  World& w = TheWorld();
  const updater::Client client({.build_config = [] { return buildconfig::File{.environment = "dev"}; },
                                .credentials = [] { return buildconfig::FieldAuth{}; },
                                .updates_dir = w.dir / "updates"});
  ResetPeakRss();
  const std::uint64_t before = PeakRss();
  for (auto _ : state) {
    auto file = client.DownloadAt(base::Background(), w.folder, w.release, config::File{});
    if (!file) state.SkipWithError(file.error().message().c_str());
    state.PauseTiming();
    if (file) fs::remove(*file);
    state.ResumeTiming();
  }
  g_service_peak_growth = PeakRss() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_UpdaterDownload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void PeerCurlSha512sum(benchmark::State& state, bool sync) {
  World& w = TheWorld();
  const fs::path out = w.dir / "curl.zip";
  const fs::path digest = w.dir / "curl.sha512";
  const std::string url = w.folder + "package.zip";
  for (auto _ : state) {
    if (Run({"curl", "-s", "-f", "-o", out.string(), url}) != 0) state.SkipWithError("curl failed");
    if (sync && Run({"sync", out.string()}) != 0) state.SkipWithError("sync failed");
    if (Run({"sha512sum", out.string()}, digest) != 0) state.SkipWithError("sha512sum failed");
    state.PauseTiming();
    std::ifstream in(digest);
    std::string hex;
    in >> hex;
    if (hex != w.hex) state.SkipWithError("digest differs");
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
void BM_PeerCurlThenSha512sum(benchmark::State& state) { PeerCurlSha512sum(state, false); }
void BM_PeerCurlSyncThenSha512sum(benchmark::State& state) { PeerCurlSha512sum(state, true); }
BENCHMARK(BM_PeerCurlThenSha512sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerCurlSyncThenSha512sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Time("BM_UpdaterDownload"), peer = reporter.Time("BM_PeerCurlThenSha512sum"),
               peer_sync = reporter.Time("BM_PeerCurlSyncThenSha512sum");
  std::printf(
      "\nthroughput ratios (higher is better for the updater; target at least 0.9 against curl + "
      "sha512sum)\n");
  if (ours > 0 && peer > 0) std::printf("updater / curl + sha512sum          %6.2f\n", peer / ours);
  if (ours > 0 && peer_sync > 0) std::printf("updater / curl + sync + sha512sum   %6.2f\n", peer_sync / ours);
  std::printf("peak memory growth over the updater's downloads: %.1f MiB for a %.0f MB package\n",
              static_cast<double>(g_service_peak_growth) / (1 << 20), static_cast<double>(kSize) / 1e6);
  TheWorld().feed.Stop();
  std::error_code ec;
  fs::remove_all(TheWorld().dir, ec);
  return 0;
}
