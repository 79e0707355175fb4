// A meter that answers the hourly run's 28-entry read of today's hours with 60,000 rows (the range it
// was asked for, newest first, over and over: half of them stamped today, in descending order). Times
// the reader's whole day read against the simulated meter on loopback, from the request to the
// finished block, beside the same read from an honest meter (28 rows) as the peer, and the interval
// sort alone over 60,000 intervals stamped today in descending order.
//
// Build with -DORVEK_BUILD_BENCH=ON, without the sanitizers, and run it once; each flood read runs
// once (a reader that takes the rows in costs about a minute there).
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "meterdlms/dlmsreader/period.h"
#include "meterdlms/dlmsreader/session.h"
#include "metersim/metersim.h"
#include "ratio_reporter.h"

namespace {

using namespace orvek;
namespace dlmsreader = meterdlms::dlmsreader;
using namespace std::chrono;

constexpr size_t kFloodRows = 60'000;
constexpr const char* kHourly = "1.0.99.1.0.255";

struct Meter {
  Meter() : sim(Options(), metersim::DefaultMeter({})) {
    if (!sim.Start()) std::abort();
  }
  static metersim::Options Options() {
    metersim::Options o;
    o.mechanism = dlms::Mechanism::kLow;
    o.password = "bench-pw";
    o.max_pdu = 0xFFFF;  // long answers in as few blocks as the reader allows
    return o;
  }
  metersim::MeterSim sim;
};

Meter& TheMeter() {
  static Meter meter;
  return meter;
}

const dlmsreader::ZonePtr& Zone() {
  static const dlmsreader::ZonePtr zone = dlmsreader::FixedZone("UTC+3", 3 * 3600);
  return zone;
}

// One session: connect, associate, read today's hours (28 entries asked), close. Returns the
// block's rows, or -1 when the read failed.
long ReadToday(std::string* error) {
  meterdlms::config::Config c;
  c.gateway = {"127.0.0.1", TheMeter().sim.port()};
  c.meter.logical_address = 1;
  c.meter.physical_address = 17;
  c.meter.password = "bench-pw";
  c.meter.authentication = "Low";
  c.dlms.wait_time_ms = 2000;
  c.ApplyDefaults();
  dlmsreader::Options o;
  o.trace_dir = std::filesystem::path();
  o.local_zone = Zone();
  o.exchange_deadline = 600s;
  auto session = dlmsreader::NewSession(base::Background(), c, o);
  if (!session || !(*session)->reader().InitializeConnection()) std::abort();
  const dlmsreader::Time now{system_clock::now(), Zone()};
  meterdlms::config::ProfileConfig daily;  // the day is not over: no daily read either way
  const dlmsreader::ProfileBlock block = dlmsreader::ReadProfileForDay(
      **session, true, kHourly, "Почасовые показания", 28, daily, dlmsreader::StartOfDay(now), now,
      now.instant);
  (void)(*session)->Close();
  if (!block.error.empty()) {
    *error = block.error;
    return -1;
  }
  return static_cast<long>(block.rows.size());
}

void BM_TodayFromAnHonestMeter(benchmark::State& state) {
  TheMeter().sim.SetFaults({});
  std::string error;
  long rows = 0;
  for (auto _ : state) rows = ReadToday(&error);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TodayFromAnHonestMeter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TodayFromAFlood60000(benchmark::State& state) {
  TheMeter().sim.SetFaults({.flood_rows = kFloodRows});
  std::string error;
  long rows = 0;
  for (auto _ : state) rows = ReadToday(&error);
  TheMeter().sim.SetFaults({});
  state.counters["rows"] = static_cast<double>(rows);
  if (!error.empty()) state.SetLabel(error);
}
BENCHMARK(BM_TodayFromAFlood60000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SortIntervals60000(benchmark::State& state) {
  // Today's 13 hours so far, newest first, over and over.
  std::vector<dlmsreader::ProfileInterval> in;
  for (size_t i = 0; i < kFloodRows; ++i) {
    dlmsreader::ProfileInterval iv;
    iv.entry_index = static_cast<int64_t>(i + 1);
    iv.timestamp = fmt::format("2026-03-15 {:02d}:00:00 +0300", 12 - static_cast<int>(i % 13));
    iv.consumption_wh = 1500;
    in.push_back(std::move(iv));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto v = in;
    state.ResumeTiming();
    dlmsreader::SortProfileIntervals(v, Zone());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_SortIntervals60000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double honest = reporter.Time("BM_TodayFromAnHonestMeter");
  const double flood = reporter.Time("BM_TodayFromAFlood60000");
  const double sort = reporter.Time("BM_SortIntervals60000");
  std::printf("\n");
  if (honest > 0 && flood > 0) {
    std::printf("today's hours, a 60,000-row answer: %.1f ms, %.1f times the honest 28-row read (%.1f ms)\n",
                flood, flood / honest, honest);
  }
  if (sort > 0) std::printf("sorting 60,000 intervals stamped today, newest first: %.1f ms\n", sort);
  return 0;
}
