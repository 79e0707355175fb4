// The cost of keeping one cloud event log line, with an empty buffer, a buffer full by its size
// (10 MiB of 2 KiB lines) and one full by its line count (10,000 lines of about 300 bytes), against
// two peers on the same file system: a plain O_APPEND write of the same line (the floor) and a
// rewrite of the whole buffer through a temporary file per line (what an append costs when the file
// is rewritten every time). Each run also reports the bytes it wrote per line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "config/config.h"
#include "ratio_reporter.h"
#include "scratch_data_root.h"
#include "support/written_bytes.h"
#include "telemetry/telemetry.h"

namespace {

namespace fs = std::filesystem;
using orvek::playerapi::LogEntry;
namespace telemetry = orvek::telemetry;

fs::path DataRoot() {
  static const fs::path root = orvek::bench::ScratchDataRoot("orvek-emitlog-bench");
  return root;
}

fs::path BufferPath() { return DataRoot() / "state" / "logs-buffer.ndjson"; }

LogEntry Entry(std::size_t message_bytes) {
  return LogEntry{.occurred_at = "2024-01-02T03:04:05Z",
                  .level = "INFO",
                  .message = std::string(message_bytes, 'm'),
                  .application = "player",
                  .environment = "production",
                  .metadata = {{"level", "INFO"}, {"player_id", "p1"}}};
}

enum Fill { kEmpty = 0, kFullBySize = 1, kFullByLines = 2 };

// The message size of a line for a buffer of that kind: 2 KiB lines fill it by size, short ones by
// their count.
std::size_t MessageBytes(std::int64_t fill) { return fill == kFullByLines ? 100 : 1800; }

// Empty, or a buffer just under its 10 MiB limit, or one holding its 10,000 lines.
void Prefill(std::int64_t fill) {
  (void)telemetry::ClearBuffer();
  telemetry::internal::ForgetBufferCache();
  if (fill == kEmpty) return;
  fs::create_directories(BufferPath().parent_path());
  const std::string line = telemetry::EncodeBufferRecord(
      {.kind = "log", .buffered_at = "2024-01-02T03:04:05.123456789Z", .log = Entry(MessageBytes(fill))});
  std::string text;
  for (int n = 0; n < 10000 && text.size() + line.size() + 1 <= 10485760; ++n) text += line + "\n";
  std::ofstream(BufferPath(), std::ios::binary) << text;
}

// Bytes this process has handed to write calls so far.
double BytesWritten() { return static_cast<double>(orvek::testing::BytesWritten().value_or(0)); }

void CountBytes(benchmark::State& state, double before, std::size_t line_bytes) {
  const double per_line = (BytesWritten() - before) / static_cast<double>(state.iterations());
  state.counters["written_B_per_line"] = per_line;
  state.counters["per_line_size"] = per_line / static_cast<double>(line_bytes + 1);
}

void BM_Append(benchmark::State& state) {
  DataRoot();
  Prefill(state.range(0));
  const LogEntry entry = Entry(MessageBytes(state.range(0)));
  const std::size_t line_bytes =
      telemetry::EncodeBufferRecord(
          {.kind = "log", .buffered_at = "2024-01-02T03:04:05.123456789Z", .log = entry})
          .size();
  const double before = BytesWritten();
  for (auto _ : state) telemetry::internal::AppendEntry(entry);
  CountBytes(state, before, line_bytes);
  state.counters["buffer_MiB"] = static_cast<double>(fs::file_size(BufferPath())) / (1 << 20);
}
BENCHMARK(BM_Append)->Arg(0)->Arg(1)->Arg(2)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole path of a line: EmitLog on the caller, then the worker's configuration reads, gates and
// append; timed until the worker is idle again.
void BM_EmitLogEndToEnd(benchmark::State& state) {
  DataRoot();
  (void)orvek::config::Save(
      {.player_id = "p1", .token = "t", .player_api_base_url = "http://x", .environment = "prod"});
  Prefill(state.range(0));
  const std::string message(state.range(0) == kFullByLines ? 100 : 1700, 'm');
  for (auto _ : state) {
    telemetry::EmitLog("INFO", message);
    telemetry::WaitIdle();
  }
}
BENCHMARK(BM_EmitLogEndToEnd)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The caller's share: EmitLog only.
void BM_EmitLogCaller(benchmark::State& state) {
  DataRoot();
  (void)orvek::config::Save(
      {.player_id = "p1", .token = "t", .player_api_base_url = "http://x", .environment = "prod"});
  Prefill(kEmpty);
  const std::string message(200, 'm');
  for (auto _ : state) telemetry::EmitLog("INFO", message);
  telemetry::WaitIdle();
}
BENCHMARK(BM_EmitLogCaller)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Peer: the same line added with a plain O_APPEND write.
void BM_PeerPlainAppend(benchmark::State& state) {
  Prefill(state.range(0));
  fs::create_directories(BufferPath().parent_path());
  const std::string line = telemetry::EncodeBufferRecord({.kind = "log",
                                                          .buffered_at = "2024-01-02T03:04:05.123456789Z",
                                                          .log = Entry(MessageBytes(state.range(0)))}) +
                           "\n";
  const double before = BytesWritten();
  for (auto _ : state) {
    const int fd = ::open(BufferPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
    ::close(fd);
  }
  CountBytes(state, before, line.size() - 1);
}
BENCHMARK(BM_PeerPlainAppend)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Peer: reading the whole buffer and writing it back through a temporary file for every line.
void BM_PeerRewritePerLine(benchmark::State& state) {
  Prefill(state.range(0));
  fs::create_directories(BufferPath().parent_path());
  const std::string line = telemetry::EncodeBufferRecord({.kind = "log",
                                                          .buffered_at = "2024-01-02T03:04:05.123456789Z",
                                                          .log = Entry(MessageBytes(state.range(0)))});
  const double before = BytesWritten();
  for (auto _ : state) {
    auto text = orvek::base::ReadFile(BufferPath());
    std::string data = text ? *text : std::string();
    // Keep the size steady: drop the oldest line as the new one comes.
    if (state.range(0) != kEmpty) data.erase(0, data.find('\n') + 1);
    data += line + "\n";
    (void)orvek::base::WriteFileAtomic(BufferPath(), data, {.mode = 0644});
  }
  CountBytes(state, before, line.size());
}
BENCHMARK(BM_PeerRewritePerLine)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    reporter.PrintRatio(label, a, b);
  };
  std::printf("\nratios (mean real time per line)\n");
  ratio("append, full by size / empty buffer", "BM_Append/1/", "BM_Append/0/");
  ratio("append, full by size / plain append (floor)", "BM_Append/1/", "BM_PeerPlainAppend/1/");
  ratio("rewrite per line / append, full by size", "BM_PeerRewritePerLine/1/", "BM_Append/1/");
  ratio("append, full by line count / plain append (floor)", "BM_Append/2/", "BM_PeerPlainAppend/2/");
  ratio("rewrite per line / append, full by line count", "BM_PeerRewritePerLine/2/", "BM_Append/2/");
  ratio("EmitLog end to end, full by size / empty buffer", "BM_EmitLogEndToEnd/1/", "BM_EmitLogEndToEnd/0/");
  ratio("EmitLog end to end, full by line count / empty", "BM_EmitLogEndToEnd/2/", "BM_EmitLogEndToEnd/0/");
  std::error_code ec;
  fs::remove_all(DataRoot(), ec);
  return 0;
}
