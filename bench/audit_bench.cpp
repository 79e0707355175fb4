// The media-object audit's hot paths, each against a peer measured in the same run:
// - recording one show with the show outbox at its cap (the request that reported the show waits
//   for it; target under 30 ms), against rewriting the same outbox through a temporary file with
//   no parsing at all (the floor of a whole-file rewrite);
// - building one photo package of 25 photos of 2 MB, against deflating the same bytes with zlib
//   alone, and a whole photo flush to a loopback ingest endpoint with its peak memory;
// - one brightness-filter tick with a 50-interval timetable (target under 1 ms, it runs inside the
//   scheduler's 1 s tick), against reading the two files it reads.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/atomic_file.h"
#include "camera/camerapeer.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "mediaaudit/hub.h"
#include "paths/paths.h"
#include "plugincatalog/plugincatalog.h"
#include "plugins/brightnessfilter/brightnessfilter.h"
#include "ratio_reporter.h"
#include "scratch_data_root.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
namespace mediaaudit = orvek::mediaaudit;

fs::path DataRoot() {
  static const fs::path root = [] {
    fs::path r = orvek::bench::ScratchDataRoot("orvek-audit-bench");
    (void)orvek::paths::EnsureLayout();
    return r;
  }();
  return root;
}

// A show line as the display's reports make them, padded to `bytes`.
std::string ShowLine(int i, std::size_t bytes) {
  mediaaudit::ShowRecord r{.client_event_id = fmt::format("0b6f0d1e-3c1a-4d2b-9e8f-{:012}", i),
                           .kind = "image",
                           .media_id = "9f1c2d3e-media",
                           .media_object_id = fmt::format("mo-{:06}", i % 300),
                           .show_at = "2024-05-01T10:00:00Z",
                           .time_zone = "Europe/Moscow"};
  std::string line = mediaaudit::EncodeShowRecord(r);
  if (line.size() < bytes) {
    r.widget_id = std::string(bytes - line.size() - 15, 'w');
    line = mediaaudit::EncodeShowRecord(r);
  }
  return line;
}

// The outbox full: 5000 lines of `line_bytes` (cut to 4 MiB when that is less).
std::string FullOutbox(std::size_t line_bytes) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) lines.push_back(ShowLine(i, line_bytes));
  mediaaudit::TrimOutboxLines(lines);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Arg: the line size; 300 bytes is a typical show, 840 fills 4 MiB at 5000 lines.
void BM_RecordShowAtCap(benchmark::State& state) {
  DataRoot();
  const std::string full = FullOutbox(static_cast<std::size_t>(state.range(0)));
  (void)orvek::base::WriteFileAtomic(orvek::paths::AuditOutboxPath(), full);
  mediaaudit::Hub hub;
  const orvek::plan::AuditConfig audit{.enabled = true};
  int i = 0;
  for (auto _ : state) {
    auto r = hub.Record(
        audit, false,
        {.kind = "image",
         .media_object_id = fmt::format("mo-{}", ++i),
         .media_id = "m",
         .meta = {{"widget_id", std::string(static_cast<std::size_t>(state.range(0)) - 260, 'w')}}});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["outbox_MiB"] =
      static_cast<double>(fs::file_size(orvek::paths::AuditOutboxPath())) / (1 << 20);
}
BENCHMARK(BM_RecordShowAtCap)
    ->Arg(300)
    ->Arg(840)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Peer: the same bytes rewritten through a temporary file (fsync, rename), nothing parsed.
void BM_PeerRewriteOutbox(benchmark::State& state) {
  DataRoot();
  const std::string full = FullOutbox(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) (void)orvek::base::WriteFileAtomic(orvek::paths::AuditOutboxPath(), full);
}
BENCHMARK(BM_PeerRewriteOutbox)
    ->Arg(300)
    ->Arg(840)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<mediaaudit::PhotoBatchItem> Package() {
  std::vector<mediaaudit::PhotoBatchItem> items;
  for (int i = 0; i < 25; ++i) {
    mediaaudit::PendingPhoto p{.id = fmt::format("photo-{:02}", i),
                               .meta = {.client_event_id = fmt::format("photo-{:02}", i),
                                        .kind = "image",
                                        .media_object_id = "mo",
                                        .captured_at = fmt::format("2024-05-01T10:{:02}:00Z", i)}};
    items.push_back({std::move(p), orvek::camerapeer::JPEGLikeNoise(2'000'000, static_cast<unsigned>(i))});
  }
  return items;
}

void BM_BuildPhotoPackage(benchmark::State& state) {
  const auto items = Package();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto zip = mediaaudit::BuildPhotosZip(items);
    if (!zip) state.SkipWithError(zip.error().message().c_str());
    bytes = zip ? zip->bytes.size() : 0;
  }
  state.counters["zip_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildPhotoPackage)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: the same 50 MB deflated by zlib in one call, no archive around it.
void BM_PeerDeflatePhotos(benchmark::State& state) {
  const auto items = Package();
  std::string all;
  for (const auto& it : items) all += it.jpeg;
  std::string out(compressBound(static_cast<uLong>(all.size())), '\0');
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(all.data()),
              static_cast<uLong>(all.size()), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PeerDeflatePhotos)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

long ProcKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// The fake cloud's process: writes its port (binary) to fd 3, then forgets the uploads every second.
[[noreturn]] void ServeCloud() {
  orvek::fakecloud::FakeCloud cloud;
  const int port = cloud.Start() ? cloud.port() : 0;
  if (::write(3, &port, sizeof port) != sizeof port) ::_exit(1);
  while (true) {
    ::sleep(1);
    cloud.Reset();
  }
}
constexpr const char* kServeCloud = "--serve-fake-cloud";

// A fake cloud in a process of its own (this program started again), so its copies of the uploads
// don't count in this one's memory. Gone with the object.
class CloudProcess {
 public:
  CloudProcess() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) pid_ = orvek::SpawnChild({.program = self.string(), .args = {kServeCloud}, .fds = {{fds[1], 3}}});
    ::close(fds[1]);
    if (pid_ <= 0 || ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~CloudProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The whole flush of 25 stored photos of 2 MB: read, zip, upload to a loopback ingest endpoint,
// delete. Its counter is the peak memory above the resident size before it.
void BM_FlushPhotoPackage(benchmark::State& state) {
  DataRoot();
  CloudProcess cloud;
  if (cloud.port() <= 0) state.SkipWithError("fake cloud did not start");
  (void)orvek::config::Save({.player_id = "p1",
                             .token = "t",
                             .player_api_base_url = fmt::format("http://127.0.0.1:{}/v1", cloud.port())});
  long peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 25; ++i)
      (void)mediaaudit::SavePendingPhoto(
          orvek::camerapeer::JPEGLikeNoise(2'000'000, static_cast<unsigned>(i)),
          {.client_event_id = fmt::format("photo-{:02}", i), .captured_at = "2024-05-01T10:00:00Z"});
    // Resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = ProcKB("VmRSS:");
    state.ResumeTiming();
    auto result = mediaaudit::FlushPhotosViaIngest();
    state.PauseTiming();
    if (result.error || result.packages != 1) state.SkipWithError("flush failed");
    peak_kb = std::max(peak_kb, ProcKB("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  (void)orvek::config::Save({});
}
BENCHMARK(BM_FlushPhotoPackage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BrightnessSetup() {
  DataRoot();
  (void)orvek::config::Save({.player_id = "p1", .token = "t", .player_api_base_url = "http://127.0.0.1:1"});
  std::string intervals;
  for (int i = 0; i < 50; ++i) {
    if (i) intervals += ",";
    intervals += fmt::format(
        R"({{"start_time":"{:02}:{:02}","end_time":"{:02}:{:02}","dim_percent":{},"sort_order":{}}})", i % 24,
        (i * 7) % 60, (i + 3) % 24, (i * 11) % 60, i * 2, i % 5);
  }
  std::vector<orvek::plugins::Entry> entries = {
      {.system_name = "meter_energy",
       .is_active = true,
       .config = R"({"driver":"dlms","meter":{"password":"x"}})"},
      {.system_name = "mediaobject_audit", .is_active = true, .config = R"({"photos_enabled":true})"},
      {.system_name = "brightness_filter",
       .is_active = true,
       .config = R"({"intervals":[)" + intervals + "]}"}};
  (void)orvek::plugins::SaveSnapshot(entries);
}

void BM_BrightnessTick(benchmark::State& state) {
  BrightnessSetup();
  orvek::plugins::brightnessfilter::Plugin filter(
      [] { return true; }, orvek::plugins::brightnessfilter::Transition(std::chrono::seconds(90)),
      [](std::string_view, std::string_view) {});
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    filter.Tick(now);
  }
  if (!filter.Snapshot().first && filter.Snapshot().second == 0) state.counters["dimming"] = 0;
}
BENCHMARK(BM_BrightnessTick)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Peer: reading the two files a tick reads, nothing parsed.
void BM_PeerReadTickFiles(benchmark::State& state) {
  BrightnessSetup();
  for (auto _ : state) {
    auto a = orvek::base::ReadFile(orvek::paths::ConfigPath());
    auto b = orvek::base::ReadFile(orvek::paths::PluginsStatePath());
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_PeerReadTickFiles)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kServeCloud) ServeCloud();
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    reporter.PrintRatio(label, a, b, 62);
  };
  std::printf("\nratios (mean real time)\n");
  ratio("record a show at the cap / rewrite only, 300 B lines", "BM_RecordShowAtCap/300/",
        "BM_PeerRewriteOutbox/300/");
  ratio("record a show at the cap / rewrite only, 4 MiB outbox", "BM_RecordShowAtCap/840/",
        "BM_PeerRewriteOutbox/840/");
  ratio("build a 25 x 2 MB photo package / zlib deflate alone", "BM_BuildPhotoPackage/",
        "BM_PeerDeflatePhotos/");
  ratio("whole photo flush / building its package", "BM_FlushPhotoPackage/", "BM_BuildPhotoPackage/");
  ratio("brightness tick, 50 intervals / reading its two files", "BM_BrightnessTick/",
        "BM_PeerReadTickFiles/");
  std::error_code ec;
  fs::remove_all(DataRoot(), ec);
  return 0;
}
