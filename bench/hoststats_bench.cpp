// One host-statistics sample runs inside the 1 s job scheduler, so its walk of the process list
// must stay short. Times the display lookup and the whole sample over a /proc fixture of 500
// processes, against a peer on the same fixture that reads every process's status and command line
// through streams (the straightforward walk), and the whole sample on this machine against pgrep
// looking for the same program.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "hoststats/hoststats.h"
#include "hoststats/proc_fixture.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using orvek::hoststats::Facility;
using orvek::hoststats::FacilityOptions;
using orvek::hoststats::Sampler;
using orvek::hoststats::testing::ProcFixture;

constexpr int kProcesses = 500;
constexpr pid_t kSelf = 100;

// 500 processes; the display is the last one, so every lookup walks them all.
const ProcFixture& Fixture() {
  static const std::unique_ptr<ProcFixture> fx = [] {
    auto f = std::make_unique<ProcFixture>();
    f->Stat(100, 100, 800, 0);
    f->Meminfo(8'000'000, 2'000'000);
    f->NetDev(1000, 1000, 500'000, 250'000);
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = kSelf + i;
      const bool display = i == kProcesses - 1;
      const std::string exe = display ? "/opt/Orvek Player/display/orvek-player-display"
                                      : "/usr/lib/program-" + std::to_string(i) + "/worker-daemon";
      f->Process(pid, exe, 10'000 + i, /*exe_readable=*/i % 3 != 0, exe + std::string("\0--flag\0", 8));
    }
    return f;
  }();
  return *fx;
}

FacilityOptions FixtureOptions() {
  FacilityOptions o;
  o.root = Fixture().root();
  o.self_pid = kSelf;
  return o;
}

void BM_FindDisplay_Fixture500(benchmark::State& state) {
  Facility f(FixtureOptions());
  for (auto _ : state) {
    auto pid = f.FindProcess("orvek-player-display", kSelf);
    if (!pid) state.SkipWithError("display not found");
    benchmark::DoNotOptimize(pid);
  }
}
BENCHMARK(BM_FindDisplay_Fixture500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sample_Fixture500(benchmark::State& state) {
  Sampler sampler{Facility(FixtureOptions())};
  for (auto _ : state) benchmark::DoNotOptimize(sampler.Collect(orvek::base::Background(), 1000, 30));
}
BENCHMARK(BM_Sample_Fixture500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: the straightforward walk, reading status and cmdline of every process through streams.
void BM_PeerStreamWalk_Fixture500(benchmark::State& state) {
  const fs::path proc = Fixture().root() / "proc";
  for (auto _ : state) {
    pid_t found = 0;
    for (const auto& e : fs::directory_iterator(proc)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(e.path() / "status");
      std::stringstream ss;
      ss << status.rdbuf();
      std::ifstream cmd(e.path() / "cmdline");
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      if (argv0.find("orvek-player-display") != std::string::npos && std::stoi(name) != kSelf)
        found = std::stoi(name);
    }
    if (found == 0) state.SkipWithError("display not found");
  }
}
BENCHMARK(BM_PeerStreamWalk_Fixture500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sample_ThisMachine(benchmark::State& state) {
  Sampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.Collect(orvek::base::Background(), 1000, 30));
}
BENCHMARK(BM_Sample_ThisMachine)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: pgrep looking for the display program on this machine (its start-up included).
void BM_PeerPgrep_ThisMachine(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t child = orvek::SpawnChild(
        {.program = "pgrep", .args = {"-f", "orvek-player-display"}, .stdout_path = "/dev/null"});
    if (child < 0) {
      state.SkipWithError("pgrep not available");
      break;
    }
    ::waitpid(child, nullptr, 0);
  }
}
BENCHMARK(BM_PeerPgrep_ThisMachine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
