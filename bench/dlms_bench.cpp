// A meter answer of a whole profile arrives as HDLC frames carrying GET data blocks; the reader
// turns it into rows while holding the meter lock, so decoding must stay a small part of an exchange.
// Times decoding the hourly load profile answer of 500 rows and the daily billing answer of 186 rows
// (scanning the byte stream for frames with their checks, reassembling segments, joining the
// blocks, decoding the A-XDR rows and each row's date-time) against a floor peer that only copies
// the same bytes. The answers are cut as a meter with a 1024-byte PDU and 128-byte frames sends them.
#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>

#include "dlms/client.h"
#include "dlms/datetime.h"
#include "metersim/model.h"
#include "ratio_reporter.h"

namespace {

using namespace orvek;
using dlms::Bytes;

// Every frame the meter sends for one GET of the whole buffer, in order.
Bytes MeterAnswer(const metersim::ProfileObject& profile) {
  dlms::Data::List rows;
  for (const auto& row : profile.rows) rows.push_back(dlms::Data::Structure(row));
  const Bytes encoded = dlms::EncodeData(dlms::Data::Array(std::move(rows)));
  dlms::hdlc::Link meter(dlms::hdlc::Role::kServer, {1, 17, 2}, dlms::hdlc::Address::Client(48));
  meter.SetParams({128, 128, 1, 1});
  constexpr size_t kBlock = 1024 - 12;
  Bytes stream;
  uint32_t number = 0;
  for (size_t off = 0; off < encoded.size(); off += kBlock) {
    dlms::GetResponse block{.kind = dlms::GetResponse::Kind::kWithDatablock};
    block.block_number = ++number;
    block.last_block = off + kBlock >= encoded.size();
    block.raw.assign(encoded.begin() + static_cast<std::ptrdiff_t>(off),
                     encoded.begin() + static_cast<std::ptrdiff_t>(std::min(off + kBlock, encoded.size())));
    for (const Bytes& frame : meter.IFrames(dlms::EncodeGetResponse(block))) dlms::Append(stream, frame);
  }
  return stream;
}

struct Answers {
  Bytes hourly;
  Bytes daily;
};

const Answers& TheAnswers() {
  static const Answers answers = [] {
    const auto now = std::chrono::system_clock::now();
    const metersim::TimeStyle style;
    return Answers{MeterAnswer(metersim::HourlyLoadProfile(now, 500, style)),
                   MeterAnswer(metersim::DailyBillingProfile(now, 186, style))};
  }();
  return answers;
}

// What the reader does with the bytes of one answer; returns the number of rows.
size_t Decode(const Bytes& stream, const char* profile, uint32_t count) {
  dlms::Client client({});
  (void)client.ReadRowsByEntryRequest(*dlms::ParseObis(profile), 1, count);
  dlms::hdlc::FrameScanner scanner;
  // Reads of a few hundred bytes, as they come off a socket.
  for (size_t off = 0; off < stream.size(); off += 512) {
    scanner.Append(dlms::ByteSpan(stream).subspan(off, std::min<size_t>(512, stream.size() - off)));
    while (auto frame = scanner.Next()) {
      auto step = client.Accept(*frame);
      if (!step) std::abort();
    }
  }
  auto rows = client.GetResult();
  if (!rows) std::abort();
  for (const auto& row : rows->items()) {
    auto stamp = dlms::DecodeDateTime(row.items()[0].bytes());
    if (!stamp || !dlms::ToUtc(*stamp, dlms::DeviationSign::kUtcIsLocalPlusDeviation)) std::abort();
  }
  return rows->items().size();
}

void BM_HourlyProfile500(benchmark::State& state) {
  const Bytes& stream = TheAnswers().hourly;
  for (auto _ : state) {
    if (Decode(stream, "1.0.99.1.0.255", 500) != 500) std::abort();
  }
  state.counters["bytes"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_HourlyProfile500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DailyProfile186(benchmark::State& state) {
  const Bytes& stream = TheAnswers().daily;
  for (auto _ : state) {
    if (Decode(stream, "1.0.98.2.0.255", 186) != 186) std::abort();
  }
  state.counters["bytes"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_DailyProfile186)->Unit(benchmark::kMillisecond)->UseRealTime();

void CopyFloor(benchmark::State& state, const Bytes& stream) {
  Bytes copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

void BM_FloorCopyHourly(benchmark::State& state) { CopyFloor(state, TheAnswers().hourly); }
BENCHMARK(BM_FloorCopyHourly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorCopyDaily(benchmark::State& state) { CopyFloor(state, TheAnswers().daily); }
BENCHMARK(BM_FloorCopyDaily)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Pair {
    const char* name;
    const char* decode;
    const char* floor;
    size_t bytes;
  };
  const Pair pairs[] = {
      {"hourly profile, 500 rows", "BM_HourlyProfile500", "BM_FloorCopyHourly", TheAnswers().hourly.size()},
      {"daily profile, 186 rows", "BM_DailyProfile186", "BM_FloorCopyDaily", TheAnswers().daily.size()},
  };
  std::printf("\n");
  for (const auto& p : pairs) {
    const double decode = reporter.Time(p.decode), floor = reporter.Time(p.floor);
    if (decode > 0 && floor > 0) {
      std::printf(
          "%s (%zu bytes of frames): %.3f ms (target under 5 ms); %.0f times the copy floor (%.4f ms)\n",
          p.name, p.bytes, decode, decode / floor, floor);
    }
  }
  return 0;
}
