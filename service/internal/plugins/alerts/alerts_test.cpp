#include "plugins/alerts/alerts.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace orvek::plugins::alerts {
namespace {

TEST(Alerts, SetReplaceClearAndJson) {
  base::FakeClock clock;  // 2024-01-02T03:04:05Z
  clock.Advance(std::chrono::milliseconds(250));
  Table table(clock);
  table.Set(" meter_energy ", " voltage_low ", " phase L1: 190.0V < min 200.0V ",
            {{"phase", 1}, {"voltage", 190.0}, {"min_v", 200.0}, {"max_v", 0}});
  table.Set("meter_energy", "voltage_high", "   ", nlohmann::json::object());  // blank message: ignored
  table.Set("", "x", "y", nullptr);
  auto snap = table.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  nlohmann::ordered_json j = snap[0];
  EXPECT_EQ(j.dump(),
            R"({"source":"meter_energy","code":"voltage_low","message":"phase L1: 190.0V < min 200.0V",)"
            R"("context":{"max_v":0,"min_v":200.0,"phase":1,"voltage":190.0},"at":"2024-01-02T03:04:05Z",)"
            R"("level":"ERROR"})");

  clock.Advance(std::chrono::seconds(10));
  table.Set("meter_energy", "voltage_low", "phase L2: 180.0V < min 200.0V", nlohmann::json::object());
  snap = table.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  j = snap[0];
  EXPECT_EQ(j.dump(),
            R"({"source":"meter_energy","code":"voltage_low","message":"phase L2: 180.0V < min 200.0V",)"
            R"("at":"2024-01-02T03:04:15Z","level":"ERROR"})");

  table.Clear(" ", "voltage_low");
  table.Clear("meter_energy", "voltage_high");  // not set: nothing happens
  EXPECT_EQ(table.Snapshot().size(), 1u);
  table.Clear("meter_energy", " voltage_low");
  EXPECT_TRUE(table.Snapshot().empty());
}

}  // namespace
}  // namespace orvek::plugins::alerts
