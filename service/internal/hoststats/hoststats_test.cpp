#include "hoststats/hoststats.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hoststats/proc_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvek::hoststats {
namespace {

namespace fs = std::filesystem;
using testing::ProcFixture;

constexpr pid_t kSelf = 4242;

FacilityOptions FixtureOptions(const ProcFixture& fx) {
  FacilityOptions o;
  o.root = fx.root();
  o.self_pid = kSelf;
  o.disk_usage = [](const fs::path&) -> base::Result<DiskUsage> {
    return DiskUsage{.total_bytes = 100, .used_bytes = 60, .free_bytes = 40};
  };
  return o;
}

TEST(SamplerTest, FixtureGivesExactFiguresAndTheLine) {
  ProcFixture fx;
  fx.Stat(100, 100, 800, 0);  // read when the sampler is made
  fx.Meminfo(8'000'000, 2'000'000);
  fx.NetDev(1000, 1000, 500'000, 250'000);
  fx.Process(kSelf, "/usr/bin/orvek-player-service", 51'200);
  fx.Process(7, "/opt/Orvek Player/display/orvek-player-display", 215'040);
  fx.Process(2, "", 0, false);  // a kernel thread: no program, no command line

  base::FakeClock clock;
  Sampler sampler(Facility(FixtureOptions(fx)), clock);
  fx.Stat(300, 200, 1400, 100);  // busy 200 -> 500 of 1000 -> 2000 ticks: 30 %

  Sample s = sampler.Collect(base::Background(), 2000, 30);
  EXPECT_EQ(s.net_total, 752'000u);
  EXPECT_EQ(s.snapshot, (Snapshot{.at = clock.Now(),
                                  .cpu_pct = 30,
                                  .mem_pct = 75,
                                  .disk_pct = 60,
                                  .net_kbps = 200,  // 750000 bytes * 8 / 1000 / 30 s
                                  .gpu_pct = -1,
                                  .service_mb = 50,
                                  .display_mb = 210}));
  EXPECT_EQ(FormatLogLine(s.snapshot, false),
            "[host] cpu=30% mem=75% disk=60% net_kbps=200 svc_mb=50 disp_mb=210");
  EXPECT_EQ(FormatLogLine(s.snapshot, true),
            "[host] spike cpu=30% mem=75% disk=60% net_kbps=200 svc_mb=50 disp_mb=210");

  auto j = nlohmann::json::parse(EncodeSnapshot(s.snapshot));
  EXPECT_EQ(j["cpuPct"], 30);
  EXPECT_EQ(j["gpuPct"].dump(), "-1");
  EXPECT_EQ(j["at"], "2024-01-02T03:04:05Z");
}

TEST(SamplerTest, ThroughputAndFailuresFallBackToDefaults) {
  ProcFixture fx;
  fx.NetDev(0, 0, 1000, 1000);
  auto opts = FixtureOptions(fx);
  opts.disk_usage = [](const fs::path&) -> base::Result<DiskUsage> {
    return std::unexpected(base::Error("no"));
  };
  base::FakeClock clock;
  Sampler sampler(Facility(opts), clock);
  struct Case {
    const char* name;
    std::uint64_t prev;
    double secs;
    double want_kbps;
  } cases[] = {
      {"first sample", 0, 30, 0},
      {"no time", 1000, 0, 0},
      {"counters went backwards", 5000, 30, 0},
      {"normal", 1000, 1, 8},
  };
  for (const auto& c : cases) {
    auto s = sampler.Collect(base::Background(), c.prev, c.secs);
    EXPECT_EQ(s.snapshot.net_kbps, c.want_kbps) << c.name;
    EXPECT_EQ(s.net_total, 2000u) << c.name;
  }
  // No stat, meminfo, status files and no disk: the Part's defaults.
  auto s = sampler.Collect(base::Background(), 0, 30).snapshot;
  EXPECT_EQ(s.cpu_pct, 0);
  EXPECT_EQ(s.mem_pct, 0);
  EXPECT_EQ(s.disk_pct, -1);
  EXPECT_EQ(s.service_mb, 0);
  EXPECT_EQ(s.display_mb, 0);
  EXPECT_EQ(FormatLogLine(s, false), "[host] cpu=0% mem=0%");

  fs::remove(fx.root() / "proc/net/dev");
  EXPECT_EQ(sampler.Collect(base::Background(), 1000, 30).net_total, 0u);
}

TEST(FacilityTest, DisplayProcessIsFoundByItsProgramNameNotItsShortName) {
  ProcFixture fx;
  fx.Process(kSelf, "/opt/x/orvek-player-display", 100);  // the service itself never counts
  fx.Process(30, "/usr/bin/orvek-player-di", 100);        // a short name alone is not the display
  fx.Process(20, "/home/u/Orvek-Player-Display (deleted)", 100, false,
             std::string("/home/u/Orvek-Player-Display\0--kiosk\0", 38));
  fx.Process(25, "/opt/orvek-player-display", 100);
  Facility f(FixtureOptions(fx));
  // The program link of 20 is unreadable; its command line names it; 20 < 25.
  EXPECT_EQ(f.FindProcess("orvek-player-display", kSelf), 20);
  EXPECT_EQ(f.FindProcess("orvek-player-display", 20), 25);
  EXPECT_EQ(f.FindProcess("no-such-program", 0), std::nullopt);
}

TEST(FacilityTest, ProcessorMemoryAndSystemFacts) {
  ProcFixture fx;
  fx.Write("proc/cpuinfo",
           "processor\t: 0\nmodel name\t:  Test CPU @ 2.00GHz \nflags\t: fpu\n\n"
           "processor\t: 1\nmodel name\t: Other\n");
  fx.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  fx.Meminfo(16'384'000, 1'000);
  auto opts = FixtureOptions(fx);
  opts.uname = [] {
    return base::Result<OsInfo>(OsInfo{.os = "linux", .kernel_version = "6.1.0", .machine = "x86_64"});
  };
  Facility f(opts);
  EXPECT_EQ(*f.CpuModel(), "Test CPU @ 2.00GHz");
  EXPECT_EQ(f.LogicalCpus(), 2);
  EXPECT_EQ(*f.MemoryTotal(), 16'384'000ull * 1024);
  auto os = f.Os();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->platform, "debian");
  EXPECT_EQ(os->platform_version, "12");
  EXPECT_EQ(os->kernel_version, "6.1.0");

  // No cpuinfo: the processors this process may use.
  fs::remove(fx.root() / "proc/cpuinfo");
  opts.usable_cpus = [] { return 3; };
  EXPECT_EQ(Facility(opts).LogicalCpus(), 3);

  EXPECT_EQ(CpuPercent({10, 100}, {10, 100}), std::nullopt);
  EXPECT_EQ(CpuPercent({10, 100}, {60, 200}), 50);
}

TEST(SamplerTest, ThisMachineGivesSaneValuesAndFindsARunningDisplay) {
  // A copy of a sleeping program under the display's name.
  const TempDir tmp("disp");
  const fs::path exe = tmp.path() / "orvek-player-display";
  fs::copy_file("/bin/sleep", exe);
  std::string error;
  // Running the copied program when this returns.
  const pid_t child =
      SpawnChild({.program = exe.string(), .args = {"30"}, .argv0 = "orvek-player-display"}, &error);
  ASSERT_GT(child, 0) << error;

  Sampler sampler;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Snapshot s = sampler.Collect(base::Background(), 0, 30).snapshot;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_GE(s.cpu_pct, 0);
  EXPECT_LE(s.cpu_pct, 100);
  EXPECT_GT(s.mem_pct, 0);
  EXPECT_LE(s.mem_pct, 100);
  EXPECT_GE(s.disk_pct, 0);
  EXPECT_LE(s.disk_pct, 100);
  EXPECT_GT(s.service_mb, 0);
  EXPECT_GT(s.display_mb, 0);
  EXPECT_EQ(s.gpu_pct, -1);

  Facility f;
  auto ifs = f.Interfaces();
  ASSERT_TRUE(ifs);
  auto lo = std::find_if(ifs->begin(), ifs->end(), [](const NetInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, ifs->end());
  EXPECT_NE(std::find(lo->flags.begin(), lo->flags.end(), "loopback"), lo->flags.end());
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), "127.0.0.1/8"), lo->addrs.end());
  EXPECT_GT(*f.NetBytesTotal(), 0u);
  EXPECT_GE(f.LogicalCpus(), 1);
}

TEST(FormatLogLineTest, PartsAppearOnlyWhenKnown) {
  struct Case {
    Snapshot s;
    bool spike;
    const char* want;
  } cases[] = {
      {{.cpu_pct = 12.4, .mem_pct = 40.6, .disk_pct = -1, .gpu_pct = -1}, false, "[host] cpu=12% mem=41%"},
      {{.cpu_pct = 80, .mem_pct = 1, .disk_pct = 0, .net_kbps = 0.4, .gpu_pct = -1},
       true,
       "[host] spike cpu=80% mem=1% disk=0% net_kbps=0"},
      {{.cpu_pct = 1, .mem_pct = 2, .disk_pct = 3, .gpu_pct = 4, .service_mb = 5.5, .display_mb = 0},
       false,
       "[host] cpu=1% mem=2% disk=3% gpu=4% svc_mb=6"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.s, c.spike), c.want);
}

}  // namespace
}  // namespace orvek::hoststats
