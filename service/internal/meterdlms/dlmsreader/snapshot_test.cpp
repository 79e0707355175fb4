#include "meterdlms/dlmsreader/snapshot.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dlms/xdlms.h"
#include "meterdlms/dlmsreader/sim_fixture.h"
#include "meterdlms/dlmsreader/test_zones.h"
#include "meterdlms/dlmsreader/timetext.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using namespace std::chrono_literals;
using testing::kMeterNow;
using testing::SimConfig;
using testing::SimMeter;
using testing::SimOptions;
using testing::TraceRoot;
using FixedSim = testing::FixedSimMeter;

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

// A register's value means nothing without its scaler: the frequency comes as 5000 with scaler -2.
// A lost answer to the scaler read fails that reading, whether the meter's answer never came or
// the gateway hung up on the request, and the next register reads on; only a meter that answers
// the register keeps no scaler gives the value as it came. Bytes are never a number, whatever
// digits their text holds.
TEST(SnapshotTest, ARegisterValueComesScaledOrNotAtAll) {
  const dlms::Obis frequency = *dlms::ParseObis("1.0.14.7.0.255");
  const struct {
    const char* name;
    std::function<void(metersim::MeterSim&)> setup;
    std::string error;  // its start
    std::optional<double> value;
    std::string text;
  } cases[] = {
      {"the scaler's answer is lost",
       [&](metersim::MeterSim& sim) {
         sim.SetFaults({.lose_answer = metersim::Faults::LostAnswer{frequency}});
       },
       "scaler and unit: failed to receive reply from the device in given time", std::nullopt, ""},
      {"the gateway hangs up on the scaler read",
       [&](metersim::MeterSim& sim) {
         sim.SetFaults({.lose_answer = metersim::Faults::LostAnswer{.obis = frequency, .close = true}});
       },
       "scaler and unit: read tcp 127.0.0.1:", std::nullopt, ""},
      {"the register keeps no scaler",
       [&](metersim::MeterSim& sim) {
         sim.UpdateModel([&](metersim::MeterModel& m) { m.FindRegister(frequency)->deny_scaler = 4; });
       },
       "", 5000, "5000"},
      {"the value is four bytes",
       [&](metersim::MeterSim& sim) {
         sim.UpdateModel([&](metersim::MeterModel& m) {
           m.FindRegister(frequency)->value = dlms::Data::OctetString({0x00, 0x00, 0x01, 0xF4});
         });
       },
       "", std::nullopt, "00 00 01 F4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedSim m;
    c.setup(m.sim);
    TraceRoot trace;
    auto snap =
        ReadSnapshotRequest(base::Background(), Want({"live"}), SimConfig(m.sim, "Low"), SimOptions(trace));
    ASSERT_TRUE(snap) << snap.error().message();
    const DataPoint* f = Find(*snap->groups.instantaneous, "frequency");
    ASSERT_NE(f, nullptr);
    if (c.error.empty()) {
      EXPECT_EQ(f->error, "");
    } else {
      EXPECT_TRUE(f->error.starts_with(c.error)) << f->error;
    }
    EXPECT_EQ(NumericValue(f->value), c.value);
    EXPECT_EQ(f->value_text, c.text);
    // The register after it is read, scaled.
    const DataPoint* v1 = Find(*snap->groups.instantaneous, "voltage_l1");
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(v1->error, "");
    EXPECT_EQ(NumericValue(v1->value), 230.1);
  }
}

TEST(SnapshotTest, MeterFallingSilentMidwayStillGivesASnapshot) {
  FixedSim m;
  TraceRoot trace;
  metersim::Faults f;
  f.silent_after_frames = 8;  // the link, the association and a few reads
  m.sim.SetFaults(f);
  // Waits of the default 300 ms: shorter ones let a loaded machine miss the association's answer.
  auto snap =
      ReadSnapshotRequest(base::Background(), Want({"live"}), SimConfig(m.sim, "Low"), SimOptions(trace));
  ASSERT_TRUE(snap) << snap.error().message();
  const auto& points = *snap->groups.instantaneous;
  ASSERT_FALSE(points.empty());
  EXPECT_NE(points.back().error, "");
  EXPECT_EQ(points.back().error.find("password"), std::string::npos);
}

TEST(SnapshotTest, DefaultSettingsReadAStrictMeterAtEveryAuthenticationLevel) {
  // A meter that holds the association to the conformance it negotiated refuses any service the
  // reader did not propose: reads by entry, answers in data blocks and, under High, the ACTION.
  const struct {
    dlms::Mechanism mechanism;
    const char* name;
    uint32_t proposed;
    const char* conformance;
  } cases[] = {
      {dlms::Mechanism::kNone, "None", 0x001014, "BlockTransferWithGetOrRead|Get|SelectiveAccess"},
      {dlms::Mechanism::kLow, "Low", 0x001014, "BlockTransferWithGetOrRead|Get|SelectiveAccess"},
      {dlms::Mechanism::kHigh, "High", 0x001015, "BlockTransferWithGetOrRead|Get|SelectiveAccess|Action"},
      {dlms::Mechanism::kHighMd5, "HighMD5", 0x001015,
       "BlockTransferWithGetOrRead|Get|SelectiveAccess|Action"},
      {dlms::Mechanism::kHighSha1, "HighSHA1", 0x001015,
       "BlockTransferWithGetOrRead|Get|SelectiveAccess|Action"},
  };
  const ZonePtr zone = FixedZone("UTC+3", 3 * 3600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metersim::Options strict;
    strict.strict = true;
    FixedSim m(c.mechanism, strict);
    TraceRoot trace;
    // The hourly day three days back: 100 entries, more than one 1024-byte answer.
    SnapshotRequest req;
    req.day_ref = MakeTime(zone, 2026, 3, 12);
    auto snap = ReadSnapshotRequest(base::Background(), req, SimConfig(m.sim, c.name), SimOptions(trace));
    ASSERT_TRUE(snap) << snap.error().message();
    const auto& g = snap->groups;

    ASSERT_TRUE(g.cumulative && g.instantaneous && g.clock);
    EXPECT_EQ(g.cumulative->size() + g.instantaneous->size() + 1, 10u);
    for (const auto* group : {&*g.cumulative, &*g.instantaneous}) {
      for (const auto& p : *group) EXPECT_EQ(p.error, "") << p.label;
    }
    EXPECT_EQ(g.clock->error, "");
    EXPECT_EQ(g.clock->value_text, "15.03.2026 12:30:00");
    ASSERT_TRUE(g.profile_daily && g.profile_hourly);
    EXPECT_EQ(g.profile_daily->error, "");
    EXPECT_EQ(g.profile_daily->intervals.size(), 15u);  // 1 to 15 March
    EXPECT_EQ(g.profile_hourly->error, "");
    EXPECT_EQ(g.profile_hourly->intervals.size(), 24u);

    // What went over the wire: the proposal, reads by entry, and data blocks.
    const auto apdus = m.sim.ReceivedApdus();
    auto aarq = dlms::DecodeAarq(apdus.front());
    ASSERT_TRUE(aarq);
    EXPECT_EQ(dlms::DecodeInitiateRequest(aarq->user_information)->conformance, c.proposed);
    int by_entry = 0, next_blocks = 0;
    for (const auto& apdu : apdus) {
      auto get = dlms::DecodeGetRequest(apdu);
      if (!get) continue;
      if (get->kind == dlms::GetRequest::Kind::kNext) ++next_blocks;
      if (get->access && dlms::ParseEntryAccess(*get->access)) ++by_entry;
    }
    EXPECT_EQ(by_entry, 3);  // the daily month, the hourly day, the daily month for its total
    EXPECT_GE(next_blocks, 2);
    EXPECT_NE(trace.Read().find(std::string("Conformance: ") + c.conformance + "\n"), std::string::npos);
  }
}

TEST(SnapshotTest, ScaledValuesReadExactly) {
  // Registers of no particular kind keep the scaled value and its text as read.
  const struct {
    dlms::Data raw;
    int8_t scaler;
    double value;
    const char* text;
  } cases[] = {
      {dlms::Data::UInt(dlms::DataType::kLongUnsigned, 2301), -1, 230.1, "230.1"},
      {dlms::Data::UInt(dlms::DataType::kLongUnsigned, 652), -2, 6.52, "6.52"},
      {dlms::Data::Int(dlms::DataType::kDoubleLong, -2301), -1, -230.1, "-230.1"},
      {dlms::Data::UInt(dlms::DataType::kDoubleLongUnsigned, 123456789), -4, 12345.6789, "12345.6789"},
      {dlms::Data::UInt(dlms::DataType::kLong64Unsigned, 123456789012), -5, 1234567.89012, "1234567.89012"},
      {dlms::Data::UInt(dlms::DataType::kUnsigned, 33), -7, 3.3e-06, "3.3e-06"},
      {dlms::Data::UInt(dlms::DataType::kUnsigned, 7), 0, 7, "7"},
      {dlms::Data::UInt(dlms::DataType::kUnsigned, 23), 2, 2300, "2300"},
      {dlms::Data::Int(dlms::DataType::kLong, -15), 3, -15000, "-15000"},
  };
  FixedSim m;
  config::Config cfg = SimConfig(m.sim, "Low");
  cfg.targets.clear();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string obis = fmt::format("0.0.96.50.{}.255", 10 + i);
    m.sim.UpdateModel([&](metersim::MeterModel& model) {
      metersim::RegisterObject r;
      r.obis = *dlms::ParseObis(obis);
      r.value = cases[i].raw;
      r.scaler = cases[i].scaler;
      model.registers.push_back(r);
    });
    cfg.targets.push_back({obis, 2, fmt::format("case_{}", i), "", "instantaneous", "", ""});
  }
  // And the meter's own voltage, current and frequency, through the transform.
  for (const auto& t : config::DefaultTargets()) {
    if (t.label == "voltage_l1" || t.label == "current_l3" || t.label == "frequency")
      cfg.targets.push_back(t);
  }
  TraceRoot trace;
  auto snap = ReadSnapshotRequest(base::Background(), Want({"live"}), cfg, SimOptions(trace));
  ASSERT_TRUE(snap) << snap.error().message();
  const auto& points = *snap->groups.instantaneous;
  ASSERT_EQ(points.size(), std::size(cases) + 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(points[i].error, "");
    EXPECT_EQ(NumericValue(points[i].value), cases[i].value);
    EXPECT_EQ(points[i].value_text, cases[i].text);
  }
  const std::map<std::string, std::string> texts = {
      {"frequency", "50"}, {"voltage_l1", "230.1"}, {"current_l3", "7.31"}};
  for (size_t i = std::size(cases); i < points.size(); ++i) {
    EXPECT_EQ(points[i].value_text, texts.at(points[i].label)) << points[i].label;
  }
}

TEST(SnapshotTest, AClockAnsweringAHugeTextIsAFailedItemAndTextsAreBounded) {
  {
    SCOPED_TRACE("a clock that answers 3,000,000 characters in data blocks");
    metersim::Options options;
    options.max_pdu = 0xFFFF;
    FixedSim m(dlms::Mechanism::kLow, options);
    m.sim.SetFaults({.clock_text = 3'000'000});
    TraceRoot trace;
    Options untraced = SimOptions(trace);
    untraced.trace_dir = std::filesystem::path();  // some 24,000 frames: no need to write them out
    auto snap = ReadSnapshotRequest(base::Background(), Want({"live"}), SimConfig(m.sim, "Low"), untraced);
    ASSERT_TRUE(snap) << snap.error().message();
    const auto& g = snap->groups;
    ASSERT_TRUE(g.clock);
    EXPECT_EQ(g.clock->error, "not a date-time: (visible-string of 3000000 bytes)");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(g.clock->value));
    EXPECT_EQ(g.clock->value_text, "");
    // The reading goes on without it.
    for (const auto& p : *g.instantaneous) EXPECT_EQ(p.error, "") << p.label;
    EXPECT_EQ((*g.cumulative)[0].error, "");
    EXPECT_LT(nlohmann::ordered_json(*snap).dump().size(), 16'000u);
    int blocks = 0;
    for (const auto& apdu : m.sim.ReceivedApdus()) {
      auto get = dlms::DecodeGetRequest(apdu);
      if (get && get->kind == dlms::GetRequest::Kind::kNext) ++blocks;
    }
    EXPECT_GT(blocks, 40);
  }
  {
    SCOPED_TRACE("registers and profile cells");
    FixedSim m;
    m.sim.UpdateModel([](metersim::MeterModel& model) {
      model.FindRegister(*dlms::ParseObis("1.0.52.7.0.255"))->value =
          dlms::Data::VisibleString(std::string(2000, 'v'));
      model.FindRegister(*dlms::ParseObis("1.0.72.7.0.255"))->value =
          dlms::Data::VisibleString(std::string(1000, 'w'));
      auto& newest = model.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"))->rows.back();
      newest[2] = dlms::Data::OctetString(dlms::Bytes(5000, 0xAB));
    });
    TraceRoot trace;
    config::Config cfg = SimConfig(m.sim, "Low");
    cfg.daily_profile.enabled = false;  // the hours as read, not reconciled with a daily total
    auto snap =
        ReadSnapshotRequest(base::Background(), Want({"live", "profile_hourly"}), cfg, SimOptions(trace));
    ASSERT_TRUE(snap) << snap.error().message();
    const auto& inst = *snap->groups.instantaneous;
    EXPECT_EQ(Find(inst, "voltage_l2")->error,
              "value longer than 1024 characters: (visible-string of 2000 bytes)");
    EXPECT_EQ(Find(inst, "voltage_l3")->error, "");
    EXPECT_EQ(Find(inst, "voltage_l3")->value_text, std::string(1000, 'w'));
    EXPECT_EQ(Find(inst, "voltage_l1")->error, "");
    // The cell is noted for what it is; the hour's energy stays.
    const auto& hourly = *snap->groups.profile_hourly;
    ASSERT_EQ(hourly.error, "");
    ASSERT_FALSE(hourly.rows.empty());
    EXPECT_EQ(hourly.rows.back().values,
              (std::vector<std::string>{"15.03.2026 12:00", "1512", "(octet-string of 5000 bytes)"}));
    EXPECT_EQ(hourly.intervals.back().consumption_wh, 1512);
  }
}

}  // namespace
}  // namespace orvek::meterdlms::dlmsreader
