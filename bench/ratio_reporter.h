// The console table of Google Benchmark, plus each run's mean real time, so a benchmark can print
// its ratios against the peer measured in the same run after the table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace orvek::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The mean real time of the first run whose name starts with `prefix`; 0 when none ran.
  double Time(const std::string& prefix) const {
    for (const auto& [name, value] : times_) {
      if (name.starts_with(prefix)) return value;
    }
    return 0.0;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace orvek::bench
