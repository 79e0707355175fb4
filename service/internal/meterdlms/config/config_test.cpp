#include "meterdlms/config/config.h"

#include <cmath>

#include <gtest/gtest.h>

namespace orvek::meterdlms::config {
namespace {

Config Minimal() {
  Config c;
  c.gateway = {"10.0.0.5", 4059};
  c.meter.logical_address = 1;
  c.meter.physical_address = 17;
  c.meter.password = "12345678";
  return c;
}

TEST(ConfigTest, DefaultsOfAMinimalRecord) {
  Config c = Minimal();
  c.hourly_profile.enabled = false;
  c.ApplyDefaults();
  EXPECT_EQ(c.client.address, 48);
  EXPECT_EQ(c.dlms.wait_time_ms, 5000);
  EXPECT_EQ(c.dlms.trace, "Warning");
  EXPECT_EQ(c.meter.authentication, "High");
  EXPECT_EQ(c.meter.security, "None");
  EXPECT_EQ(c.meter.proposed_conformance, "Get");
  EXPECT_EQ(c.meter.manufacturer_id, "");
  EXPECT_EQ(c.screen.transformation_ratio, 1);
  EXPECT_EQ(c.hourly_profile, (ProfileConfig{true, "1.0.99.1.0.255", "Почасовые показания", 28}));
  EXPECT_EQ(c.daily_profile, (ProfileConfig{true, "1.0.98.2.0.255", "Ежесуточные показания", 35}));
  EXPECT_EQ(c.profile, ProfileConfig{});
  EXPECT_EQ(c.targets, DefaultTargets());
  ASSERT_TRUE(c.Validate().has_value());
}

TEST(ConfigTest, DefaultTargetsAreTheTenRegistersInOrder) {
  const auto t = DefaultTargets();
  ASSERT_EQ(t.size(), 10u);
  const char* labels[] = {"active_import_total", "clock",      "active_power_import", "frequency",
                          "voltage_l1",          "voltage_l2", "voltage_l3",          "current_l1",
                          "current_l2",          "current_l3"};
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].label, labels[i]);
    EXPECT_EQ(t[i].attribute, 2);
    EXPECT_EQ(t[i].hint, "");
    EXPECT_EQ(t[i].kind, i == 0 ? "cumulative" : i == 1 ? "clock" : "instantaneous") << t[i].label;
  }
  EXPECT_EQ(t[1].obis, "0.0.1.0.0.255");
  EXPECT_EQ(t[1].unit, "");
  EXPECT_EQ(t[4].obis, "1.0.32.7.0.255");
  EXPECT_EQ(t[9].obis, "1.0.71.7.0.255");
  // A fresh copy each time: changing one does not change the next.
  auto mine = DefaultTargets();
  mine[0].label = "changed";
  EXPECT_EQ(DefaultTargets()[0].label, "active_import_total");
}

TEST(ConfigTest, GivenValuesStay) {
  Config c = Minimal();
  c.client.address = 16;
  c.dlms = {300, "verbose"};
  c.meter.authentication = "Low";
  c.screen.transformation_ratio = 0.5;
  c.hourly_profile = {false, "1.0.99.2.0.255", "Своё", 7};
  c.targets = {{"1.0.1.8.0.255", 0, "a", "", "", "", ""}, {"1.0.2.8.0.255", 3, "b", "", "", "", ""}};
  c.ApplyDefaults();
  EXPECT_EQ(c.client.address, 16);
  EXPECT_EQ(c.dlms.wait_time_ms, 300);
  EXPECT_EQ(c.dlms.trace, "verbose");
  EXPECT_EQ(c.meter.authentication, "Low");
  EXPECT_EQ(c.screen.transformation_ratio, 0.5);
  EXPECT_EQ(c.hourly_profile, (ProfileConfig{true, "1.0.99.2.0.255", "Своё", 7}));
  ASSERT_EQ(c.targets.size(), 2u);
  EXPECT_EQ(c.targets[0].attribute, 2);
  EXPECT_EQ(c.targets[1].attribute, 3);
  EXPECT_EQ(c.targets[0].kind, "");
}

TEST(ConfigTest, RatioAtOrBelowZeroBecomesOne) {
  for (double r : {0.0, -5.0, std::nan("")}) {
    Config c = Minimal();
    c.screen.transformation_ratio = r;
    c.ApplyDefaults();
    EXPECT_EQ(c.screen.transformation_ratio, 1) << r;
  }
}

TEST(ConfigTest, ValidateReportsTheFirstFailure) {
  struct Case {
    void (*change)(Config&);
    const char* error;
  } cases[] = {
      {[](Config& c) { c.gateway.host = ""; }, "gateway.host is required"},
      {[](Config& c) { c.gateway.host = "   "; }, nullptr},
      {[](Config& c) { c.gateway.port = 0; }, "gateway.port must be > 0"},
      {[](Config& c) {
         c.gateway.port = 0;
         c.meter.password = "";
       },
       "gateway.port must be > 0"},
      {[](Config& c) { c.meter.logical_address = -1; }, "meter.logical_address must be > 0"},
      {[](Config& c) { c.meter.physical_address = 0; }, "meter.physical_address must be > 0"},
      {[](Config& c) { c.meter.password = ""; }, "meter.password is required"},
      {[](Config& c) { c.meter.password = " "; }, nullptr},
  };
  for (const auto& tc : cases) {
    Config c = Minimal();
    tc.change(c);
    auto st = c.Validate();
    if (tc.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << tc.error;
      EXPECT_EQ(st.error().message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace orvek::meterdlms::config
