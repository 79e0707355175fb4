#include "plugins/meterenergy/meterenergy.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "localtime/localtime.h"
#include "meterdlms/dlmsreader/sim_fixture.h"
#include "paths/paths.h"
#include "plugincatalog/plugincatalog.h"
#include "pluginhost/pluginhost.h"
#include "plugins/alerts/alerts.h"
#include "plugins/meterenergy/outbox.h"
#include "runtime/registry.h"
#include "telemetry/testing.h"

namespace orvek::plugins::meterenergy {
namespace {

using namespace std::chrono_literals;
namespace dlmsreader = meterdlms::dlmsreader;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr const char* kFixture =
    R"({"driver":"fixture","gateway":{"host":"gw","port":4059},"meter":{"password":"s3cret"}})";

TEST(MeterConfig, Parsing) {
  EXPECT_EQ(ParseConfig("").error().message(), "empty config");
  EXPECT_FALSE(ParseConfig("{"));
  EXPECT_FALSE(ParseConfig(R"({"gateway":{"port":"x"}})"));
  EXPECT_FALSE(ParseConfig(R"({"gateway":5})"));

  auto full = ParseConfig(R"({"driver":"dlms","gateway":{"host":"10.0.0.9","port":4059},
      "meter":{"logical_address":1,"physical_address":17,"password":"pw","authentication":"Low"},
      "client":{"address":16},"transformation_ratio":80,"poll":{"live_interval_sec":10},
      "alerts":{"voltage_v":{"min":200,"max":245}},"unknown":true})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->driver, "dlms");
  EXPECT_EQ(full->meter.password, "pw");
  EXPECT_EQ(full->client.address, 16);
  EXPECT_EQ(full->transformation_ratio, 80);
  EXPECT_EQ(full->voltage.min, 200);
  EXPECT_EQ(full->voltage.max, 245);
  EXPECT_TRUE(full->ValidForRun());

  struct Case {
    const char* raw;
    bool valid;
    std::chrono::seconds live;
    std::string driver;
  } cases[] = {
      {"null", false, 60s, "fixture"},  // the empty object: fixture without a gateway
      {"{}", false, 60s, "fixture"},
      {kFixture, true, 60s, "fixture"},
      {R"({"driver":"  ","gateway":{"host":"gw","port":1}})", true, 60s, "fixture"},
      {R"({"driver":" dlms","gateway":{"host":"gw","port":1}})", false, 60s, " dlms"},
      {R"({"driver":"fixture","gateway":{"host":"  ","port":1}})", false, 60s, "fixture"},
      {R"({"gateway":{"host":"gw","port":0}})", false, 60s, "fixture"},
      {R"({"gateway":{"host":"gw","port":1},"poll":{"live_interval_sec":0}})", true, 60s, "fixture"},
      {R"({"gateway":{"host":"gw","port":1},"poll":{"live_interval_sec":-4}})", true, 60s, "fixture"},
      {R"({"gateway":{"host":"gw","port":1},"poll":{"live_interval_sec":10}})", true, 10s, "fixture"},
      {R"({"gateway":{"host":"gw","port":1},"poll":{"live_interval_sec":9223372036854775807}})", true, 86400s,
       "fixture"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.raw);
    ASSERT_TRUE(cfg) << c.raw;
    EXPECT_EQ(cfg->ValidForRun(), c.valid) << c.raw;
    EXPECT_EQ(cfg->LiveEvery(), c.live) << c.raw;
    EXPECT_EQ(cfg->driver, c.driver) << c.raw;
    EXPECT_EQ(cfg->transformation_ratio, 1) << c.raw;
  }
}

TEST(MeterSchedule, HourlyRunFollowsWholeUTCHoursOrTheVariable) {
  const base::SysTime now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 17min + 3s;
  const base::SysTime last = now - 5min;
  const base::SysTime hour = std::chrono::floor<std::chrono::hours>(now);
  const std::optional<Config> usable = Config{};
  struct Case {
    const char* env;
    bool entry;
    base::SysTime never;  // the answer before the first run
    base::SysTime after;  // the answer after a start at `last`
  } cases[] = {
      {nullptr, true, hour, hour + 1h},
      {"300", true, now, last + 300s},
      {" 300 ", true, now, last + 300s},
      {"0", true, hour, hour + 1h},
      {"-5", true, hour, hour + 1h},
      {"5m", true, hour, hour + 1h},
      {"99999999999999999999", true, now, last + std::chrono::seconds(std::int64_t{1} << 31)},
      {"300", false, hour, hour + 1h},  // without a usable entry the variable is ignored
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("ORVEK_METER_ENERGY_HOURLY_EVERY", c.env, 1);
    } else {
      unsetenv("ORVEK_METER_ENERGY_HOURLY_EVERY");
    }
    const auto cfg = c.entry ? usable : std::nullopt;
    EXPECT_EQ(NextHourlyRunAt(base::SysTime{}, cfg, now), c.never) << (c.env ? c.env : "unset");
    EXPECT_EQ(NextHourlyRunAt(last, cfg, now), c.after) << (c.env ? c.env : "unset");
  }
  unsetenv("ORVEK_METER_ENERGY_HOURLY_EVERY");
}

// The moment between End and the woken run taking the session is where a new live run used to
// barge in; the lock's hook acts in exactly that moment, so no thread's speed decides the outcome.
TEST(SessionLockTest, AFreedSessionGoesToTheRunThatWaited) {
  SessionLock* self = nullptr;
  std::vector<bool> barged;  // what a live run's TryBegin got in that moment
  SessionLock lock(base::RealClock(), [&](int waiting) {
    if (waiting > 0 && barged.empty()) barged.push_back(self->TryBegin("live"));
  });
  self = &lock;
  ASSERT_TRUE(lock.TryBegin("live"));
  bool got = false;
  std::thread hourly([&] { got = lock.Begin("hourly", base::Background()); });
  while (lock.Waiters() == 0) std::this_thread::sleep_for(1ms);
  lock.End();
  ASSERT_EQ(barged.size(), 1u);
  if (barged[0]) lock.End();  // the barging run lets go, or the waiting one would wait for ever
  hourly.join();
  EXPECT_EQ(barged, std::vector<bool>{false});
  EXPECT_TRUE(got);
  EXPECT_EQ(lock.Snapshot().name, "hourly");
  lock.End();

  // A waiter whose run ends leaves the line; the session goes to the one behind it.
  ASSERT_TRUE(lock.TryBegin("live"));
  auto [first_ctx, cancel_first] = base::WithCancel(base::Background());
  bool first = true;
  bool second = false;
  std::thread a([&, ctx = first_ctx] { first = lock.Begin("hourly", ctx); });
  while (lock.Waiters() < 1) std::this_thread::sleep_for(1ms);
  std::thread b([&] { second = lock.Begin("other", base::Background()); });
  while (lock.Waiters() < 2) std::this_thread::sleep_for(1ms);
  cancel_first();
  a.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(lock.Waiters(), 1);
  EXPECT_FALSE(lock.TryBegin("live"));
  lock.End();
  b.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(lock.Snapshot().name, "other");
  lock.End();
  EXPECT_TRUE(lock.TryBegin("live"));
  lock.End();
}

class MeterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localtime::ApplyOffsetMinutes(180);
    setenv("ORVEK_METER_ENERGY_FIXTURE_SLEEP", "0", 1);
    unsetenv("ORVEK_METER_ENERGY_HOURLY_EVERY");
    alerts::Clear(kMeterEnergy, "voltage_low");
    alerts::Clear(kMeterEnergy, "voltage_high");
    ASSERT_TRUE(cloud_.Start());
    Link();
  }
  void TearDown() override {
    unsetenv("ORVEK_METER_ENERGY_FIXTURE_SLEEP");
    localtime::ApplyOffsetMinutes(0);
  }
  void Link(std::string mode = "") {
    ASSERT_TRUE(config::Save({.mode = std::move(mode),
                              .player_id = "p1",
                              .token = "t1",
                              .player_api_base_url = cloud_.PlayerAPIBase()}));
  }
  void Entry(std::string config, bool active = true) {
    ASSERT_TRUE(plugins::SaveSnapshot({{.system_name = "meter_energy",
                                        .name = "Meter",
                                        .is_active = active,
                                        .config = std::move(config)}}));
  }
  static json File(std::string_view name) {
    auto text = base::ReadFile(std::filesystem::path(paths::MeterEnergyDir()) / std::string(name));
    return text ? json::parse(*text) : json();
  }
  static std::vector<alerts::ActiveError> MeterAlerts() {
    std::vector<alerts::ActiveError> out;
    for (auto& e : alerts::Snapshot()) {
      if (e.source == kMeterEnergy) out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.code > b.code; });
    return out;
  }

  telemetry::testing::DataRoot root_{"meter-plugin"};
  fakecloud::FakeCloud cloud_;
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 17min + 3s};
  Plugin plugin_{{.clock = &clock_}};
};

TEST_F(MeterPluginTest, LiveRunWritesTheLatestReadingAndOneOutboxLinePerRun) {
  Entry(kFixture);
  EXPECT_EQ(plugin_.LiveEvery(), 60s);
  ASSERT_TRUE(plugin_.RunLive(base::Background()));
  clock_.Advance(60s);
  ASSERT_TRUE(plugin_.RunLive(base::Background()));

  auto latest = LoadLatestLive();
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->read_at, "2024-05-01T10:18:03Z");
  EXPECT_EQ((*latest)->voltage_v.size(), 3u);
  EXPECT_EQ(OutboxPendingCount(), 2u);
  auto records = ReadOutboxRecords();
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].kind, "live");

  const json runtime = File("runtime.json");
  EXPECT_EQ(runtime["last_live_at"], "2024-05-01T10:18:03Z");
  EXPECT_EQ(runtime["lock_holder"], "live");  // written before the run lets the lock go
  EXPECT_EQ(runtime["outbox_pending"], 2);
  EXPECT_FALSE(runtime.contains("last_live_skip_reason"));
  EXPECT_EQ(plugin_.session_lock().Snapshot().name, "");
}

TEST_F(MeterPluginTest, UnusableEntriesAndFailedReadsAreNoted) {
  struct Case {
    std::function<void()> setup;
    std::string skip;
    std::string error;
  } cases[] = {
      {[&] { ASSERT_TRUE(plugins::SaveSnapshot({})); }, "inactive", ""},
      {[&] { Entry(kFixture, false); }, "inactive", ""},
      {[&] { Entry("null"); }, "inactive", ""},
      {[&] { Entry(R"({"driver":" dlms","gateway":{"host":"gw","port":1}})"); }, "inactive", ""},
      {[&] { Link("local"), Entry(kFixture); }, "inactive", ""},
      {[&] { Link(), Entry(R"({"driver":"dlms","gateway":{"host":"gw","port":1}})"); }, "read_error",
       "meter addresses required for dlms"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto live = plugin_.RunLive(base::Background());
    auto hourly = plugin_.RunHourly(base::Background());
    if (c.error.empty()) {
      EXPECT_TRUE(live && hourly) << c.skip;
    } else {
      ASSERT_FALSE(live);
      EXPECT_EQ(live.error().message(), c.error);
      ASSERT_FALSE(hourly);
      EXPECT_EQ(hourly.error().message(), c.error);
    }
    EXPECT_EQ(plugin_.Runtime().last_live_skip_reason, c.skip);
    EXPECT_EQ(plugin_.Runtime().last_hourly_skip_reason, c.skip);
    EXPECT_EQ(File("runtime.json")["last_live_skip_reason"], c.skip);
  }
  // Nothing was read, saved or buffered.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(paths::MeterEnergyDir()) / "latest-live.json"));
  EXPECT_EQ(OutboxPendingCount(), 0u);
  // The jobs' gate keeps both jobs off in local mode and while unlinked.
  Link("local");
  EXPECT_EQ(GateCloudLinked(base::Background()), "unlinked");
  ASSERT_TRUE(config::Save({}));
  EXPECT_EQ(GateCloudLinked(base::Background()), "unlinked");
  Link();
  EXPECT_EQ(GateCloudLinked(base::Background()), "");
}

TEST_F(MeterPluginTest, HourlyRunSavesBuffersAndUploadsThePreviousHour) {
  Entry(kFixture);
  ASSERT_TRUE(plugin_.RunLive(base::Background()));
  ASSERT_TRUE(plugin_.RunHourly(base::Background()));
  auto hourly = LoadLatestHourly();
  ASSERT_TRUE(hourly && *hourly);
  EXPECT_EQ((*hourly)->day, "2024-05-01");
  EXPECT_THAT((*hourly)->intervals, SizeIs(3));

  auto batches = cloud_.IngestBatches();
  ASSERT_THAT(batches, SizeIs(1));
  const json manifest = json::parse(batches[0].manifest);
  EXPECT_EQ(manifest["period"],
            json::parse(R"({"from":"2024-05-01T09:00:00Z","to":"2024-05-01T10:00:00Z"})"));
  const json body = json::parse(batches[0].decoded);
  ASSERT_EQ(body["records"].size(), 2u);
  EXPECT_EQ(body["records"][0]["kind"], "live");
  EXPECT_EQ(body["records"][1]["kind"], "hourly");
  EXPECT_EQ(OutboxPendingCount(), 0u);
  EXPECT_EQ(plugin_.Runtime().last_hourly_at, "2024-05-01T10:17:03Z");

  // A failed upload goes to the registry; the reading stays for the next upload.
  cloud_.Script("POST", "*", {.status = 503});
  clock_.Advance(1h);
  EXPECT_FALSE(plugin_.RunHourly(base::Background()));
  EXPECT_EQ(OutboxPendingCount(), 1u);
  EXPECT_EQ(plugin_.Runtime().last_hourly_at, "2024-05-01T10:17:03Z");
}

TEST_F(MeterPluginTest, LiveRunGivesWayToAnHourlyRunHoldingTheLock) {
  Entry(kFixture);
  setenv("ORVEK_METER_ENERGY_FIXTURE_SLEEP", "60", 1);
  base::Status hourly;
  std::thread run([&] { hourly = plugin_.RunHourly(base::Background()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_TRUE(plugin_.RunLive(base::Background()));
  EXPECT_EQ(plugin_.Runtime().last_live_skip_reason, "lock_busy");
  EXPECT_EQ(File("runtime.json")["lock_holder"], "hourly");
  EXPECT_EQ(File("runtime.json")["lock_acquired_at"], "2024-05-01T10:17:03Z");
  clock_.Advance(60s);
  run.join();
  EXPECT_TRUE(hourly);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(paths::MeterEnergyDir()) / "latest-live.json"));

  // The fixture's wait ended by the time-out: the run stops without a note.
  base::Status cut;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s, clock_);
  std::thread again([&, ctx = ctx] { cut = plugin_.RunHourly(ctx); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(30s);
  again.join();
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(plugin_.Runtime().last_hourly_skip_reason, "");
}

TEST_F(MeterPluginTest, HourlyRunWaitsForTheLockOnlyUntilItsDeadline) {
  Entry(kFixture);
  ASSERT_TRUE(plugin_.session_lock().TryBegin("live"));  // a live session that never ends
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 180s, clock_);
  base::Status hourly;
  std::thread run([&, ctx = ctx] { hourly = plugin_.RunHourly(ctx); });
  clock_.Advance(180s);
  run.join();
  cancel();
  ASSERT_FALSE(hourly);
  EXPECT_TRUE(hourly.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(plugin_.Runtime().last_hourly_skip_reason, "lock_busy");
  EXPECT_EQ(File("runtime.json")["lock_holder"], "live");
  plugin_.session_lock().End();
  // Freed, the next run gets it.
  EXPECT_TRUE(plugin_.RunHourly(base::Background()));
  EXPECT_EQ(plugin_.Runtime().last_hourly_skip_reason, "");
}

TEST_F(MeterPluginTest, VoltageAlertsRaiseAndClear) {
  // The fixture's first reading has the phases 230.4, 229.7 and 231.1 V.
  struct Case {
    std::string limits;
    std::vector<std::pair<std::string, std::string>> want;  // code, message
  } cases[] = {
      {R"("min":230,"max":231)",
       {{"voltage_low", "phase L2: 229.7V < min 230.0V"}, {"voltage_high", "phase L3: 231.1V > max 231.0V"}}},
      {R"("min":231)", {{"voltage_low", "phase L1: 230.4V < min 231.0V"}}},
      {R"("min":229.7,"max":231.1)", {}},  // equal to a limit is inside it
      {R"("max":230)", {{"voltage_high", "phase L1: 230.4V > max 230.0V"}}},
      {R"("min":0,"max":0)", {}},
  };
  for (const auto& c : cases) {
    Entry(std::string(R"({"gateway":{"host":"gw","port":1},"alerts":{"voltage_v":{)") + c.limits + "}}}");
    Plugin fresh({.clock = &clock_});  // tick 0 again
    ASSERT_TRUE(fresh.RunLive(base::Background()));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : MeterAlerts()) got.emplace_back(e.code, e.message);
    EXPECT_EQ(got, c.want) << c.limits;
  }

  Entry(R"({"gateway":{"host":"gw","port":1},"alerts":{"voltage_v":{"min":230,"max":231}}})");
  Plugin fresh({.clock = &clock_});
  ASSERT_TRUE(fresh.RunLive(base::Background()));
  const auto raised = MeterAlerts();
  ASSERT_THAT(raised, SizeIs(2));
  EXPECT_EQ(json::parse(raised[0].context),
            json::parse(R"({"phase":2,"voltage":229.7,"min_v":230.0,"max_v":231.0})"));
  // Removing the limits clears both on the next live run.
  Entry(R"({"gateway":{"host":"gw","port":1}})");
  ASSERT_TRUE(fresh.RunLive(base::Background()));
  EXPECT_THAT(MeterAlerts(), SizeIs(0));
}

// Against the simulated meter through the "dlms" driver, on the real clock.
class MeterDLMSTest : public MeterPluginTest {
 protected:
  void Meter(std::string alerts = "") { Meter(meter_.sim, std::move(alerts)); }
  void Meter(const metersim::MeterSim& sim, std::string alerts = "") {
    Entry(R"({"driver":"dlms","gateway":{"host":"127.0.0.1","port":)" + std::to_string(sim.port()) +
          R"(},"meter":{"logical_address":1,"physical_address":17,"password":")" +
          dlmsreader::testing::kPassword + R"(","authentication":"High"})" + alerts + "}");
  }
  // The meter's clock stands still at `t`, its load and daily profiles written up to then (the load
  // profile's way of writing and of answering kept).
  static void MeterAt(metersim::MeterSim& sim, base::SysTime t) {
    sim.UpdateModel([&](metersim::MeterModel& m) {
      m.clock.fixed = t;
      m.clock.offset = 0s;
      metersim::ProfileObject* load = m.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"));
      const metersim::ProfileObject before = *load;
      *load = metersim::HourlyLoadProfile(t, 240, m.clock.style, std::chrono::seconds(load->capture_period));
      load->written_at_period_end = before.written_at_period_end;
      load->deny_capture_period = before.deny_capture_period;
      *m.FindProfile(*dlms::ParseObis("1.0.98.2.0.255")) =
          metersim::DailyBillingProfile(t, 62, m.clock.style);
    });
  }
  // A case of a table starts without the meter state the one before left; the count it returns
  // leaves the hourly readings that case uploaded to HourlyUploadedSince.
  std::size_t StartCase() const {
    std::filesystem::remove_all(paths::MeterEnergyDir());
    return Uploaded("hourly").size();
  }
  std::vector<json> HourlyUploadedSince(std::size_t earlier) const {
    auto all = Uploaded("hourly");
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
  }
  // The payloads of the records of `kind` the cloud received, in order.
  std::vector<json> Uploaded(std::string_view kind) const {
    std::vector<json> out;
    for (const auto& batch : cloud_.IngestBatches()) {
      const json body = json::parse(batch.decoded);
      for (const auto& r : body["records"]) {
        if (r["kind"] == kind) out.push_back(r["payload"]);
      }
    }
    return out;
  }
  void Deny(std::initializer_list<const char*> names, bool deny = true) {
    meter_.sim.UpdateModel([&](metersim::MeterModel& m) {
      for (const char* name : names) {
        m.FindRegister(*dlms::ParseObis(name))->deny = deny ? std::optional<uint8_t>(3) : std::nullopt;
      }
    });
  }
  static dlmsreader::Options Reader(const std::filesystem::path& trace) {
    dlmsreader::Options o;
    o.trace_dir = trace;
    return o;
  }

  dlmsreader::testing::SimMeter meter_;
  std::shared_ptr<Plugin> meter_plugin_ =
      std::make_shared<Plugin>(PluginOptions{.dlms = Reader(root_.data())});
};

// A local time of 15 March 2026, the day the tests read where the time of day matters, at UTC+3 (the zone of
// the player and of the simulated meter).
base::SysTime March15(std::chrono::seconds local) {
  return std::chrono::sys_days(std::chrono::year(2026) / 3 / 15) - 3h + local;
}

// The meter's Wh of the local hour that begins `h` hours after 15 March 2026 00:00.
double SimHourWh(int h) {
  return metersim::HourWh(std::chrono::local_days(std::chrono::year(2026) / 3 / 15) + std::chrono::hours(h));
}

// The meter's Wh of the whole of 15 March 2026.
double SimDayWh() {
  double wh = 0;
  for (int h = 0; h < 24; ++h) wh += SimHourWh(h);
  return wh;
}

// The meter's Wh of the local hour an uploaded interval names ("2026-03-15T05:00:00+03:00").
double SimHourWh(const std::string& hour) {
  const int y = std::stoi(hour.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(hour.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(hour.substr(8, 2)));
  const int h = std::stoi(hour.substr(11, 2));
  return metersim::HourWh(std::chrono::local_days(std::chrono::year(y) / m / d) + std::chrono::hours(h));
}

// With L1's voltage register failing, L2 and L3 keep their names in the alerts and the detail,
// while the payload's lists keep their form.
TEST_F(MeterDLMSTest, PhasesAreNamedByTheRegisterTheyCameFrom) {
  Deny({"1.0.32.7.0.255"});
  meter_.sim.UpdateModel([](metersim::MeterModel& m) {
    m.FindRegister(*dlms::ParseObis("1.0.52.7.0.255"))->value =
        dlms::Data::UInt(dlms::DataType::kLongUnsigned, 1984);
    m.FindRegister(*dlms::ParseObis("1.0.72.7.0.255"))->value =
        dlms::Data::UInt(dlms::DataType::kLongUnsigned, 2507);
  });
  Meter(R"(,"alerts":{"voltage_v":{"min":200,"max":245}})");
  ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : MeterAlerts()) got.emplace_back(e.code, e.message);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"voltage_low", "phase L2: 198.4V < min 200.0V"},
                     {"voltage_high", "phase L3: 250.7V > max 245.0V"}}));
  EXPECT_EQ(json::parse(MeterAlerts()[0].context)["phase"], 2);

  pluginhost::Host host({.meter = meter_plugin_});
  json live =
      nlohmann::ordered_json(host.MeterEnergyDetail("meter_energy", "Meter", false, "{}"))["latest_live"];
  EXPECT_EQ(live["instant"]["voltage_v"], json::parse("[198.4, 250.7]"));
  EXPECT_EQ(live["instant"]["voltage_phases"], json::parse(R"(["L2", "L3"])"));
  EXPECT_EQ(live["instant"]["current_phases"], json::parse(R"(["L1", "L2", "L3"])"));
}

// A meter that answers the association and then no register: a failed run, nothing stored or
// buffered; one register that answers makes it a reading again.
TEST_F(MeterDLMSTest, ARunWithoutAnyValueFailsAsAReadError) {
  const std::initializer_list<const char*> all = {"1.0.1.8.0.255",  "1.0.1.7.0.255",  "1.0.14.7.0.255",
                                                  "1.0.32.7.0.255", "1.0.52.7.0.255", "1.0.72.7.0.255",
                                                  "1.0.31.7.0.255", "1.0.51.7.0.255", "1.0.71.7.0.255"};
  Deny(all);
  Meter();
  auto failed = meter_plugin_->RunLive(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("no meter reading: active_import_total: "));
  EXPECT_EQ(meter_plugin_->Runtime().last_live_skip_reason, "read_error");
  EXPECT_EQ(File("runtime.json")["last_live_skip_reason"], "read_error");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(paths::MeterEnergyDir()) / "latest-live.json"));
  EXPECT_EQ(OutboxPendingCount(), 0u);

  Deny({"1.0.1.8.0.255"}, false);
  ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));
  auto latest = LoadLatestLive();
  ASSERT_TRUE(latest && *latest);
  EXPECT_GT((*latest)->cumulative_kwh, 0);
  EXPECT_TRUE((*latest)->voltage_v.empty());
  EXPECT_EQ(meter_plugin_->Runtime().last_live_skip_reason, "");
  EXPECT_EQ(OutboxPendingCount(), 1u);
}

// A meter that answers the hourly run's read of today's hours with far more rows than it asked
// for: the run fails at once as a read error and frees the session, and the next live run reads.
TEST_F(MeterDLMSTest, AnHourlyAnswerWithFarMoreRowsThanAskedFailsTheRunAndFreesTheMeter) {
  Meter();
  meter_.sim.SetFaults({.flood_rows = 5000});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 180s);
  auto hourly = meter_plugin_->RunHourly(ctx);
  cancel();
  ASSERT_FALSE(hourly);
  EXPECT_EQ(hourly.error().message(), "profile_hourly: meter answered 5000 rows to a read of 28 entries");
  EXPECT_EQ(meter_plugin_->Runtime().last_hourly_skip_reason, "read_error");
  EXPECT_EQ(meter_plugin_->session_lock().Snapshot().name, "");

  ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));
  EXPECT_EQ(meter_plugin_->Runtime().last_live_skip_reason, "");
}

// The gateway cuts a reply off and hangs up in the middle of a live run: that one register fails,
// the reader dials again and sets the session up anew, and the rest of the run is read.
TEST_F(MeterDLMSTest, ALiveRunReadsOnPastALostReply) {
  Meter();
  meter_.sim.SetFaults({.close_mid_frame_after = 4});  // the link, the association and one read
  ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));
  EXPECT_EQ(meter_.sim.connections(), 2);
  auto latest = LoadLatestLive();
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->voltage_v, (std::vector<double>{230.1, 229.8, 230.5}));
  EXPECT_EQ((*latest)->current_a.size(), 3u);
}

// What the meter did not give is not in the record: a gateway that hangs up on the frequency's
// scaler read and a power register the meter refuses leave frequency and power out of the outbox
// line (never the raw 5000 Hz, never 0 kW), then a lost answer to L1's scaler read leaves L1 out
// (never 2301 V); the log says what is missing and why.
TEST_F(MeterDLMSTest, ValuesTheMeterDidNotGiveAreLeftOutOfTheRecord) {
  Meter();
  base::LogCapture log;
  const auto lose = [&](const char* obis) {
    meter_.sim.SetFaults(
        {.lose_answer = metersim::Faults::LostAnswer{.obis = *dlms::ParseObis(obis), .close = true}});
  };
  lose("1.0.14.7.0.255");
  Deny({"1.0.1.7.0.255"});
  ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));
  Deny({"1.0.1.7.0.255"}, false);
  lose("1.0.32.7.0.255");
  ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));

  auto records = ReadOutboxRecords();
  ASSERT_TRUE(records);
  ASSERT_THAT(*records, SizeIs(2));
  const json first = json::parse((*records)[0].payload);
  EXPECT_FALSE(first["instant"].contains("frequency_hz")) << first;
  EXPECT_FALSE(first["instant"].contains("power_kw")) << first;
  EXPECT_EQ(first["instant"]["voltage_v"], json::parse("[230.1, 229.8, 230.5]"));
  EXPECT_GT(first["cumulative_kwh"].get<double>(), 0);
  const json second = json::parse((*records)[1].payload);
  EXPECT_EQ(second["instant"]["frequency_hz"], 50.0);
  EXPECT_GT(second["instant"]["power_kw"].get<double>(), 0);
  EXPECT_EQ(second["instant"]["voltage_v"], json::parse("[229.8, 230.5]"));
  EXPECT_EQ(second["instant"]["voltage_phases"], json::parse(R"(["L2", "L3"])"));
  EXPECT_EQ(LoadLatestLive()->value(), *DecodeLive((*records)[1].payload));

  EXPECT_EQ(log.Count("meter: live reading without frequency_hz (frequency: scaler and unit: "), 1u);
  EXPECT_EQ(log.Count("power_kw (active_power_import: read-write denied)"), 1u);
  EXPECT_EQ(log.Count("meter: live reading without voltage_v L1 (voltage_l1: scaler and unit: "), 1u);
}

// A stop in the middle of a live run against a meter that has stopped answering: the registers read
// so far are no reading; nothing is stored or buffered, and the run ends with the stop's error.
TEST_F(MeterDLMSTest, AStopDuringALiveRunKeepsNothing) {
  Meter();
  // The link, the association and its challenge, then the energy, the clock and the power: the
  // frequency's scaler read is the first one the meter leaves unanswered.
  meter_.sim.SetFaults({.silent_after_frames = 8});
  auto [ctx, stop] = base::WithCancel(base::Background());
  base::Status live;
  std::thread run([&, ctx = ctx] { live = meter_plugin_->RunLive(ctx); });
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (meter_.sim.frames_received() < 9 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(meter_.sim.frames_received(), 9);
  stop();
  run.join();
  ASSERT_FALSE(live);
  EXPECT_TRUE(live.error().Is(base::ErrorKind::kCanceled)) << live.error().message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(paths::MeterEnergyDir()) / "latest-live.json"));
  EXPECT_EQ(OutboxPendingCount(), 0u);
  EXPECT_EQ(meter_plugin_->Runtime().last_live_at, "");
}

// An hourly entry that is not a date-time and a number of Wh fails the run: nothing is stored or
// buffered and `last_hourly_at` stays, so the next hour tries again. A meter without any entry
// gives the empty day it has.
TEST_F(MeterDLMSTest, AnHourlyEntryOfTheWrongKindFailsTheRun) {
  using dlms::Data;
  using dlms::DataType;
  // At midday, when an entry of the day is due by both clocks.
  base::FakeClock clock(March15(12h + 30min));
  MeterAt(meter_.sim, clock.Now());
  Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
  Meter();
  ASSERT_TRUE(plugin.RunHourly(base::Background()));
  const std::string last_hourly_at = plugin.Runtime().last_hourly_at;
  const auto latest = LoadLatestHourly();
  ASSERT_TRUE(latest && *latest);
  ASSERT_THAT(cloud_.IngestBatches(), SizeIs(1));

  const dlms::Obis hourly_obis = *dlms::ParseObis("1.0.99.1.0.255");
  const auto newest = [&](const std::function<void(Data::List&, const metersim::TimeStyle&)>& change) {
    return [=, this] {
      meter_.sim.UpdateModel(
          [&](metersim::MeterModel& m) { change(m.FindProfile(hourly_obis)->rows.back(), m.clock.style); });
    };
  };
  const struct {
    const char* name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"energy as four bytes", newest([](Data::List& r, auto&) {
         r[1] = Data::OctetString({0, 0, 1, 0xF4});
       }),
       "the energy is no number: octet-string 00 00 01 F4"},
      {"the time as text",
       newest([](Data::List& r, auto&) { r[0] = Data::VisibleString("2026-12-17 20:00:00"); }),
       "the time is no date-time: visible-string 2026-12-17 20:00:00"},
      {"time and energy swapped", newest([](Data::List& r, auto&) { std::swap(r[0], r[1]); }),
       "the time is no date-time: double-long-unsigned "},
      {"energy as a flag", newest([](Data::List& r, auto&) { r[1] = Data::Bool(true); }),
       "the energy is no number: boolean true"},
      {"energy not a number",
       newest([](Data::List& r, auto&) { r[1] = Data::Float64(std::numeric_limits<double>::quiet_NaN()); }),
       "the energy is no number: float64 NaN"},
      {"a row of one cell", newest([](Data::List& r, auto&) { r.resize(1); }),
       "a row of 1 cells, without its energy"},
      {"negative energy", newest([](Data::List& r, auto&) { r[1] = Data::Int(DataType::kDoubleLong, -500); }),
       "negative energy -500 Wh"},
      {"2^64-1 Wh", newest([](Data::List& r, auto&) {
         r[1] = Data::UInt(DataType::kLong64Unsigned, std::numeric_limits<std::uint64_t>::max());
       }),
       "18446744073709551615 Wh in one hour is beyond any meter"},
      {"an entry that is no row", [&] { meter_.sim.SetFaults({.bare_last_row = true}); },
       "meter answered entry "},
      {"every entry in 2099",
       [&] {
         meter_.sim.UpdateModel([&](metersim::MeterModel& m) {
           auto& rows = m.FindProfile(hourly_obis)->rows;
           const auto year_2099 = std::chrono::sys_days(std::chrono::year(2099) / 1 / 1);
           for (std::size_t i = 0; i < rows.size(); ++i)
             rows[i][0] = Data::OctetString(m.clock.style.Encode(year_2099 + std::chrono::hours(i)));
         });
       },
       "the meter gave no hourly entry of "},
  };
  const metersim::MeterModel healthy = [&] {
    metersim::MeterModel copy;
    meter_.sim.UpdateModel([&](metersim::MeterModel& m) { copy = m; });
    return copy;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meter_.sim.UpdateModel([&](metersim::MeterModel& m) { m = healthy; });
    meter_.sim.SetFaults({});
    c.setup();
    clock.Advance(1s);
    auto run = plugin.RunHourly(base::Background());
    ASSERT_FALSE(run);
    EXPECT_THAT(run.error().message(), HasSubstr(c.error));
    EXPECT_THAT(run.error().message(), ::testing::StartsWith("profile_hourly: "));
    EXPECT_EQ(plugin.Runtime().last_hourly_skip_reason, "read_error");
    EXPECT_EQ(plugin.Runtime().last_hourly_at, last_hourly_at);
    EXPECT_EQ(LoadLatestHourly()->value(), **latest);
    EXPECT_EQ(OutboxPendingCount(), 0u);
  }
  EXPECT_THAT(cloud_.IngestBatches(), SizeIs(1));

  // A meter that holds no entry at all: the day is empty, and that is what it says.
  meter_.sim.UpdateModel([&](metersim::MeterModel& m) {
    m = healthy;
    m.FindProfile(hourly_obis)->rows.clear();
  });
  meter_.sim.SetFaults({});
  clock.Advance(1s);
  ASSERT_TRUE(plugin.RunHourly(base::Background()));
  EXPECT_THAT(LoadLatestHourly()->value().intervals, SizeIs(0));
  EXPECT_NE(plugin.Runtime().last_hourly_at, last_hourly_at);
}

// A meter whose clock is years behind holds no entry of the player's day: the run fails saying so,
// nothing is stored or uploaded, and the two clocks are named once in the log, not every run.
TEST_F(MeterDLMSTest, AMeterYearsBehindGivesNoDayAndSaysWhy) {
  const auto behind = std::chrono::days(365 * 2 + 240);
  dlmsreader::testing::SimMeter old(dlms::Mechanism::kHigh,
                                    {.now = std::chrono::system_clock::now() - behind});
  Entry(R"({"driver":"dlms","gateway":{"host":"127.0.0.1","port":)" + std::to_string(old.sim.port()) +
        R"(},"meter":{"logical_address":1,"physical_address":17,"password":")" +
        dlmsreader::testing::kPassword + R"(","authentication":"High"}})");
  base::LogCapture log;
  for (int run = 0; run < 2; ++run) {
    auto hourly = meter_plugin_->RunHourly(base::Background());
    ASSERT_FALSE(hourly);
    EXPECT_THAT(hourly.error().message(),
                ::testing::MatchesRegex("profile_hourly: the meter gave no hourly entry of [0-9.]+ up to the "
                                        "player's time: 28 entries from [0-9.]+ [0-9:]+ to [0-9.]+ [0-9:]+"));
  }
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(paths::MeterEnergyDir()) / "latest-hourly.json"));
  EXPECT_EQ(OutboxPendingCount(), 0u);
  EXPECT_THAT(cloud_.IngestBatches(), SizeIs(0));
  EXPECT_EQ(meter_plugin_->Runtime().last_hourly_at, "");
  EXPECT_EQ(log.Count("meter: warning: the meter's clock reads "), 1u);
  EXPECT_EQ(log.Count(" behind"), 1u);
}

// A meter whose clock is a little behind writes the day's last hourly entry after the day's last
// run: the first run of the next day reads that day again and hands it on whole, and an hour that
// went up before goes up again with the same figure, never scaled to the day's total (even once
// that total is there and disagrees).
TEST_F(MeterDLMSTest, ADayGoesUpWholeWhenTheMeterWritesItsLastHourAfterTheDaysLastRun) {
  const struct {
    const char* name;
    std::chrono::seconds slow;
    std::chrono::seconds next_run;  // after midnight
    bool daily_total_off;
  } cases[] = {
      {"10 s slow", 10s, 0s, false},
      {"300 s slow", 300s, 0s, false},
      {"10 s slow, next run an hour later, the day's total 20 % off", 10s, 1h, true},
  };
  const double day_wh = SimDayWh();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = StartCase();
    const auto hourly = [&] { return HourlyUploadedSince(earlier); };
    base::FakeClock clock(March15(23h));
    Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
    Meter();
    MeterAt(meter_.sim, clock.Now() - c.slow);
    ASSERT_TRUE(plugin.RunHourly(base::Background()));
    ASSERT_THAT(hourly(), SizeIs(1));
    EXPECT_THAT(hourly()[0]["intervals"], SizeIs(23));  // the meter's 23:00 is still to come

    clock.Advance(1h + c.next_run);
    MeterAt(meter_.sim, clock.Now() - c.slow);
    if (c.daily_total_off) {
      meter_.sim.UpdateModel([&](metersim::MeterModel& m) {
        auto& closing = m.FindProfile(*dlms::ParseObis("1.0.98.2.0.255"))->rows.back()[1];
        closing = dlms::Data::UInt(dlms::DataType::kDoubleLongUnsigned,
                                   static_cast<std::uint64_t>(*closing.AsUInt64() + day_wh / 5));
      });
    }
    ASSERT_TRUE(plugin.RunHourly(base::Background()));

    std::map<std::string, double> figure;  // each hour of the 15th as it went up
    std::vector<json> days;
    for (const json& p : hourly()) {
      if (p["day"] != "2026-03-15") continue;
      days.push_back(p);
      for (const json& iv : p["intervals"]) {
        const auto [it, first] = figure.emplace(iv["hour"], iv["consumption_wh"].get<double>());
        EXPECT_EQ(it->second, iv["consumption_wh"].get<double>()) << iv["hour"];
      }
    }
    ASSERT_THAT(days, SizeIs(2));
    const json& whole = days.back();
    ASSERT_THAT(whole["intervals"], SizeIs(24));
    for (int h = 0; h < 24; ++h) {
      EXPECT_EQ(whole["intervals"][h]["hour"], fmt::format("2026-03-15T{:02d}:00:00+03:00", h));
      EXPECT_EQ(whole["intervals"][h]["consumption_wh"], SimHourWh(h));
    }
    EXPECT_DOUBLE_EQ(whole["day_total_kwh"].get<double>(), day_wh / 1000);
    // The new day went up after it, and is the latest reading.
    EXPECT_EQ(hourly().back()["day"], "2026-03-16");
    EXPECT_EQ(LoadLatestHourly()->value().day, "2026-03-16");

    // Read again at the next run, the day has nothing new and does not go up again.
    clock.Advance(1h);
    MeterAt(meter_.sim, clock.Now() - c.slow);
    ASSERT_TRUE(plugin.RunHourly(base::Background()));
    EXPECT_EQ(hourly().back()["day"], "2026-03-16");
    std::size_t of_the_15th = 0;
    for (const json& p : hourly()) of_the_15th += p["day"] == "2026-03-15" ? 1 : 0;
    EXPECT_EQ(of_the_15th, 2u);
  }
}

// A load profile captured every 30 minutes, on a meter that refuses what it did not negotiate: each
// hour's two entries add up to the hour, over the whole day so far. The hour under way has only its
// first entry: it goes up once whole, at the next run, never as half of itself first.
TEST_F(MeterDLMSTest, AThirtyMinuteProfileUploadsTheWholeOfEachHour) {
  const base::SysTime first_run = March15(20h + 10min);
  dlmsreader::testing::SimMeter half_hourly(dlms::Mechanism::kHigh, {.now = first_run, .load_period = 30min},
                                            {.strict = true});
  Meter(half_hourly.sim);
  base::FakeClock clock(first_run);
  Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
  for (const int hours : {20, 21}) {
    SCOPED_TRACE(hours);
    MeterAt(half_hourly.sim, clock.Now());
    ASSERT_TRUE(plugin.RunHourly(base::Background()));
    const json day = Uploaded("hourly").back();
    ASSERT_THAT(day["intervals"], SizeIs(hours));
    double wh = 0;
    for (int h = 0; h < hours; ++h) {
      EXPECT_EQ(day["intervals"][h]["hour"], fmt::format("2026-03-15T{:02d}:00:00+03:00", h));
      EXPECT_EQ(day["intervals"][h]["consumption_wh"], SimHourWh(h));
      wh += SimHourWh(h);
    }
    EXPECT_DOUBLE_EQ(day["day_total_kwh"].get<double>(), wh / 1000);
    clock.Advance(50min);  // 21:00, the hour of 20:00 whole
  }
}

// A meter that writes each period's row once the period is over, its clock a little behind the
// player's or in step: every hour goes up only whole, always as the same figure, and the day, once
// over, ends with all its hours and the meter's total, however the runs fall around midnight and
// across a restart; once whole it goes up no more, and the new day goes up beside it.
TEST_F(MeterDLMSTest, ADayWrittenAtEachPeriodsEndEndsWholeWithEachHourWhole) {
  const struct {
    const char* name;
    std::chrono::minutes period;
    std::chrono::seconds slow;
    std::optional<std::chrono::seconds> restart;  // the service starts again then, and runs at once
  } cases[] = {
      {"hourly, 10 s slow", 60min, 10s, std::nullopt},
      {"hourly, 300 s slow", 60min, 300s, std::nullopt},
      {"hourly, 10 s slow, a restart at 00:02", 60min, 10s, 24h + 2min},
      {"30-minute, 10 s slow", 30min, 10s, std::nullopt},
      {"30-minute, in step", 30min, 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = StartCase();
    dlmsreader::testing::SimMeter sim(dlms::Mechanism::kHigh, {.now = March15(21h), .load_period = c.period},
                                      {.strict = true});
    sim.sim.UpdateModel([](metersim::MeterModel& m) {
      m.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"))->written_at_period_end = true;
    });
    Meter(sim.sim);
    base::FakeClock clock(March15(21h));
    auto plugin = std::make_unique<Plugin>(PluginOptions{.clock = &clock, .dlms = Reader(root_.data())});
    std::vector<std::chrono::seconds> runs = {21h, 22h, 23h, 24h, 25h, 26h, 27h};
    if (c.restart) runs.insert(std::upper_bound(runs.begin(), runs.end(), *c.restart), *c.restart);
    for (const auto at : runs) {
      SCOPED_TRACE(fmt::format("run at {} min", at.count() / 60));
      clock.Advance(March15(at) - clock.Now());
      if (c.restart == at)
        plugin = std::make_unique<Plugin>(PluginOptions{.clock = &clock, .dlms = Reader(root_.data())});
      MeterAt(sim.sim, clock.Now() - c.slow);
      ASSERT_TRUE(plugin->RunHourly(base::Background()));
    }

    const auto all = HourlyUploadedSince(earlier);
    std::vector<json> fifteenth;
    for (const json& p : all) {
      // Every hour that went up is whole: the meter's figure for it, never a part of it.
      for (const json& iv : p["intervals"])
        EXPECT_EQ(iv["consumption_wh"], SimHourWh(iv["hour"].get<std::string>()))
            << p["day"] << " " << iv["hour"];
      if (p["day"] == "2026-03-15") fifteenth.push_back(p);
    }
    ASSERT_FALSE(fifteenth.empty());
    const json& last = fifteenth.back();
    ASSERT_THAT(last["intervals"], SizeIs(24)) << last;
    for (int h = 0; h < 24; ++h)
      EXPECT_EQ(last["intervals"][h]["hour"], fmt::format("2026-03-15T{:02d}:00:00+03:00", h));
    EXPECT_DOUBLE_EQ(last["day_total_kwh"].get<double>(), SimDayWh() / 1000);
    // Whole, it went up once and then no more.
    EXPECT_EQ(std::count_if(fifteenth.begin(), fifteenth.end(),
                            [](const json& p) { return p["intervals"].size() == 24; }),
              1);
    EXPECT_EQ(all.back()["day"], "2026-03-16");
    EXPECT_EQ(LoadLatestHourly()->value().day, "2026-03-16");
  }
}

// A meter that writes no row after the one of 22:00 (its clock runs on): the day, which went up
// with 22 hours at 23:00 and with 23 at 00:00, stays open for the hour it lacks until three hours
// after its end, each run reading it again, and is then closed with what it has, saying so; later
// runs read only today's hours.
TEST_F(MeterDLMSTest, AFinishedDayTheMeterNeverWritesPastIsClosedThreeHoursAfterItsEnd) {
  dlmsreader::testing::SimMeter sim(dlms::Mechanism::kHigh, {.now = March15(23h)});
  sim.sim.UpdateModel([](metersim::MeterModel& m) {
    m.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"))->written_at_period_end = true;
  });
  Meter(sim.sim);
  base::FakeClock clock(March15(23h));
  MeterAt(sim.sim, clock.Now() - 10s);  // rows up to 22:00, written at the hour's end; then no more
  Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
  ASSERT_TRUE(plugin.RunHourly(base::Background()));
  base::LogCapture log;
  std::vector<int> sessions;  // meter sessions of each run
  for (const auto at : {24h, 25h, 26h, 27h, 28h}) {
    clock.Advance(March15(at) - clock.Now());
    sim.sim.UpdateModel([&](metersim::MeterModel& m) { m.clock.fixed = clock.Now() - 10s; });
    const int before = sim.sim.connections();
    (void)plugin.RunHourly(base::Background());
    sessions.push_back(sim.sim.connections() - before);
  }
  // Read again at 00:00 to 03:00, the last time three hours after the day's end; at 04:00 no more.
  EXPECT_EQ(sessions, (std::vector<int>{2, 2, 2, 2, 1}));
  EXPECT_EQ(log.Count("meter: 2026-03-15 closed at 23 hours: the meter wrote nothing past them by "
                      "2026-03-16T03:00:00+03:00"),
            1u)
      << ::testing::PrintToString(log.Lines());
  std::vector<std::size_t> of_the_15th;
  for (const json& p : Uploaded("hourly")) {
    if (p["day"] == "2026-03-15") of_the_15th.push_back(p["intervals"].size());
  }
  EXPECT_EQ(of_the_15th, (std::vector<std::size_t>{22, 23}));
}

// A meter that does not say how often it captures its load profile: the spacing of its entries'
// time stamps tells it, so each hour still has its whole energy, and the log says so; where the time
// stamps do not tell it either, the run fails saying why and nothing goes up.
TEST_F(MeterDLMSTest, ACapturePeriodTheMeterDoesNotGiveIsToldByItsEntries) {
  const struct {
    const char* name;
    std::chrono::minutes period;
    uint8_t refusal;
  } cases[] = {
      {"30 minutes, object undefined", 30min, dlms::kAccessObjectUndefined},
      {"30 minutes, read-write denied", 30min, dlms::kAccessReadWriteDenied},
      {"15 minutes, read-write denied", 15min, dlms::kAccessReadWriteDenied},
      {"an hour, object undefined", 60min, dlms::kAccessObjectUndefined},
  };
  const dlms::Obis load = *dlms::ParseObis("1.0.99.1.0.255");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dlmsreader::testing::SimMeter sim(
        dlms::Mechanism::kHigh, {.now = March15(20h + 10min), .load_period = c.period}, {.strict = true});
    sim.sim.UpdateModel([&](metersim::MeterModel& m) {
      m.FindProfile(load)->deny_capture_period = c.refusal;
      m.FindProfile(load)->written_at_period_end = true;
    });
    Meter(sim.sim);
    base::FakeClock clock(March15(20h + 10min));
    MeterAt(sim.sim, clock.Now());
    Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
    base::LogCapture log;
    auto run = plugin.RunHourly(base::Background());
    ASSERT_TRUE(run) << run.error().message();
    const json day = Uploaded("hourly").back();
    ASSERT_THAT(day["intervals"], SizeIs(20));
    double wh = 0;
    for (int h = 0; h < 20; ++h) {
      EXPECT_EQ(day["intervals"][h]["hour"], fmt::format("2026-03-15T{:02d}:00:00+03:00", h));
      EXPECT_EQ(day["intervals"][h]["consumption_wh"], SimHourWh(h));
      wh += SimHourWh(h);
    }
    EXPECT_DOUBLE_EQ(day["day_total_kwh"].get<double>(), wh / 1000);
    EXPECT_EQ(log.Count(fmt::format("its entries are {} s apart", std::chrono::seconds(c.period).count())),
              1u)
        << ::testing::PrintToString(log.Lines());
  }

  // Entries each a different time apart tell nothing: no hour goes up as a guess.
  dlmsreader::testing::SimMeter sim(dlms::Mechanism::kHigh,
                                    {.now = March15(20h + 10min), .load_period = 30min});
  sim.sim.UpdateModel([&](metersim::MeterModel& m) {
    metersim::ProfileObject& p = *m.FindProfile(load);
    p.deny_capture_period = dlms::kAccessObjectUndefined;
    base::SysTime at = March15(20h);
    for (std::size_t i = p.rows.size(); i-- > 0;) {
      p.rows[i][0] = dlms::Data::OctetString(m.clock.style.Encode(at));
      at -= std::chrono::minutes(20 + i % 97);
    }
  });
  Meter(sim.sim);
  base::FakeClock clock(March15(20h + 10min));
  Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
  const std::size_t before = cloud_.IngestBatches().size();
  ASSERT_TRUE(WriteOutboxRecords({}));
  auto run = plugin.RunHourly(base::Background());
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), ::testing::StartsWith("profile_hourly: capture period: "));
  EXPECT_THAT(run.error().message(), HasSubstr("object undefined"));
  EXPECT_EQ(plugin.Runtime().last_hourly_skip_reason, "read_error");
  EXPECT_THAT(cloud_.IngestBatches(), SizeIs(before));
}

// A meter behind a slow link (32-byte frames, each further frame of a reply seconds after the one
// before), writing each hour's row when the hour ends, its clock 10 s behind: at every slot the live
// readings taken since the last one go up, and the day that ended goes up whole. With 4.5 s a frame
// each run fits its 180 s; with 8 s from midnight on no read of the new day does, and every run is
// cut by its deadline, yet each slot still uploads, and the short reads of the hours the finished
// day lacks still finish it.
TEST_F(MeterDLMSTest, ASlowLinkStillUploadsEachSlotAndFinishesTheDay) {
  const struct {
    const char* name;
    std::chrono::milliseconds delay;
    std::chrono::seconds slow_from;  // the link is slow from then on
    bool new_day_read;               // whether a read of the 16th fits
  } cases[] = {
      {"4.5 s a frame", 4500ms, 0s, true},
      {"8 s a frame from midnight", 8000ms, 24h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = StartCase();
    base::FakeClock clock(March15(21h));
    metersim::Options options;
    options.link = {32, 128, 1, 1};
    // The link's delays pass on the test's clock, the one the runs' deadlines are read on.
    options.pass_time = [&clock](std::chrono::milliseconds d) {
      clock.Advance(d);
      return true;
    };
    dlmsreader::testing::SimMeter sim(dlms::Mechanism::kHigh, {.now = March15(21h)}, options);
    sim.sim.UpdateModel([](metersim::MeterModel& m) {
      m.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"))->written_at_period_end = true;
    });
    Meter(sim.sim);
    Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
    bool cut = false;
    for (const auto slot : {22h, 23h, 24h, 25h, 26h, 27h}) {
      SCOPED_TRACE(fmt::format("slot {:02d}:00", slot.count() % 24));
      sim.sim.SetFaults({.further_frame_delay = slot >= c.slow_from ? c.delay : 0ms});
      for (const auto before : {10min, 5min}) {
        clock.Advance(March15(slot) - before - clock.Now());
        MeterAt(sim.sim, clock.Now() - 10s);
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s, clock);
        ASSERT_TRUE(plugin.RunLive(ctx));
        cancel();
      }
      clock.Advance(March15(slot) - clock.Now());
      MeterAt(sim.sim, clock.Now() - 10s);
      const std::size_t batches = cloud_.IngestBatches().size();
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 180s, clock);
      auto run = plugin.RunHourly(ctx);
      cancel();
      if (!run) {
        EXPECT_TRUE(run.error().Is(base::ErrorKind::kDeadlineExceeded)) << run.error().message();
        cut = true;
      }
      // The two live readings of this slot went up in this slot's upload, whatever became of the read.
      std::size_t live = 0;
      for (std::size_t b = batches; b < cloud_.IngestBatches().size(); ++b) {
        const json body = json::parse(cloud_.IngestBatches()[b].decoded);
        for (const auto& r : body["records"]) live += r["kind"] == "live";
      }
      EXPECT_EQ(live, 2u);
      EXPECT_EQ(OutboxPendingCount(), 0u);
    }
    EXPECT_EQ(cut, !c.new_day_read);

    std::vector<json> fifteenth;
    bool sixteenth = false;
    for (const json& p : HourlyUploadedSince(earlier)) {
      if (p["day"] == "2026-03-15") fifteenth.push_back(p);
      sixteenth |= p["day"] == "2026-03-16" && !p["intervals"].empty();
    }
    ASSERT_FALSE(fifteenth.empty());
    ASSERT_THAT(fifteenth.back()["intervals"], SizeIs(24));
    EXPECT_DOUBLE_EQ(fifteenth.back()["day_total_kwh"].get<double>(), SimDayWh() / 1000);
    EXPECT_EQ(sixteenth, c.new_day_read);
  }
}

// An empty answer to the read of the day's entries from a meter that says it holds entries is no
// empty day once hours of it have passed by both clocks; early in the day it is the day so far, and
// a meter without any entry has an empty day.
TEST_F(MeterDLMSTest, AnEmptyAnswerFromAMeterWithEntriesFailsTheRun) {
  const dlms::Obis load = *dlms::ParseObis("1.0.99.1.0.255");
  const struct {
    const char* name;
    std::chrono::seconds at;
    bool no_entries;
    std::string error;  // empty: an empty day
  } cases[] = {
      {"entries in use, 12:30", 12h + 30min, false,
       "profile_hourly: the meter gave no hourly entry of 15.03.2026 up to the player's time: 0 entries, "
       "240 in use"},
      {"entries in use, 00:30", 30min, false, ""},
      {"no entry at all, 12:30", 12h + 30min, true, ""},
  };
  Meter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(March15(c.at));
    Plugin plugin({.clock = &clock, .dlms = Reader(root_.data())});
    MeterAt(meter_.sim, clock.Now());
    if (c.no_entries)
      meter_.sim.UpdateModel([&](metersim::MeterModel& m) { m.FindProfile(load)->rows.clear(); });
    meter_.sim.SetFaults({.empty_rows = true});
    std::filesystem::remove(std::filesystem::path(paths::MeterEnergyDir()) / "latest-hourly.json");
    const std::size_t before = Uploaded("hourly").size();

    auto run = plugin.RunHourly(base::Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().message(), c.error);
      EXPECT_EQ(plugin.Runtime().last_hourly_skip_reason, "read_error");
      EXPECT_EQ(plugin.Runtime().last_hourly_at, "");
      EXPECT_FALSE(LoadLatestHourly().value());
      EXPECT_THAT(Uploaded("hourly"), SizeIs(before));
    } else {
      ASSERT_TRUE(run) << run.error().message();
      ASSERT_THAT(Uploaded("hourly"), SizeIs(before + 1));
      EXPECT_THAT(Uploaded("hourly").back()["intervals"], SizeIs(0));
    }
  }
}

// Live readings go up at each hourly slot while every hourly read fails, and a failed read adds
// nothing to them.
TEST_F(MeterDLMSTest, LiveReadingsGoUpWhileEveryHourlyReadFails) {
  Meter();
  meter_.sim.SetFaults({.flood_rows = 5000});  // a broken answer to every read of the hours
  for (int slot = 1; slot <= 2; ++slot) {
    SCOPED_TRACE(slot);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));
    ASSERT_FALSE(meter_plugin_->RunHourly(base::Background()));
    EXPECT_EQ(meter_plugin_->Runtime().last_hourly_skip_reason, "read_error");
    EXPECT_THAT(Uploaded("live"), SizeIs(3 * slot));
    EXPECT_THAT(Uploaded("hourly"), SizeIs(0));
    EXPECT_EQ(OutboxPendingCount(), 0u);
    EXPECT_EQ(File("runtime.json")["outbox_pending"], 0);
  }
}

// A clock the meter did not give, its answer lost or of the wrong type, is left out of the live
// reading (never the player's time in its place) and logged as the other values are.
TEST_F(MeterDLMSTest, AClockTheMeterDidNotGiveIsLeftOut) {
  const dlms::Obis clock_obis = *dlms::ParseObis("0.0.1.0.0.255");
  const struct {
    const char* name;
    metersim::Faults faults;
    std::string why;
  } cases[] = {
      {"reply lost",
       {.lose_answer = metersim::Faults::LostAnswer{.obis = clock_obis, .attribute = 2, .close = true}},
       "meter: live reading without meter_clock (clock: "},
      {"an integer",
       {.clock_answer = dlms::Data::UInt(dlms::DataType::kDoubleLongUnsigned, 1766000000)},
       "meter: live reading without meter_clock (clock: not a date-time: 1766000000)"},
  };
  Meter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteOutboxRecords({}));
    meter_.sim.SetFaults(c.faults);
    base::LogCapture log;
    ASSERT_TRUE(meter_plugin_->RunLive(base::Background()));
    auto records = ReadOutboxRecords();
    ASSERT_TRUE(records);
    ASSERT_THAT(*records, SizeIs(1));
    const json live = json::parse((*records)[0].payload);
    EXPECT_FALSE(live.contains("meter_clock")) << live;
    EXPECT_GT(live["cumulative_kwh"].get<double>(), 0);
    EXPECT_EQ(LoadLatestLive()->value().meter_clock, "");
    EXPECT_EQ(log.Count(c.why), 1u) << ::testing::PrintToString(log.Lines());
  }
}

// The hourly job's next run follows the last start on the wall clock: when the clock is set back
// a day, or a year, the job is still due within the hour, not when the clock catches up.
TEST_F(MeterPluginTest, TheHourlyJobRunsOnAfterTheClockIsSetBack) {
  Entry(kFixture);
  auto plugin = std::make_shared<Plugin>(PluginOptions{.clock = &clock_});
  runtime::Registry registry(nullptr, {.clock = &clock_,
                                       .emit = [](std::string_view, std::string_view) {},
                                       .debug = [] { return false; },
                                       .log_panic = [](std::string_view, std::string_view) {}});
  pluginhost::Wire({.meter = plugin}, registry, &clock_);
  const auto hourly = [&] {
    for (const auto& r : registry.JobsSnapshot())
      if (r.name == "meter_energy.hourly") return r;
    return runtime::Record{};
  };
  const auto pass = [&] {
    registry.RunPass(base::Background());
    ASSERT_TRUE(registry.WaitIdle());
  };
  pass();
  ASSERT_NE(plugin->Runtime().last_hourly_at, "");
  for (const auto back : {std::chrono::hours(24), std::chrono::hours(24 * 365)}) {
    SCOPED_TRACE(back.count());
    const std::string before = plugin->Runtime().last_hourly_at;
    clock_.SetWall(clock_.Now() - back);
    clock_.Advance(1s);
    pass();
    const runtime::Record r = hourly();
    ASSERT_TRUE(r.next_run_at);
    EXPECT_LE(*r.next_run_at, clock_.Now() + 1h);
    EXPECT_EQ(plugin->Runtime().last_hourly_at, before);  // not due yet
    clock_.Advance(*r.next_run_at - clock_.Now());
    pass();
    EXPECT_NE(plugin->Runtime().last_hourly_at, before);
  }
}

TEST_F(MeterPluginTest, DetailShowsReadingsAndRunStateWithSecretsMasked) {
  auto plugin = std::make_shared<Plugin>(PluginOptions{.clock = &clock_});
  const std::string raw =
      R"({"driver":"fixture","gateway":{"host":"gw","port":1},"meter":{"password":"s3cret","nested":{"api_token":"t0k"}}})";
  pluginhost::Host host({.meter = plugin});

  // Before any reading: no latest members, a run record all the same.
  json empty = nlohmann::ordered_json(host.MeterEnergyDetail("meter_energy", "Meter", true, raw));
  EXPECT_FALSE(empty.contains("latest_live"));
  EXPECT_FALSE(empty.contains("latest_hourly"));
  EXPECT_EQ(empty["runtime"], json::parse(R"({"lock_holder":"","outbox_pending":0})"));

  Entry(raw);
  ASSERT_TRUE(plugin->RunLive(base::Background()));
  ASSERT_TRUE(plugin->RunHourly(base::Background()));
  cloud_.Script("POST", "*", {.status = 500});
  ASSERT_TRUE(plugin->RunLive(base::Background()));
  json d = nlohmann::ordered_json(host.MeterEnergyDetail("meter_energy", "Meter", true, raw));
  EXPECT_EQ(d["system_name"], "meter_energy");
  EXPECT_EQ(d["player_hours_only"], true);
  EXPECT_EQ(d["config"]["meter"]["password"], std::string(kSecretMask));
  EXPECT_EQ(d["config"]["meter"]["nested"]["api_token"], std::string(kSecretMask));
  EXPECT_EQ(d["config"]["gateway"]["host"], "gw");
  EXPECT_EQ(d["latest_live"]["instant"]["voltage_v"].size(), 3u);
  EXPECT_EQ(d["latest_hourly"]["day"], "2024-05-01");
  EXPECT_EQ(d["runtime"]["outbox_pending"], 1);
  EXPECT_EQ(d["runtime"]["lock_holder"], "");
  EXPECT_EQ(d["runtime"]["last_live_at"], "2024-05-01T10:17:03Z");
  EXPECT_EQ(d.dump().find("s3cret"), std::string::npos);

  // Called directly, the plug-in masks too.
  const pluginhost::MeterDetail direct = plugin->DisplayDetail("meter_energy", "Meter", false, raw);
  EXPECT_EQ(direct.config.find("s3cret"), std::string::npos);
}

// The waits of the meter's connections that the test's clock has not reached yet: the runs in them
// can do nothing until the test moves the clock.
class Parking {
 public:
  explicit Parking(base::FakeClock& clock) : clock_(clock) {}
  std::size_t Parked() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(waits_.begin(), waits_.end(), [&](const Wait& w) {
      return w.until > clock_.Steady() && !w.ctx->Done();
    }));
  }
  // Sleeps on the clock until `until`, counted as parked.
  bool SleepUntil(const base::Context& ctx, base::SteadyTime until) {
    std::list<Wait>::iterator it;
    {
      std::lock_guard lock(mu_);
      it = waits_.insert(waits_.end(), Wait{until, &ctx});
    }
    const bool slept = clock_.SleepUntil(ctx, until);
    std::lock_guard lock(mu_);
    waits_.erase(it);
    return slept;
  }

 private:
  struct Wait {
    base::SteadyTime until;
    const base::Context* ctx;
  };
  base::FakeClock& clock_;
  mutable std::mutex mu_;
  std::list<Wait> waits_;
};

// A meter that answers the link and the association, then never again: every read waits on the
// test's clock until the run's time-out.
class SilentAfterAssociation final : public dlmsreader::Media {
 public:
  SilentAfterAssociation(base::FakeClock& clock, Parking& parking, std::vector<dlms::hdlc::Frame>* sent)
      : clock_(clock), parking_(parking), inner_(own_clock_, {}, sent) {}
  SilentAfterAssociation(const SilentAfterAssociation&) = delete;
  base::Status Send(const base::Context& ctx, dlms::ByteSpan bytes, std::chrono::milliseconds wait) override {
    return inner_.Send(ctx, bytes, wait);
  }
  base::Result<dlms::Bytes> Receive(const base::Context& ctx, std::chrono::milliseconds wait) override {
    auto got = inner_.Receive(base::Background(), wait);
    if (got && !got->empty()) return got;
    if (!parking_.SleepUntil(ctx, clock_.Steady() + wait))
      return std::unexpected(ctx.Err().value_or(base::CanceledError()));
    return dlms::Bytes{};
  }
  bool IsOpen() const override { return inner_.IsOpen(); }
  base::Status Close() override { return inner_.Close(); }

 private:
  base::FakeClock& clock_;
  Parking& parking_;
  base::FakeClock own_clock_;                 // the scripted meter's own waits, kept off the test's clock
  dlmsreader::testing::ScriptedMedia inner_;  // after own_clock_, which it uses
};

// Every time a run frees the session while another waits for it, a new live run asks for the
// session in the moment before the waiting run wakes up (the lock's hook runs it there): the session
// must still go to the waiting run, or both IO slots stay with the meter for a second time-out.
TEST_F(MeterPluginTest, SilentMeterNeverStarvesTheOtherIOJobs) {
  std::mutex mu;
  std::vector<dlms::hdlc::Frame> sent;
  Parking parking(clock_);
  dlmsreader::Options dlms;
  dlms.trace_dir = root_.data();
  dlms.dial = [&](const base::Context&, const std::string&, int,
                  std::chrono::milliseconds) -> base::Result<std::unique_ptr<dlmsreader::Media>> {
    std::lock_guard lock(mu);
    return std::make_unique<SilentAfterAssociation>(clock_, parking, &sent);
  };
  Plugin* barging = nullptr;
  std::atomic<bool> in_hook = false;
  std::atomic<int> barges = 0;
  const auto barge = [&](int waiting) {
    if (waiting == 0 || in_hook.exchange(true)) return;
    ++barges;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s, clock_);
    (void)barging->RunLive(ctx);
    cancel();
    in_hook = false;
  };
  auto plugin =
      std::make_shared<Plugin>(PluginOptions{.clock = &clock_, .dlms = dlms, .on_session_free = barge});
  barging = plugin.get();
  Entry(std::string(
            R"({"driver":"dlms","gateway":{"host":"127.0.0.1","port":4059},"meter":{"logical_address":1,)") +
        R"("physical_address":17,"password":"pw","authentication":"Low"}})");

  runtime::Registry registry(nullptr, {.clock = &clock_,
                                       .emit = [](std::string_view, std::string_view) {},
                                       .debug = [] { return false; },
                                       .log_panic = [](std::string_view, std::string_view) {}});
  std::map<std::string, std::vector<base::SysTime>> starts;
  auto stand_in = [&](std::string name, std::chrono::seconds every) {
    registry.Register({.name = name,
                       .every = every,
                       .run = [&, name](const base::Context&) -> base::Status {
                         std::lock_guard lock(mu);
                         starts[name].push_back(clock_.Now());
                         return {};
                       },
                       .lane = runtime::Lane::kIO});
  };
  stand_in("sync.cycle", 60s);
  stand_in("files.reconcile", 30s);
  pluginhost::Wire({.meter = plugin}, registry, &clock_);

  // Lets every run started so far either finish or park on a meter wait the clock has not reached
  // or behind the session's holder.
  auto settle = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 120s;  // a hang, not a slow machine
    while (true) {
      const auto parked = parking.Parked() + static_cast<std::size_t>(plugin->session_lock().Waiters());
      if (static_cast<std::size_t>(registry.TasksInProgress()) <= parked) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(50us);
    }
  };
  std::set<std::string> live_skips;
  std::set<std::string> hourly_skips;
  const base::SysTime begin = clock_.Now();
  for (int second = 0; second < 2 * 3600; ++second) {
    // What the last step of the clock woke or ended has finished or waits again before the registry
    // looks, so which run finds the session free never depends on how fast a thread unwinds.
    ASSERT_TRUE(settle()) << "runs neither finish nor wait, at second " << second;
    registry.RunPass(base::Background());
    ASSERT_TRUE(settle()) << "runs neither finish nor wait, at second " << second;
    const RuntimeSnapshot r = plugin->Runtime();
    live_skips.insert(r.last_live_skip_reason);
    hourly_skips.insert(r.last_hourly_skip_reason);
    clock_.Advance(1s);
  }
  clock_.Advance(10min);  // let the last meter runs reach their time-outs
  ASSERT_TRUE(registry.WaitIdle());

  // The meter did associate and then went silent.
  EXPECT_GT(std::count_if(sent.begin(), sent.end(),
                          [](const auto& f) { return f.type() == dlms::hdlc::FrameType::kI; }),
            2);
  // The other IO jobs kept running: at most one meter time-out late, never starved. That holds for
  // the first start too: at start both meter jobs are due, and when the live run wins the session
  // the hourly one waits for it in the second IO slot, which the registry allows.
  for (const auto& [name, every, expected] : {std::tuple{std::string("sync.cycle"), 60s, 120u},
                                              std::tuple{std::string("files.reconcile"), 30s, 240u}}) {
    const auto& at = starts[name];
    ASSERT_FALSE(at.empty()) << name;
    EXPECT_GE(at.size(), expected * 9 / 10) << name;
    EXPECT_LE(at.front() - begin, 125s) << name;
    std::chrono::nanoseconds longest{0};
    for (std::size_t i = 1; i < at.size(); ++i)
      longest = std::max<std::chrono::nanoseconds>(longest, at[i] - at[i - 1]);
    EXPECT_LE(longest, every + 125s) << name;
    std::cerr << name << ": " << at.size() << " runs, the first after " << (at.front() - begin) / 1s
              << " s, longest gap " << longest / 1s << " s\n";
  }
  // Live runs that met a held session skipped at once; a session whose reads all went unanswered
  // still ends by its time-out, as a read error.
  EXPECT_TRUE(live_skips.contains("lock_busy"));
  EXPECT_TRUE(hourly_skips.contains("read_error"));
  EXPECT_GT(barges.load(), 0);
  for (const auto& r : registry.JobsSnapshot()) EXPECT_FALSE(r.in_flight) << r.name;
}

}  // namespace
}  // namespace orvek::plugins::meterenergy
