#include "meterdlms/dlmsreader/snapshot.h"

#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dlms/xdlms.h"
#include "meterdlms/dlmsreader/sim_fixture.h"
#include "meterdlms/dlmsreader/test_zones.h"
#include "meterdlms/dlmsreader/timetext.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using namespace std::chrono_literals;
using testing::SimConfig;
using testing::SimMeter;
using testing::TraceRoot;

// The meter's time: 15 March 2026, 12:30 at UTC+3, the zone of both the meter and the service.
const SysTime kMeterNow = testing::Utc(2026, 3, 15, 9, 30);

metersim::DefaultMeterOptions FixedMeter() {
  metersim::DefaultMeterOptions o;
  o.now = kMeterNow;
  return o;
}

struct FixedSim : SimMeter {
  FixedSim() : SimMeter(dlms::Mechanism::kLow, FixedMeter()) {
    // A stopped clock, so the month and the day do not move during the test.
    sim.UpdateModel([](metersim::MeterModel& m) {
      m.clock.fixed = kMeterNow;
      m.clock.offset = std::chrono::seconds(0);
    });
  }
};

Options SimOptions(const TraceRoot& trace) {
  Options o;
  o.trace_dir = trace.dir();
  o.local_zone = FixedZone("UTC+3", 3 * 3600);
  return o;
}

SnapshotRequest Want(std::set<std::string> groups) { return SnapshotRequest{std::move(groups), {}, {}}; }

// The logical names of the objects the reader asked for with GET, in order.
std::vector<std::string> ObjectsRead(const metersim::MeterSim& sim) {
  std::vector<std::string> names;
  for (const auto& apdu : sim.ReceivedApdus()) {
    auto get = dlms::DecodeGetRequest(apdu);
    if (!get || get->kind != dlms::GetRequest::Kind::kNormal) continue;
    names.push_back(get->attribute.instance.ToString());
  }
  return names;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

const DataPoint* Find(const std::vector<DataPoint>& points, const std::string& label) {
  for (const auto& p : points)
    if (p.label == label) return &p;
  return nullptr;
}

TEST(SnapshotTest, EmptyWantReadsEveryGroup) {
  FixedSim m;
  TraceRoot trace;
  auto snap = ReadSnapshotRequest(base::Background(), {}, SimConfig(m.sim, "Low"), SimOptions(trace));
  ASSERT_TRUE(snap) << snap.error().message();
  const auto& g = snap->groups;

  EXPECT_EQ(snap->gateway, "127.0.0.1:" + std::to_string(m.sim.port()));
  EXPECT_EQ(snap->notes, SnapshotNotes());
  EXPECT_EQ(snap->notes.size(), 6u);

  ASSERT_TRUE(g.cumulative && g.instantaneous && g.clock);
  ASSERT_EQ(g.cumulative->size(), 1u);
  EXPECT_EQ((*g.cumulative)[0].label, "active_import_total");
  EXPECT_EQ((*g.cumulative)[0].error, "");
  EXPECT_EQ((*g.cumulative)[0].unit, "kWh");
  ASSERT_EQ(g.instantaneous->size(), 8u);
  for (const auto& p : *g.instantaneous) EXPECT_EQ(p.error, "") << p.label;
  // Scalers applied: the voltage is sent as 2301 with scaler -1.
  const DataPoint* v1 = Find(*g.instantaneous, "voltage_l1");
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(NumericValue(v1->value), 230.1);
  EXPECT_EQ(g.clock->error, "");
  EXPECT_EQ(g.clock->label, "clock");

  // The monthly table is off by default: a block that says so and reads nothing.
  ASSERT_TRUE(g.profile);
  EXPECT_EQ(g.profile->hint, "Отключено в config.yaml (profile.enabled).");
  EXPECT_TRUE(g.profile->rows.empty());
  EXPECT_FALSE(Contains(ObjectsRead(m.sim), "1.0.98.1.0.255"));

  // The daily table of March up to the meter's day, the hourly table of the meter's day.
  ASSERT_TRUE(g.profile_daily && g.profile_hourly);
  EXPECT_EQ(g.profile_daily->error, "");
  EXPECT_EQ(g.profile_hourly->error, "");
  EXPECT_FALSE(g.profile_daily->intervals.empty());
  EXPECT_FALSE(g.profile_hourly->intervals.empty());
  for (const auto& i : g.profile_hourly->intervals) {
    SCOPED_TRACE(i.timestamp_display);
    auto t = ParseProfileTimestamp(i.timestamp, FixedZone("UTC+3", 3 * 3600));
    ASSERT_TRUE(t);
    EXPECT_GE(t->instant, testing::Utc(2026, 3, 14, 21));
    EXPECT_LE(t->instant, kMeterNow);
  }

  // The record's JSON form holds every group under its key.
  nlohmann::ordered_json j = *snap;
  for (const char* key :
       {"cumulative", "instantaneous", "clock", "profile", "profile_daily", "profile_hourly"})
    EXPECT_TRUE(j["groups"].contains(key)) << key;
}

TEST(SnapshotTest, WantedGroupsDecideWhatIsRead) {
  const struct {
    std::set<std::string> want;
    std::vector<std::string> groups;  // present, in SnapshotGroups order
    bool reads_clock;
    bool reads_registers;
  } cases[] = {
      {{"clock", "profile_hourly"}, {"clock", "profile_hourly"}, true, false},
      {{"profile"}, {"profile"}, false, false},
      {{"clock"}, {"clock"}, true, false},
      {{"live"}, {"cumulative", "instantaneous", "clock"}, true, true},
  };
  for (const auto& c : cases) {
    FixedSim m;
    TraceRoot trace;
    auto snap =
        ReadSnapshotRequest(base::Background(), Want(c.want), SimConfig(m.sim, "Low"), SimOptions(trace));
    ASSERT_TRUE(snap) << snap.error().message();
    const auto& g = snap->groups;
    std::vector<std::string> present;
    if (g.cumulative) present.push_back("cumulative");
    if (g.instantaneous) present.push_back("instantaneous");
    if (g.clock) present.push_back("clock");
    if (g.profile) present.push_back("profile");
    if (g.profile_daily) present.push_back("profile_daily");
    if (g.profile_hourly) present.push_back("profile_hourly");
    EXPECT_EQ(present, c.groups) << *c.want.begin();
    EXPECT_EQ(snap->notes.size(), 6u);
    const auto read = ObjectsRead(m.sim);
    EXPECT_EQ(Contains(read, "0.0.1.0.0.255"), c.reads_clock) << *c.want.begin();
    EXPECT_EQ(Contains(read, "1.0.32.7.0.255"), c.reads_registers) << *c.want.begin();
  }
}

TEST(SnapshotTest, ItemFailuresStayInTheSnapshot) {
  FixedSim m;
  m.sim.UpdateModel(
      [](metersim::MeterModel& model) { model.FindRegister(*dlms::ParseObis("1.0.32.7.0.255"))->deny = 3; });
  TraceRoot trace;
  config::Config cfg = SimConfig(m.sim, "Low");
  // A second clock target: both are read, the later one is the clock group.
  config::ReadTarget second_clock = cfg.targets[1];
  second_clock.label = "clock_again";
  cfg.targets.push_back(second_clock);
  // A target the meter does not know, and one whose name is no logical name.
  cfg.targets.push_back({"1.0.99.99.0.255", 2, "missing", "", "instantaneous", "", ""});
  cfg.targets.push_back({"1.0.x", 2, "bad_name", "", "cumulative", "", ""});

  auto snap = ReadSnapshotRequest(base::Background(), Want({"live"}), cfg, SimOptions(trace));
  ASSERT_TRUE(snap) << snap.error().message();
  const auto& g = snap->groups;
  ASSERT_TRUE(g.instantaneous && g.cumulative && g.clock);
  EXPECT_EQ(g.clock->label, "clock_again");
  EXPECT_EQ(g.clock->error, "");

  const DataPoint* denied = Find(*g.instantaneous, "voltage_l1");
  ASSERT_NE(denied, nullptr);
  EXPECT_NE(denied->error, "");
  const DataPoint* missing = Find(*g.instantaneous, "missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_NE(missing->error, "");
  const DataPoint* bad = Find(*g.cumulative, "bad_name");
  ASSERT_NE(bad, nullptr);
  EXPECT_NE(bad->error, "");
  for (const char* label : {"voltage_l2", "voltage_l3", "current_l1", "frequency"}) {
    const DataPoint* p = Find(*g.instantaneous, label);
    ASSERT_NE(p, nullptr) << label;
    EXPECT_EQ(p->error, "") << label;
  }
  EXPECT_EQ((*g.cumulative)[0].error, "");
}

TEST(SnapshotTest, MeterFallingSilentMidwayStillGivesASnapshot) {
  FixedSim m;
  TraceRoot trace;
  metersim::Faults f;
  f.silent_after_frames = 8;  // the link, the association and a few reads
  m.sim.SetFaults(f);
  auto snap =
      ReadSnapshotRequest(base::Background(), Want({"live"}), SimConfig(m.sim, "Low", 50), SimOptions(trace));
  ASSERT_TRUE(snap) << snap.error().message();
  const auto& points = *snap->groups.instantaneous;
  ASSERT_FALSE(points.empty());
  EXPECT_NE(points.back().error, "");
  EXPECT_EQ(points.back().error.find("password"), std::string::npos);
}

}  // namespace
}  // namespace orvek::meterdlms::dlmsreader
