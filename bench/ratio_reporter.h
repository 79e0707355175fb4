// The console table of Google Benchmark, plus each run's mean real time, so a benchmark can print
// its ratios against the peer measured in the same run after the table.
#pragma once

#include <cstdio>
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
  // Prints `label` and the ratio of the two runs' mean real times, when both ran.
  void PrintRatio(const char* label, const std::string& a, const std::string& b, int width = 58) const {
    const double x = Time(a), y = Time(b);
    if (x > 0 && y > 0) std::printf("%-*s %8.2f\n", width, label, x / y);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace orvek::bench
