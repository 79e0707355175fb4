#include "plugins/meterenergy/drivers.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/timestamp.h"
#include "localtime/localtime.h"
#include "meterdlms/dlmsreader/sim_fixture.h"
#include "support/data_root.h"

namespace orvek::plugins::meterenergy {
namespace {

using namespace std::chrono_literals;
using dlmsreader::DataPoint;
using dlmsreader::Snapshot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2024-05-01 10:17:03 UTC.
const base::SysTime kNow = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 17min + 3s;

DataPoint Point(std::string label, dlmsreader::Value value, std::string error = "") {
  DataPoint p;
  p.label = std::move(label);
  p.value = std::move(value);
  p.error = std::move(error);
  return p;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { localtime::ApplyOffsetMinutes(180); }
  void TearDown() override { localtime::ApplyOffsetMinutes(0); }
};

TEST_F(DriverTest, LiveReadingFromSnapshot) {
  Snapshot snap;
  snap.read_at = "2024-05-01T10:17:00Z";
  snap.groups.clock = Point("clock", std::string("05/01/2024 01:17:00 PM"));
  snap.groups.cumulative = {{Point("active_import_total", 100.12345), Point("other", 5.0),
                             Point("active_import_total", std::string("200.0004")),
                             Point("active_import_total", 999.0, "read-write denied")}};
  snap.groups.instantaneous = {{Point("active_power_import", int64_t{7}), Point("frequency", 49.996),
                                Point("voltage_l1", 230.06), Point("voltage_l2", 1.0, "timeout"),
                                Point("voltage_l3", std::string("231.25")), Point("current_l1", uint64_t{5}),
                                Point("current_l2", std::string("n/a")),
                                Point("current_l3", std::monostate{}), Point("mystery", 1.0)}};
  auto p = LiveFromSnapshot(&snap, 80, kNow);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->read_at, "2024-05-01T10:17:00Z");
  EXPECT_EQ(p->meter_clock, "05/01/2024 01:17:00 PM");
  EXPECT_EQ(p->transformation_ratio, 80);
  EXPECT_DOUBLE_EQ(*p->cumulative_kwh, 200.0);  // the later valid match wins, rounded
  EXPECT_DOUBLE_EQ(*p->power_kw, 7);
  EXPECT_DOUBLE_EQ(*p->frequency_hz, 50.0);
  // The failed L2 is left out: the values move up, and each keeps the name of its phase.
  EXPECT_THAT(p->voltage_v, ElementsAre(230.1, 231.3));
  EXPECT_THAT(p->voltage_phases, ElementsAre("L1", "L3"));
  EXPECT_THAT(p->current_a, ElementsAre(5.0));
  EXPECT_THAT(p->current_phases, ElementsAre("L1"));
  const std::string encoded = EncodeLive(*p);
  EXPECT_NE(encoded.find(R"("voltage_v":[230.1,231.3],"current_a":[5.0],"voltage_phases":["L1","L3"],)"
                         R"("current_phases":["L1"]})"),
            std::string::npos)
      << encoded;
  EXPECT_EQ(DecodeLive(encoded), *p);
}

// A value the meter did not give is left out of the reading, never a zero in its place, and the
// log says why; a real zero stays.
TEST_F(DriverTest, LiveReadingWithoutInstantaneousValuesOrClock) {
  Snapshot snap;  // no read time either
  snap.groups.clock = Point("clock", std::string("x"), "object undefined");
  snap.groups.cumulative = {{Point("active_import_total", 0.0)}};  // a real zero
  snap.groups.instantaneous = std::vector<DataPoint>{
      Point("active_power_import", 1.0, "read-write denied"), Point("frequency", std::string("n/a")),
      Point("voltage_l2", 230.0, "scaler and unit: failed to receive reply from the device in given time")};
  base::LogCapture log;
  auto p = LiveFromSnapshot(&snap, 1, kNow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->read_at, "2024-05-01T10:17:03Z");
  // The clock the meter did not give is no clock: never the player's time in its place.
  EXPECT_EQ(p->meter_clock, "");
  EXPECT_THAT(p->voltage_v, IsEmpty());
  EXPECT_EQ(EncodeLive(*p), R"({"read_at":"2024-05-01T10:17:03Z","transformation_ratio":1.0,)"
                            R"("cumulative_kwh":0.0,"instant":{"voltage_v":null,"current_a":null}})");
  EXPECT_EQ(DecodeLive(EncodeLive(*p)), *p);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{
                "meter: live reading without frequency_hz (frequency: no number), meter_clock "
                "(clock: object undefined), power_kw (active_power_import: read-write denied), "
                "voltage_v L2 (voltage_l2: scaler and unit: failed to receive reply from the device "
                "in given time)"});
  EXPECT_EQ(LiveFromSnapshot(nullptr, 1, kNow).error().message(), "empty dlms snapshot");
}

// Without a single value read, zeros would pass for a reading: the live reading fails instead.
TEST_F(DriverTest, LiveReadingWithNoValueReadFails) {
  const DataPoint clock = Point("clock", std::string("05/01/2024 01:17:00 PM"));
  struct Case {
    std::optional<std::vector<DataPoint>> cumulative;
    std::optional<std::vector<DataPoint>> instantaneous;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, "no meter reading: no value register read"},
      {std::vector<DataPoint>{}, std::vector<DataPoint>{Point("mystery", 1.0)},
       "no meter reading: no value register read"},
      {std::vector<DataPoint>{Point("active_import_total", 1.0, "read-write denied")},
       std::vector<DataPoint>{Point("voltage_l1", 230.0, "timeout"), Point("frequency", std::monostate{})},
       "no meter reading: active_import_total: read-write denied"},
      {std::vector<DataPoint>{}, std::vector<DataPoint>{Point("frequency", std::string("n/a"))},
       "no meter reading: frequency: no number"},
  };
  for (const auto& c : cases) {
    Snapshot snap;
    snap.groups.clock = clock;  // the clock alone is no reading
    snap.groups.cumulative = c.cumulative;
    snap.groups.instantaneous = c.instantaneous;
    auto p = LiveFromSnapshot(&snap, 1, kNow);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST_F(DriverTest, HourlyReadingFromSnapshot) {
  dlmsreader::ProfileBlock block;
  auto iv = [](std::string stamp, std::string display, std::optional<double> wh, std::optional<double> kwh) {
    dlmsreader::ProfileInterval i;
    i.timestamp = std::move(stamp);
    i.timestamp_display = std::move(display);
    i.consumption_wh = wh;
    i.consumption_kwh = kwh;
    return i;
  };
  block.intervals = {iv("2024-05-01T00:00:00+03:00", "", 1234.56, 98.7654),
                     iv("", "2024-05-01 01:00:00", 250, std::nullopt),  // a blank time without offset is UTC
                     iv("garbage", "also garbage", 100, 8),             // no time: left out
                     iv("2024-05-01T02:00:00Z", "", std::nullopt, std::nullopt)};
  Snapshot snap;
  snap.read_at = "2024-05-01T10:00:00Z";
  snap.groups.profile_hourly = block;
  const base::SysTime day = LocalDayStart(kNow);
  auto p = HourlyFromSnapshot(&snap, day, 80, kNow);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->day, "2024-05-01");
  EXPECT_EQ(p->read_at, "2024-05-01T10:00:00Z");
  EXPECT_THAT(p->intervals, ElementsAre(HourlyInterval{"2024-05-01T00:00:00+03:00", 1234.6, 98.765},
                                        HourlyInterval{"2024-05-01T01:00:00Z", 250, 20},
                                        HourlyInterval{"2024-05-01T02:00:00Z", 0, 0}));
  EXPECT_DOUBLE_EQ(p->day_total_kwh, 118.765);

  struct Case {
    std::function<void(Snapshot&)> change;
    std::string error;
  } cases[] = {
      {[](Snapshot& s) { s.groups.profile_hourly.reset(); }, "profile_hourly missing in dlms snapshot"},
      {[](Snapshot& s) { s.groups.profile_hourly->error = "object undefined"; },
       "profile_hourly: object undefined"},
  };
  for (const auto& c : cases) {
    Snapshot s = snap;
    c.change(s);
    auto r = HourlyFromSnapshot(&s, day, 1, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  snap.groups.profile_hourly->intervals.clear();
  auto empty = HourlyFromSnapshot(&snap, day, 1, kNow);
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->intervals, IsEmpty());
  EXPECT_EQ(
      EncodeHourly(*empty),
      R"({"day":"2024-05-01","read_at":"2024-05-01T10:00:00Z","transformation_ratio":1.0,"intervals":[],"day_total_kwh":0.0})");
}

TEST_F(DriverTest, ReaderSettingsFromTheConfiguration) {
  Config ok;
  ok.gateway = {"10.0.0.5", 4059};
  ok.meter.logical_address = 1;
  ok.meter.physical_address = 17;
  ok.meter.password = "  ";  // blanks are a password
  ok.meter.authentication = "Low";
  ok.transformation_ratio = 40;
  auto c = ToDLMSConfig(ok);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->gateway.host, "10.0.0.5");
  EXPECT_EQ(c->meter.password, "  ");
  EXPECT_EQ(c->meter.authentication, "Low");
  EXPECT_EQ(c->screen.transformation_ratio, 40);
  EXPECT_GT(c->client.address, 0);  // the reader's default
  EXPECT_FALSE(c->targets.empty());

  struct Case {
    std::function<void(Config&)> change;
    std::string error;
  } cases[] = {
      {[](Config& x) { x.meter.logical_address = 0; }, "meter addresses required for dlms"},
      {[](Config& x) { x.meter.physical_address = -3; }, "meter addresses required for dlms"},
      {[](Config& x) { x.meter.password.clear(); }, "meter password required for dlms"},
      {[](Config& x) { x.gateway.host.clear(); }, "gateway.host is required"},
  };
  for (const auto& k : cases) {
    Config x = ok;
    k.change(x);
    auto r = ToDLMSConfig(x);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().message(), k.error);
  }
}

TEST_F(DriverTest, FixtureReadingsFollowTheTick) {
  Config cfg;
  cfg.transformation_ratio = 40;
  auto t0 = FixtureLivePayload(0, cfg, kNow);
  auto t5 = FixtureLivePayload(5, cfg, kNow);
  auto t1 = FixtureLivePayload(1, cfg, kNow);
  ASSERT_TRUE(t0 && t5 && t1);
  EXPECT_EQ(t0->read_at, "2024-05-01T10:17:03Z");
  EXPECT_EQ(t0->meter_clock, "2024-05-01T13:17:03+03:00");
  EXPECT_EQ(t0->transformation_ratio, 40);
  EXPECT_EQ(t0->voltage_v.size(), 3u);
  EXPECT_THAT(t0->voltage_phases, ElementsAre("L1", "L2", "L3"));
  EXPECT_EQ(t0->current_a.size(), 3u);
  EXPECT_DOUBLE_EQ(*t0->frequency_hz, 50);
  EXPECT_DOUBLE_EQ(*t5->cumulative_kwh, *t0->cumulative_kwh);  // (t mod 5) comes round again
  EXPECT_DOUBLE_EQ(*t1->cumulative_kwh, dlmsreader::RoundTo(3, *t0->cumulative_kwh + 0.001));
  EXPECT_DOUBLE_EQ(*t1->power_kw, dlmsreader::RoundTo(3, *t0->power_kw + 0.8 * std::sin(0.17)));
  EXPECT_DOUBLE_EQ(t1->voltage_v[0], dlmsreader::RoundTo(1, t0->voltage_v[0] + 0.3 * std::sin(0.17)));

  auto h0 = FixtureHourlyPayload(0, cfg, kNow);
  auto h3 = FixtureHourlyPayload(3, cfg, kNow);
  ASSERT_TRUE(h0 && h3);
  EXPECT_EQ(h0->day, "2024-05-01");
  ASSERT_EQ(h0->intervals.size(), 3u);
  EXPECT_EQ(h0->intervals[0].hour, "2024-05-01T00:00:00+03:00");
  EXPECT_EQ(h0->intervals[2].hour, "2024-05-01T02:00:00+03:00");
  double sum = 0;
  for (const auto& iv : h3->intervals) sum += iv.consumption_kwh;
  EXPECT_DOUBLE_EQ(h3->day_total_kwh, dlmsreader::RoundTo(3, sum));
  EXPECT_DOUBLE_EQ(h3->intervals[0].consumption_wh,
                   dlmsreader::RoundTo(1, h0->intervals[0].consumption_wh * 1.03));

  // A zone half an hour off UTC: the hours are still whole local hours of today.
  localtime::ApplyOffsetMinutes(330);
  auto h = FixtureHourlyPayload(0, cfg, kNow);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->intervals[1].hour, "2024-05-01T01:00:00+05:30");
}

TEST_F(DriverTest, FixtureWaitAndSleepSetting) {
  base::FakeClock clock;
  EXPECT_TRUE(RunFixtureSession(base::Background(), 0s, clock));
  EXPECT_TRUE(RunFixtureSession(base::Background(), -5s, clock));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s, clock);
  std::thread waiter([&, ctx = ctx] {
    auto st = RunFixtureSession(ctx, 60s, clock);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kDeadlineExceeded));
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(10s);
  waiter.join();
  cancel();

  struct Case {
    const char* value;
    std::chrono::seconds want;
  } cases[] = {{nullptr, 60s}, {"", 60s}, {" 0 ", 0s}, {"15", 15s}, {"-1", 60s}, {"ten", 60s}, {"5s", 60s}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("ORVEK_METER_ENERGY_FIXTURE_SLEEP", c.value, 1);
    } else {
      unsetenv("ORVEK_METER_ENERGY_FIXTURE_SLEEP");
    }
    EXPECT_EQ(FixtureSleepDuration(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("ORVEK_METER_ENERGY_FIXTURE_SLEEP");
}

// Through the reader against the simulated meter on loopback.
class DLMSDriverTest : public DriverTest {
 protected:
  Config MeterConfig() {
    Config c;
    c.driver = "dlms";
    c.gateway = {"127.0.0.1", meter_.sim.port()};
    c.meter.logical_address = 1;
    c.meter.physical_address = 17;
    c.meter.password = dlmsreader::testing::kPassword;
    c.meter.authentication = "High";
    c.transformation_ratio = 1;
    return c;
  }
  dlmsreader::Options ReaderOptions() {
    dlmsreader::Options o;
    o.trace_dir = root_.data();
    return o;
  }
  TempDataRoot root_{"meterenergy-dlms"};
  dlmsreader::testing::SimMeter meter_;
};

TEST_F(DLMSDriverTest, LivePayloadCarriesTheReadingsAndLeavesADeniedRegisterOut) {
  meter_.sim.UpdateModel(
      [](metersim::MeterModel& m) { m.FindRegister(*dlms::ParseObis("1.0.32.7.0.255"))->deny = 3; });
  auto p = ReadDLMSLive(base::Background(), MeterConfig(), ReaderOptions(), base::RealClock());
  ASSERT_TRUE(p) << p.error().message();
  // L1 was denied: L2 (229.8 V) and L3 (230.5 V) move up.
  EXPECT_THAT(p->voltage_v, ElementsAre(229.8, 230.5));
  EXPECT_EQ(p->current_a.size(), 3u);
  EXPECT_GT(p->cumulative_kwh, 0);
  EXPECT_GT(p->frequency_hz, 40);
  EXPECT_FALSE(p->meter_clock.empty());
  EXPECT_TRUE(base::ParseRFC3339(p->read_at));
}

TEST_F(DLMSDriverTest, HourlyPayloadOfToday) {
  auto p = ReadDLMSHourly(base::Background(), MeterConfig(), ReaderOptions(), base::RealClock());
  ASSERT_TRUE(p) << p.error().message();
  const base::SysTime day = LocalDayStart(std::chrono::system_clock::now());
  EXPECT_EQ(p->day, base::FormatRFC3339(day, 3 * 3600).substr(0, 10));
  double sum = 0;
  for (const auto& iv : p->intervals) {
    EXPECT_TRUE(base::ParseRFC3339(iv.hour)) << iv.hour;
    sum += iv.consumption_kwh;
  }
  EXPECT_NEAR(p->day_total_kwh, sum, 0.0005 * static_cast<double>(p->intervals.size() + 1));
}

// A day's hours are scaled only to that day's own total, once the day is over. The daily entry
// dated on a day closes the day before it, so today's hours stay as read.
TEST_F(DLMSDriverTest, HourlyDayIsCalibratedOnlyToItsOwnCompletedDay) {
  // The meter's time: 15 March 2026, 03:30 at +3, its zone and the service's.
  const base::SysTime meter_now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 15) + 30min;
  dlmsreader::testing::SimMeter meter(dlms::Mechanism::kHigh, {.now = meter_now});
  // The meter's own hours (a different amount each) of the 14th and of the 15th so far; the daily
  // entries of the 14th and 15th at midnight made to say that the 13th used 5,000 Wh, the 14th 30,000.
  std::vector<double> hours_14th;
  std::vector<double> hours_15th;
  meter.sim.UpdateModel([&](metersim::MeterModel& m) {
    m.clock.fixed = meter_now;
    m.clock.offset = 0s;
    const auto& hourly = m.FindProfile(*dlms::ParseObis("1.0.99.1.0.255"))->rows;
    ASSERT_GE(hourly.size(), 28u);
    for (std::size_t k = hourly.size() - 28; k < hourly.size(); ++k)
      (k < hourly.size() - 4 ? hours_14th : hours_15th).push_back(static_cast<double>(*hourly[k][1].AsUInt64()));
    auto& daily = m.FindProfile(*dlms::ParseObis("1.0.98.2.0.255"))->rows;
    ASSERT_GE(daily.size(), 3u);
    const std::uint64_t start_13th = *daily[daily.size() - 3][1].AsUInt64();
    daily[daily.size() - 2][1] = dlms::Data::UInt(dlms::DataType::kDoubleLongUnsigned, start_13th + 5'000);
    daily[daily.size() - 1][1] = dlms::Data::UInt(dlms::DataType::kDoubleLongUnsigned, start_13th + 35'000);
  });
  double raw_14th = 0;
  for (double wh : hours_14th) raw_14th += wh;
  ASSERT_GT(std::abs(raw_14th - 30'000) / 30'000, 0.05);  // far enough apart to be scaled
  auto settings = ToDLMSConfig([&] {
    Config c = MeterConfig();
    c.gateway.port = meter.sim.port();
    return c;
  }());
  ASSERT_TRUE(settings);
  const auto hours = [&](int day) {
    dlmsreader::SnapshotRequest req{.want = {"clock", "profile_hourly"}};
    req.day_ref = dlmsreader::Time{std::chrono::sys_days(std::chrono::year(2026) / 3 / day) - 3h,
                                   dlmsreader::ProcessZone()};
    auto snap = dlmsreader::ReadSnapshotRequest(base::Background(), req, *settings, ReaderOptions());
    EXPECT_TRUE(snap) << snap.error().message();
    return snap ? *snap->groups.profile_hourly : dlmsreader::ProfileBlock{};
  };
  const auto sum = [](const dlmsreader::ProfileBlock& b) {
    double wh = 0;
    for (const auto& iv : b.intervals) wh += iv.consumption_wh.value_or(0);
    return wh;
  };

  const dlmsreader::ProfileBlock yesterday = hours(14);
  ASSERT_EQ(yesterday.intervals.size(), 24u);
  for (std::size_t h = 0; h < 24; ++h)
    EXPECT_DOUBLE_EQ(*yesterday.intervals[h].consumption_wh, hours_14th[h] * 30'000 / raw_14th) << h;
  EXPECT_NEAR(sum(yesterday), 30'000, 1e-6);
  EXPECT_EQ(
      yesterday.period_hint,
      "Профиль нагрузки 1.0.99.1.0.255: энергия за час в Wh; сумма за сутки сверена с подневным профилем.");

  const dlmsreader::ProfileBlock today = hours(15);
  std::vector<double> read_15th;
  for (const auto& iv : today.intervals) read_15th.push_back(iv.consumption_wh.value_or(-1));
  EXPECT_EQ(read_15th, hours_15th);
  EXPECT_EQ(today.period_hint,
            "Профиль нагрузки 1.0.99.1.0.255: энергия за час в Wh; сутки не завершены, сумма за сутки не "
            "сверялась с подневным профилем.");
}

// A meter whose clock runs a day ahead holds entries of the player's day for hours that have not
// yet been: none of them is taken, the day is not taken for finished (so its hours are not scaled to
// the meter's daily entry that closes it), and the two clocks are named in the log, once.
TEST_F(DLMSDriverTest, AMeterADayAheadGivesNoHourAfterThePlayersTime) {
  // The player's time: 15 March 2026, 19:46:10 at +3; the meter's a day later.
  const base::SysTime player_now =
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 15) + 16h + 46min + 10s;
  const base::SysTime meter_now = player_now + 24h;
  dlmsreader::testing::SimMeter meter(dlms::Mechanism::kHigh, {.now = meter_now});
  meter.sim.UpdateModel([&](metersim::MeterModel& m) {
    m.clock.fixed = meter_now;
    m.clock.offset = 0s;
    // The daily entry that closes the 15th (16 March, 00:00) says the day used 30,000 Wh, far from
    // what its hours add up to.
    auto& daily = m.FindProfile(*dlms::ParseObis("1.0.98.2.0.255"))->rows;
    const std::uint64_t start_15th = *daily[daily.size() - 2][1].AsUInt64();
    daily.back()[1] = dlms::Data::UInt(dlms::DataType::kDoubleLongUnsigned, start_15th + 30'000);
  });
  Config cfg = MeterConfig();
  cfg.gateway.port = meter.sim.port();
  base::FakeClock player(player_now);
  ClockWatch watch;
  base::LogCapture log;
  for (int run = 0; run < 2; ++run) {
    auto p = ReadDLMSHourly(base::Background(), cfg, ReaderOptions(), player, &watch);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->day, "2026-03-15");
    // 00:00 to 19:00, each as the meter counted it: 100 × 15 + h Wh.
    ASSERT_EQ(p->intervals.size(), 20u);
    for (std::size_t h = 0; h < p->intervals.size(); ++h) {
      EXPECT_EQ(p->intervals[h].hour, fmt::format("2026-03-15T{:02d}:00:00+03:00", h));
      EXPECT_EQ(p->intervals[h].consumption_wh, 1500.0 + static_cast<double>(h));
    }
  }
  EXPECT_EQ(log.Count("meter: warning: the meter's clock reads 2026-03-16T19:46:10+03:00, the player's "
                      "2026-03-15T19:46:10+03:00: 24h0m0s ahead"),
            1u);
}

TEST_F(DLMSDriverTest, FailuresBeforeAndDuringTheSession) {
  Config no_password = MeterConfig();
  no_password.meter.password.clear();
  EXPECT_EQ(
      ReadDLMSLive(base::Background(), no_password, ReaderOptions(), base::RealClock()).error().message(),
      "meter password required for dlms");

  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(ReadDLMSLive(done, MeterConfig(), ReaderOptions(), base::RealClock())
                  .error()
                  .Is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(ReadDLMSHourly(done, MeterConfig(), ReaderOptions(), base::RealClock())
                  .error()
                  .Is(base::ErrorKind::kCanceled));

  Config wrong = MeterConfig();
  wrong.meter.password = "wrong-password";
  auto r = ReadDLMSLive(base::Background(), wrong, ReaderOptions(), base::RealClock());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("connect"));
  EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("wrong-password")));
}

}  // namespace
}  // namespace orvek::plugins::meterenergy
