#include "pluginhost/pluginhost.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "config/config.h"
#include "plugincatalog/plugincatalog.h"
#include "telemetry/testing.h"

namespace orvek::pluginhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Small stand-ins that count what the host asks of them.
struct Events {
  std::mutex mu;
  std::vector<std::string> seen;
  void Note(std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

class TestFilter : public BrightnessFilter {
 public:
  explicit TestFilter(Events& events) : events_(events) {}
  void Tick(base::SysTime) override { ++ticks; }
  void OnScheduleTransition(const schedule::Transition& t) override {
    events_.Note(fmt::format("brightness {}", t.active));
    if (!t.active) level = 0;
  }
  std::pair<bool, double> Snapshot() override { return {level > 0.05, level}; }
  std::atomic<int> ticks = 0;
  double level = 0.04;

 private:
  Events& events_;
};

class TestMeter : public MeterEnergy {
 public:
  std::chrono::nanoseconds LiveEvery() override { return live_every; }
  base::SysTime NextHourlyRunAt(base::SysTime last) override {
    // The next whole hour of UTC after the last start; the current hour when never run.
    auto base_time = last == runtime::kZeroTime ? now() : last;
    auto hour = std::chrono::floor<std::chrono::hours>(base_time);
    return last == runtime::kZeroTime ? hour : hour + 1h;
  }
  base::Status RunLive(const base::Context&) override {
    ++live;
    return {};
  }
  base::Status RunHourly(const base::Context&) override {
    ++hourly;
    return {};
  }
  MeterDetail DisplayDetail(std::string_view system_name, std::string_view name, bool pho,
                            std::string_view config) override {
    return {.system_name = std::string(system_name),
            .name = std::string(name),
            .player_hours_only = pho,
            .config = std::string(config),
            .latest_live = R"({"cumulative_kwh":12.5})",
            .runtime = R"({"outbox_pending":3})"};
  }
  std::chrono::nanoseconds live_every = 60s;
  std::function<base::SysTime()> now;
  std::atomic<int> live = 0, hourly = 0;
};

class TestAudit : public MediaObjectAudit {
 public:
  explicit TestAudit(Events& events) : events_(events) {}
  void RunFlushJob(const base::Context&) override { events_.Note("audit flush"); }
  base::Status RecordShow(const plan::AuditConfig&, const AuditShow&) override { return {}; }

 private:
  Events& events_;
};

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meter->now = [this] { return clock.Now(); };
  }
  void TearDown() override { EXPECT_TRUE(registry.WaitIdle()); }
  void Link(std::string mode = "") {
    ASSERT_TRUE(config::Save({.mode = mode, .player_id = "p1", .token = "t1"}));
  }
  std::string Skip(std::string_view job) {
    for (auto& r : registry.JobsSnapshot())
      if (r.name == job) return r.last_skip_reason;
    return "<none>";
  }
  void Pass() {
    registry.RunPass(base::Context());
    ASSERT_TRUE(registry.WaitIdle());
  }

  telemetry::testing::DataRoot data_root_{"pluginhost"};
  const fs::path dir_ = data_root_.dir();
  base::FakeClock clock{std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 10h + 20min};
  Events events;
  std::shared_ptr<TestFilter> filter = std::make_shared<TestFilter>(events);
  std::shared_ptr<TestMeter> meter = std::make_shared<TestMeter>();
  std::shared_ptr<TestAudit> audit = std::make_shared<TestAudit>(events);
  runtime::Registry registry{
      nullptr, {.clock = &clock, .emit = [](auto, auto) {}, .debug = [] { return false; }, .max_io = 10}};
};

TEST_F(PluginHostTest, GatesFollowLinkStateAndCatalogue) {
  Wire({filter, meter, audit}, registry, &clock);
  const std::vector<std::string> jobs = {"meter_energy.live", "meter_energy.hourly",
                                         "mediaobject_audit.flush"};
  for (const char* mode : {"unlinked", "local"}) {
    SCOPED_TRACE(mode);
    if (std::string_view(mode) == "local") Link("local");
    Pass();
    for (auto& job : jobs) EXPECT_EQ(Skip(job), "unlinked") << job;
    clock.Advance(1s);
  }
  // The filter ticks whatever the link state: it drops its dimming itself when it no longer applies.
  EXPECT_EQ(Skip("brightness_filter.tick"), "");
  EXPECT_EQ(filter->ticks, 2);

  Link();
  ASSERT_TRUE(plugins::SaveSnapshot({{.system_name = "mediaobject_audit", .is_active = false}}));
  Pass();
  EXPECT_EQ(Skip("mediaobject_audit.flush"), "inactive");
  EXPECT_EQ(Skip("meter_energy.live"), "");
  EXPECT_EQ(filter->ticks, 3);
  EXPECT_EQ(meter->live, 1);
  events.Take();

  ASSERT_TRUE(plugins::SaveSnapshot({{.system_name = "mediaobject_audit", .is_active = true}}));
  clock.Advance(1s);
  Pass();
  EXPECT_THAT(events.Take(), ElementsAre("audit flush"));
}

TEST_F(PluginHostTest, MeterJobsFollowTheMetersTimes) {
  Link();
  meter->live_every = 15s;
  Wire({.meter = meter}, registry, &clock);
  // At 10:20: live at once; hourly at the start of the current hour (due at once), then at 11:00.
  for (int s = 0; s < 60 * 60; ++s) {
    Pass();
    clock.Advance(1s);
  }
  EXPECT_EQ(meter->live, 240);  // every 15 s for an hour
  EXPECT_EQ(meter->hourly, 2);  // 10:20 (the current hour) and 11:00

  // A meter without a usable live interval answers 0: the 60 s period stands.
  meter->live_every = 0s;
  const int before = meter->live;
  for (int s = 0; s < 120; ++s) {
    Pass();
    clock.Advance(1s);
  }
  EXPECT_EQ(meter->live - before, 2);
}

TEST_F(PluginHostTest, EndOfPlaybackFlushesTheAuditAndResetsTheFilterAfterServiceListeners) {
  Link();
  ASSERT_TRUE(plugins::SaveSnapshot({{.system_name = "mediaobject_audit", .is_active = true}}));
  registry.AddScheduleListener(
      [&](const schedule::Transition& t) { events.Note(fmt::format("service {}", t.active)); });
  auto host = Wire({filter, meter, audit}, registry, &clock);
  filter->level = 40;

  registry.HandleScheduleTransition({.active = true, .window = "w"});
  ASSERT_TRUE(registry.WaitIdle());
  EXPECT_THAT(events.Take(), ElementsAre("service true", "brightness true"));
  EXPECT_EQ(host->BrightnessFilterState(), std::make_pair(true, 40.0));

  registry.HandleScheduleTransition({.active = false});
  ASSERT_TRUE(registry.WaitIdle());
  auto seen = events.Take();
  // The flush runs on a trigger's thread: after the listeners have all been called or not.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "service false");
  EXPECT_THAT(seen, ::testing::Contains("audit flush"));
  EXPECT_THAT(seen, ::testing::Contains("brightness false"));
  EXPECT_EQ(host->BrightnessFilterState(), std::make_pair(false, 0.0));
}

TEST_F(PluginHostTest, Views) {
  const std::string raw =
      R"({"meter":{"password":"secret-pw","logical_address":1},"gateway":{"host":"10.0.0.9"}})";
  const std::string masked = R"({"gateway":{"host":"10.0.0.9"},"meter":{"logical_address":1,"password":")" +
                             std::string(plugins::kSecretMask) + R"("}})";

  Host bare;
  EXPECT_EQ(bare.BrightnessFilterState(), std::make_pair(false, 0.0));
  nlohmann::ordered_json j = bare.MeterEnergyDetail("meter_energy", "Meter", true, raw);
  EXPECT_EQ(j.dump(), R"({"system_name":"meter_energy","name":"Meter","player_hours_only":true,"config":)" +
                          masked + R"(,"runtime":{}})");

  Host full({filter, meter, audit});
  EXPECT_EQ(full.BrightnessFilterState(), std::make_pair(false, 0.04));
  j = full.MeterEnergyDetail("meter_energy", "Meter", false, raw);
  EXPECT_EQ(j.dump(), R"({"system_name":"meter_energy","name":"Meter","player_hours_only":false,"config":)" +
                          masked +
                          R"(,"latest_live":{"cumulative_kwh":12.5},"runtime":{"outbox_pending":3}})");
}

TEST_F(PluginHostTest, AbsentPluginsLeaveTheirJobsOut) {
  Wire({.audit = audit}, registry, &clock);
  auto records = registry.JobsSnapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "mediaobject_audit.flush");
  Wire({}, registry, &clock);
  EXPECT_EQ(registry.JobsSnapshot().size(), 1u);
}

// The capture queue is flushed every 90 s while the build still captures and the player is linked.
TEST_F(PluginHostTest, CaptureFlushFollowsTheBuildAndTheLink) {
  std::atomic<bool> enabled{false};
  std::atomic<int> flushes{0};
  Wire({.capture_flush = [&](const base::Context&) { ++flushes; },
        .capture_enabled = [&] { return enabled.load(); }},
       registry, &clock);
  const auto check = [&](std::string_view want_skip, int want_flushes) {
    Pass();
    EXPECT_EQ(Skip("capture.flush"), want_skip);
    EXPECT_EQ(flushes, want_flushes);
    clock.Advance(90s);
  };
  Link();
  check("capture_disabled", 0);
  enabled = true;
  check("", 1);
  Link("local");
  check("unlinked", 1);

  // Without a stand-in the build configuration decides, and a test program has none: production.
  runtime::Registry plain{
      nullptr, {.clock = &clock, .emit = [](auto, auto) {}, .debug = [] { return false; }, .max_io = 10}};
  Wire({.capture_flush = [&](const base::Context&) { ++flushes; }}, plain, &clock);
  Link();
  plain.RunPass(base::Context());
  ASSERT_TRUE(plain.WaitIdle());
  ASSERT_EQ(plain.JobsSnapshot().size(), 1u);
  EXPECT_EQ(plain.JobsSnapshot()[0].last_skip_reason, "capture_disabled");
  EXPECT_EQ(flushes, 1);
}

}  // namespace
}  // namespace orvek::pluginhost
