#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "hoststats/hoststats.h"
#include "hoststats/proc_fixture.h"
#include "monitoring/monitoring.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace orvek::hoststats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

monitoring::Config HostOn(std::int64_t interval_sec = 60, std::int64_t loki_every_n = 1) {
  monitoring::Config c = monitoring::Defaults();
  c.host_stats.enabled = true;
  c.host_stats.interval_sec = interval_sec;
  c.host_stats.loki_every_n = loki_every_n;
  return c;
}

TEST(DecideEmitTest, Table) {
  const base::SysTime t0 = base::SysTime(std::chrono::seconds(1'700'000'000));
  auto cfg = [](auto change) {
    monitoring::Config c = HostOn();
    change(c);
    return c;
  };
  const Snapshot calm{.cpu_pct = 10, .mem_pct = 10, .gpu_pct = -1};
  const Snapshot busy{.cpu_pct = 80, .mem_pct = 10, .gpu_pct = -1};
  struct Case {
    const char* name;
    Snapshot s;
    std::optional<base::SysTime> last_periodic, last_spike;
    monitoring::Config config;
    bool periodic, spike;
  } cases[] = {
      {"monitoring off", busy, {}, {}, cfg([](auto& c) { c.enabled = false; }), false, false},
      {"host stats off", busy, {}, {}, monitoring::Defaults(), false, false},
      {"first periodic line is due", calm, {}, {}, HostOn(), true, false},
      {"interval not yet over", calm, t0 - 59s, {}, HostOn(), false, false},
      {"interval over exactly", calm, t0 - 60s, {}, HostOn(), true, false},
      {"interval 0 sends no periodic line", calm, {}, {}, HostOn(0), false, false},
      {"cpu at a zero threshold counts as 80",
       busy,
       t0,
       {},
       cfg([](auto& c) { c.host_stats.spike.cpu_pct = 0; }),
       false,
       true},
      {"memory threshold",
       Snapshot{.cpu_pct = 1, .mem_pct = 95, .gpu_pct = -1},
       t0,
       {},
       HostOn(),
       false,
       true},
      {"graphics use -1 never fires",
       Snapshot{.cpu_pct = 1, .mem_pct = 1, .gpu_pct = -1},
       t0,
       {},
       cfg([](auto& c) { c.host_stats.spike.gpu_pct = 0; }),
       false,
       false},
      {"spike detection off",
       busy,
       t0,
       {},
       cfg([](auto& c) { c.host_stats.spike.enabled = false; }),
       false,
       false},
      {"in cooldown", busy, t0, t0 - 299s, HostOn(), false, false},
      {"cooldown over", busy, t0, t0 - 300s, HostOn(), false, true},
      {"zero cooldown counts as 300 s", busy, t0, t0 - 299s,
       cfg([](auto& c) { c.host_stats.spike.cooldown_sec = 0; }), false, false},
      {"own cooldown", busy, t0, t0 - 10s, cfg([](auto& c) { c.host_stats.spike.cooldown_sec = 10; }), false,
       true},
  };
  for (const auto& c : cases) {
    auto d = DecideEmit(c.s, t0, c.last_periodic, c.last_spike, c.config);
    EXPECT_EQ(d.periodic, c.periodic) << c.name;
    EXPECT_EQ(d.spike, c.spike) << c.name;
  }
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitoring::internal::ResetForTest();
    SetBuild("dev");
    telemetry::internal::SetClock(&clock_);
    telemetry::internal::ForgetBufferCache();
    internal::ResetLatest();
    // A linked player without a name, so lines are buffered as they are.
    ASSERT_TRUE(
        config::Save(config::File{.player_id = "p1", .token = "t", .player_api_base_url = "http://x"}));

    fx_.Stat(100, 100, 800, 0);
    fx_.Meminfo(1000, 500);
    fx_.NetDev(0, 0, 10'000, 0);
    fx_.Process(kSelf, "/usr/bin/orvek-player-service", 2048);
  }
  void TearDown() override {
    telemetry::WaitIdle();
    telemetry::internal::SetClock(nullptr);
    telemetry::internal::ForgetBufferCache();
    monitoring::internal::SetBuildConfigLoader(nullptr);
    monitoring::internal::ResetForTest();
    internal::ResetLatest();
  }
  void SetBuild(std::string environment) {
    monitoring::internal::SetBuildConfigLoader([environment] {
      buildconfig::File f;
      f.environment = environment;
      return f;
    });
  }
  FacilityOptions Options() {
    FacilityOptions o;
    o.root = fx_.root();
    o.self_pid = kSelf;
    o.disk_usage = [](const fs::path&) -> base::Result<DiskUsage> {
      return DiskUsage{.used_bytes = 1, .free_bytes = 3};
    };
    return o;
  }
  std::vector<std::string> Lines() { return telemetry::testing::CloudLogMessages(); }

  static constexpr pid_t kSelf = 77;
  telemetry::testing::DataRoot data_root_{"hostrun"};
  const fs::path dir_ = data_root_.dir();
  testing::ProcFixture fx_;
  base::FakeClock clock_;
};

TEST_F(RunnerTest, DefaultSettingsSampleNothing) {
  Runner runner(Facility(Options()), clock_);
  ASSERT_TRUE(runner.Run(base::Background()));
  EXPECT_FALSE(Latest());
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(GateHostStats(), "host_stats_disabled");
  SetBuild("production");
  EXPECT_EQ(GateHostStats(), "monitoring_unavailable");
}

TEST_F(RunnerTest, PeriodicLinesFollowTheIntervalAndThroughputStartsAtTheSecondSample) {
  ASSERT_TRUE(monitoring::Save(HostOn(60)));
  EXPECT_EQ(GateHostStats(), "");
  Runner runner(Facility(Options()), clock_);

  ASSERT_TRUE(runner.Run(base::Background()));  // first run: line due, no throughput yet
  ASSERT_TRUE(Latest());
  EXPECT_EQ(Latest()->at, clock_.Now());
  EXPECT_EQ(Lines(), std::vector<std::string>{"[host] cpu=0% mem=50% disk=25% svc_mb=2"});

  clock_.Advance(30s);
  fx_.NetDev(0, 0, 13'750, 0);  // 3750 bytes in 30 s: 1 kbit/s
  ASSERT_TRUE(runner.Run(base::Background()));
  EXPECT_EQ(Latest()->net_kbps, 1);
  EXPECT_EQ(Lines().size(), 1u);  // 30 s < 60 s

  clock_.Advance(30s);
  fx_.NetDev(0, 0, 21'250, 0);  // 7500 bytes in 30 s
  fx_.Stat(150, 150, 900, 0);   // busy +100 of +200
  ASSERT_TRUE(runner.Run(base::Background()));
  EXPECT_EQ(Lines().back(), "[host] cpu=50% mem=50% disk=25% net_kbps=2 svc_mb=2");
}

TEST_F(RunnerTest, SpikeLinesAndARefusedGateLeavesTheLineDue) {
  auto cfg = HostOn(0, 2);  // spikes only; the host gate passes every 2nd line
  ASSERT_TRUE(monitoring::Save(cfg));
  fx_.Meminfo(1000, 100);  // 90 % in use
  Runner runner(Facility(Options()), clock_);

  ASSERT_TRUE(runner.Run(base::Background()));  // gate refuses (1st count)
  EXPECT_TRUE(Lines().empty());
  clock_.Advance(30s);
  ASSERT_TRUE(runner.Run(base::Background()));  // still due, gate passes
  EXPECT_EQ(Lines(), std::vector<std::string>{"[host] spike cpu=0% mem=90% disk=25% svc_mb=2"});
  for (int i = 0; i < 6; ++i) {  // within the 300 s cooldown
    clock_.Advance(30s);
    ASSERT_TRUE(runner.Run(base::Background()));
  }
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
}  // namespace orvek::hoststats
