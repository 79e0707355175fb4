// The energy meter end to end: the service program (a non-production copy, so the devices hub can
// be a fake one), linked to the fake player API, reading the simulated meter through its "dlms"
// driver once a second.
#include <signal.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "config/config.h"
#include "dlms/obis.h"
#include "fakecloud/fakecloud.h"
#include "metersim/metersim.h"
#include "nonprod_setup.h"
#include "service_process.h"
#include "support/data_root.h"
#include "support/free_port.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kMeterPassword = "meter-pw-1";
constexpr std::initializer_list<const char*> kValueRegisters = {
    "1.0.1.8.0.255",  "1.0.1.7.0.255",  "1.0.14.7.0.255", "1.0.32.7.0.255", "1.0.52.7.0.255",
    "1.0.72.7.0.255", "1.0.31.7.0.255", "1.0.51.7.0.255", "1.0.71.7.0.255"};

// The service's zone and the meter's: whole hours off UTC such that it is now between 03:00 and
// 04:00 there, well inside the day.
int OffsetMinutesForThreeAM(std::chrono::system_clock::time_point now) {
  const auto utc_hour =
      std::chrono::floor<std::chrono::hours>(now - std::chrono::floor<std::chrono::days>(now));
  int hours = static_cast<int>((3 - utc_hour.count() + 48) % 24);
  if (hours > 12) hours -= 24;
  return hours * 60;
}

class MeterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_.ok());
    ASSERT_TRUE(cloud_.Start());
    cloud_.SetToken("tok-meter");
    cloud_.SetPlayer(R"({"id": "p-1", "name": "Hall", "schedule_slots": []})");
    ASSERT_TRUE(config::Save({.mode = "cloud",
                              .player_id = "p-1",
                              .token = "tok-meter",
                              .player_api_base_url = cloud_.PlayerAPIBase(),
                              .player_name = "Hall"}));
  }

  // The meter at `offset_minutes` east of UTC, its profiles ending at `now`, with `change` applied
  // to its objects.
  void StartMeter(int offset_minutes, const std::function<void(metersim::MeterModel&)>& change = {},
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    metersim::DefaultMeterOptions meter;
    meter.now = now;
    meter.style.deviation = static_cast<int16_t>(-offset_minutes);
    metersim::MeterModel model = metersim::DefaultMeter(meter);
    if (change) change(model);
    sim_ = std::make_unique<metersim::MeterSim>(
        metersim::Options{.mechanism = dlms::Mechanism::kLow, .password = kMeterPassword}, std::move(model));
    ASSERT_TRUE(sim_->Start());
    cloud_.SetPlugins(json::array({{{"system_name", "meter_energy"},
                                    {"name", "Meter"},
                                    {"is_active", true},
                                    {"config",
                                     {{"driver", "dlms"},
                                      {"gateway", {{"host", "127.0.0.1"}, {"port", sim_->port()}}},
                                      {"meter",
                                       {{"logical_address", 1},
                                        {"physical_address", 17},
                                        {"password", kMeterPassword},
                                        {"authentication", "Low"}}},
                                      {"poll", {{"live_interval_sec", 1}}}}}}})
                          .dump());
  }

  void StartService(int offset_minutes) {
    port_ = FreeLoopbackPort();
    service_ = setup_.Start(root_.dir(), root_.data(), port_,
                            {"ORVEK_UTC_OFFSET_MINUTES=" + std::to_string(offset_minutes)});
    ASSERT_EQ(Health(port_), "ok") << service_->Err();
  }

  void Stop() {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0) << service_->Err();
  }

  fs::path MeterFile(std::string_view name) const {
    return root_.data() / "state" / "meter-energy" / std::string(name);
  }
  json ReadJSON(std::string_view name) const {
    return json::parse(base::ReadFile(MeterFile(name)).value_or(""), nullptr, false);
  }
  std::string ServiceLog() const { return cli::ServiceLog(root_.data()); }

  static void Deny(metersim::MeterModel& m, const char* obis) {
    m.FindRegister(*dlms::ParseObis(obis))->deny = 3;
  }

  TempDataRoot root_{"meter-e2e", "data"};
  NonProdSetup setup_{ORVEK_SERVICE_BIN, root_.dir()};
  fakecloud::FakeCloud cloud_;
  std::unique_ptr<metersim::MeterSim> sim_;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
};

// A meter that associates and then answers no register: every live run fails with "read_error",
// and no zeros are stored, buffered or uploaded as if they were a reading.
TEST_F(MeterEndToEnd, AMeterThatAnswersNoRegisterGivesFailedLiveRuns) {
  StartMeter(180, [](metersim::MeterModel& m) {
    for (const char* obis : kValueRegisters) Deny(m, obis);
  });
  StartService(180);
  // Until a live run has read the meter, well or not, and the hourly run has uploaded.
  ASSERT_TRUE(Eventually([&] {
    const json rt = ReadJSON("runtime.json");
    return rt.is_object() &&
           (rt.contains("last_live_at") || rt.value("last_live_skip_reason", "") == "read_error") &&
           rt.contains("last_hourly_at");
  })) << ServiceLog();
  Stop();

  const json rt = ReadJSON("runtime.json");
  EXPECT_EQ(rt.value("last_live_skip_reason", ""), "read_error") << rt.dump();
  EXPECT_FALSE(rt.contains("last_live_at")) << rt.dump();
  EXPECT_FALSE(fs::exists(MeterFile("latest-live.json")));
  EXPECT_NE(ServiceLog().find("runtime: job meter_energy.live: no meter reading: active_import_total: "),
            std::string::npos)
      << ServiceLog();
  // The hourly profile still read and went up; no live line ever reached the outbox or the cloud.
  const std::string outbox = base::ReadFile(MeterFile("outbox.ndjson")).value_or("");
  EXPECT_EQ(outbox.find(R"("kind":"live")"), std::string::npos) << outbox;
  int meter_batches = 0;
  for (const auto& b : cloud_.IngestBatches()) {
    if (json::parse(b.manifest)["package"] != "meter.energy") continue;
    ++meter_batches;
    const json body = json::parse(b.decoded);
    for (const auto& r : body["records"]) EXPECT_EQ(r["kind"], "hourly") << b.decoded;
  }
  EXPECT_GE(meter_batches, 1);
}

// With the first phase's voltage register failing, the detail names the values by the phases they
// came from, while the lists keep the form the cloud gets.
TEST_F(MeterEndToEnd, TheDetailNamesEachPhaseByItsRegister) {
  StartMeter(180, [](metersim::MeterModel& m) {
    Deny(m, "1.0.32.7.0.255");
    m.FindRegister(*dlms::ParseObis("1.0.52.7.0.255"))->value =
        dlms::Data::UInt(dlms::DataType::kLongUnsigned, 1984);
    m.FindRegister(*dlms::ParseObis("1.0.72.7.0.255"))->value =
        dlms::Data::UInt(dlms::DataType::kLongUnsigned, 2316);
  });
  StartService(180);
  ASSERT_TRUE(Eventually([&] { return fs::exists(MeterFile("latest-live.json")); })) << ServiceLog();

  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/plugins/meter_energy");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json instant = json::parse(res->body)["latest_live"]["instant"];
  EXPECT_EQ(instant["voltage_v"], json::parse("[198.4, 231.6]")) << res->body;
  EXPECT_EQ(instant["voltage_phases"], json::parse(R"(["L2", "L3"])")) << res->body;
  EXPECT_EQ(instant["current_a"].size(), 3u) << res->body;
  EXPECT_EQ(instant["current_phases"], json::parse(R"(["L1", "L2", "L3"])")) << res->body;
  Stop();
}

// Early in the day, today's hours are what the meter's load profile holds: the daily entry dated
// today closes yesterday and must not scale them.
TEST_F(MeterEndToEnd, TodaysHoursStayAsTheMeterReadThem) {
  const auto now = std::chrono::system_clock::now();
  const int offset = OffsetMinutesForThreeAM(now);
  // The local hours of today are the hourly profile's last rows; the daily entry dated today holds
  // all of yesterday, many times what today's few hours add up to.
  const auto local_now = now + std::chrono::minutes(offset);
  const auto hours_today =
      static_cast<std::size_t>((local_now - std::chrono::floor<std::chrono::days>(local_now)) / 1h) + 1;
  std::vector<double> today;
  const auto profiles = [&](metersim::MeterModel& m) {
    const auto& rows = m.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"))->rows;
    for (std::size_t k = rows.size() - hours_today; k < rows.size(); ++k)
      today.push_back(static_cast<double>(*rows[k][1].AsUInt64()));
  };
  StartMeter(offset, profiles, now);
  StartService(offset);
  ASSERT_TRUE(Eventually([&] { return fs::exists(MeterFile("latest-hourly.json")); })) << ServiceLog();
  Stop();

  const json hourly = ReadJSON("latest-hourly.json");
  std::vector<double> got;
  for (const auto& iv : hourly["intervals"]) got.push_back(iv["consumption_wh"]);
  EXPECT_EQ(got, today) << hourly.dump();
}

}  // namespace
}  // namespace orvek::cli
