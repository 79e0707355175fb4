// The profile reads against the simulated meter, whose rows differ from entry to entry: each test
// checks the exact entries, time stamps and values it gets, so a range shifted by one entry, or
// the wrong end of the ring buffer, shows.
//
// The meter's clock stands at 15 March 2026 12:30 (UTC+3). Its hourly load profile holds 240
// entries, the newest (240) for 15 March 12:00, and the hour starting h:00 on day d takes
// 100 × d + h Wh. Its daily billing profile holds 62 entries, the newest (62) stamped 15 March
// 00:00, each the energy register at that midnight, so an entry's consumption is the previous
// day's 2400 × d + 276 Wh.
#include "meterdlms/dlmsreader/profile.h"

#include <functional>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "meterdlms/dlmsreader/period.h"
#include "meterdlms/dlmsreader/sim_fixture.h"
#include "metersim/model.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using testing::kMeterNow;
using testing::TraceRoot;

constexpr const char* kDaily = "1.0.98.2.0.255";
constexpr const char* kHourly = "1.0.99.1.0.255";

// A session with the fixed meter, associated.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made =
        NewSession(base::Background(), testing::SimConfig(meter_.sim, "Low"), testing::SimOptions(trace_));
    ASSERT_TRUE(made) << made.error().message();
    session_ = std::move(*made);
    auto st = session_->reader().InitializeConnection();
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (session_) (void)session_->Close();
  }

  const ZonePtr zone_ = FixedZone("UTC+3", 3 * 3600);
  testing::FixedSimMeter meter_;
  TraceRoot trace_;
  std::unique_ptr<Session> session_;
};

TEST_F(ProfileTest, BillingTableLastEntriesAndTheWholeBuffer) {
  // The last 35 entries: 27 to 62 are read, 28 to 62 kept, the first difference taken to 27.
  ProfileBlock last = ReadProfile(*session_, true, kDaily, "Сутки", 35, 0);
  ASSERT_EQ(last.error, "");
  EXPECT_EQ(last.entries_in_use, 62u);
  EXPECT_EQ(last.columns, (std::vector<std::string>{"0.0.1.0.0.255", "1.0.1.8.0.255"}));
  ASSERT_EQ(last.rows.size(), 35u);
  EXPECT_EQ(last.rows.front().index, 28);
  EXPECT_EQ(last.rows.front().values[0], "02/09/2026 12:00:00 AM");
  EXPECT_EQ(last.rows.back().index, 62);
  EXPECT_EQ(last.rows.back().values[0], "03/15/2026 12:00:00 AM");
  ASSERT_EQ(last.intervals.size(), 35u);
  const struct {
    size_t at;
    int64_t entry;
    const char* date;
    double consumption;  // the previous day's
  } want[] = {
      {0, 28, "09.02.2026", 2400 * 8 + 276},
      {19, 47, "28.02.2026", 2400 * 27 + 276},
      {20, 48, "01.03.2026", 2400 * 28 + 276},
      {34, 62, "15.03.2026", 2400 * 14 + 276},
  };
  for (const auto& w : want) {
    const ProfileInterval& iv = last.intervals[w.at];
    EXPECT_EQ(iv.entry_index, w.entry);
    EXPECT_EQ(iv.timestamp_display, w.date);
    EXPECT_EQ(iv.consumption_wh, w.consumption) << w.date;
  }

  // More asked than the meter holds: entry 1, the oldest, to 62; the oldest has no difference.
  ProfileBlock all = ReadProfile(*session_, true, kDaily, "Сутки", 35, 100);
  ASSERT_EQ(all.error, "");
  ASSERT_EQ(all.rows.size(), 62u);
  EXPECT_EQ(all.rows.front().index, 1);
  EXPECT_EQ(all.rows.front().values[0], "01/13/2026 12:00:00 AM");
  EXPECT_EQ(all.rows.back().index, 62);
  ASSERT_EQ(all.intervals.size(), 62u);
  EXPECT_EQ(all.intervals[0].timestamp_display, "13.01.2026");
  EXPECT_FALSE(all.intervals[0].consumption_wh);
  EXPECT_EQ(all.intervals[1].consumption_wh, 2400 * 13 + 276);
  EXPECT_EQ(all.intervals[1].cumulative_wh - all.intervals[0].cumulative_wh, 2400 * 13 + 276);
}

// An energy cell of bytes is no number, whatever digits its text holds: that entry gives no
// interval, and the next one's difference is taken to the entry before it.
TEST_F(ProfileTest, BillingEnergyOfBytesIsNoNumber) {
  meter_.sim.UpdateModel([](metersim::MeterModel& m) {
    auto& rows = m.FindProfile(*dlms::ParseObis(kDaily))->rows;
    rows[rows.size() - 2][1] = dlms::Data::OctetString({0x00, 0x00, 0x01, 0xF4});  // 14 March
  });
  ProfileBlock last = ReadProfile(*session_, true, kDaily, "Сутки", 35, 0);
  ASSERT_EQ(last.error, "");
  ASSERT_EQ(last.rows.size(), 35u);
  EXPECT_EQ(last.rows[33].values[1], "00 00 01 F4");  // shown as it came
  ASSERT_EQ(last.intervals.size(), 34u);
  EXPECT_EQ(last.intervals[32].entry_index, 60);
  EXPECT_EQ(last.intervals[33].entry_index, 62);
  // 15 March's entry minus 13 March's: what the 13th and the 14th used.
  EXPECT_EQ(last.intervals[33].consumption_wh, (2400 * 13 + 276) + (2400 * 14 + 276));
}

TEST_F(ProfileTest, LoadProfileLastEntriesAndTheWholeBuffer) {
  // The default 28: entries 213 (14 March 09:00) to 240 (15 March 12:00).
  ProfileBlock last = ReadLoadProfile(*session_, kHourly, "Часы", 28, 0);
  ASSERT_EQ(last.error, "");
  EXPECT_EQ(last.entries_in_use, 240u);
  ASSERT_EQ(last.rows.size(), 28u);
  EXPECT_EQ(last.rows.front().index, 213);
  EXPECT_EQ(last.rows.front().values, (std::vector<std::string>{"03/14/2026 09:00:00 AM", "1409", "9"}));
  EXPECT_EQ(last.rows.back().index, 240);
  EXPECT_EQ(last.rows.back().values, (std::vector<std::string>{"03/15/2026 12:00:00 PM", "1512", "12"}));
  ASSERT_EQ(last.intervals.size(), 28u);
  EXPECT_EQ(last.intervals[0].consumption_wh, 1409);
  // Running sums start again at the meter's midnight (entry 228).
  EXPECT_EQ(last.intervals[14].cumulative_wh, 15 * 1400 + (9 + 23) * 15 / 2);
  EXPECT_EQ(last.intervals[15].entry_index, 228);
  EXPECT_EQ(last.intervals[15].cumulative_wh, 1500);
  EXPECT_EQ(last.intervals[27].cumulative_wh, 13 * 1500 + 78);

  ProfileBlock all = ReadLoadProfile(*session_, kHourly, "Часы", 28, 300);
  ASSERT_EQ(all.error, "");
  ASSERT_EQ(all.rows.size(), 240u);
  EXPECT_EQ(all.rows.front().index, 1);
  EXPECT_EQ(all.rows.front().values, (std::vector<std::string>{"03/05/2026 01:00:00 PM", "513", "13"}));
  EXPECT_EQ(all.rows.back().index, 240);
  EXPECT_EQ(all.rows.back().values[1], "1512");
}

TEST_F(ProfileTest, BillingMonthOfFebruary) {
  // A month back: 66 entries asked, the meter's 62 read, February's 28 kept with running totals.
  ProfileBlock feb = ReadProfileForMonth(*session_, true, kDaily, "Ежесуточные показания", 35,
                                         MakeTime(zone_, 2026, 2, 1), Time{kMeterNow, zone_});
  ASSERT_EQ(feb.error, "");
  EXPECT_EQ(feb.period_ref, "2026-02");
  EXPECT_EQ(feb.title, "Ежесуточные показания — Февраль 2026");
  ASSERT_EQ(feb.intervals.size(), 28u);
  EXPECT_EQ(feb.intervals.front().entry_index, 20);
  EXPECT_EQ(feb.intervals.front().timestamp_display, "01.02.2026");
  EXPECT_EQ(feb.intervals.front().consumption_wh, 2400 * 31 + 276);  // 31 January
  EXPECT_EQ(feb.intervals.front().cumulative_wh, 2400 * 31 + 276);
  EXPECT_EQ(feb.intervals.back().entry_index, 47);
  EXPECT_EQ(feb.intervals.back().timestamp_display, "28.02.2026");
  EXPECT_EQ(feb.intervals.back().consumption_wh, 2400 * 27 + 276);
  // 31 January and 1 to 27 February.
  EXPECT_EQ(feb.intervals.back().cumulative_wh, (2400 * 31 + 276) + 2400 * (27 * 28 / 2) + 276 * 27);
  ASSERT_EQ(feb.rows.size(), 28u);
  EXPECT_EQ(feb.rows.front().index, 20);
  EXPECT_EQ(feb.rows.back().index, 47);
}

TEST_F(ProfileTest, HourlyDayBeforeTheMeters) {
  // A day back: 52 entries asked (189 to 240), the 24 hours of 14 March kept: entries 204 to 227.
  // Without the daily profile the hours stay as read.
  config::ProfileConfig daily;
  daily.enabled = false;
  ProfileBlock day = ReadProfileForDay(*session_, true, kHourly, "Почасовые показания", 28, daily,
                                       MakeTime(zone_, 2026, 3, 14), Time{kMeterNow, zone_}, kMeterNow);
  ASSERT_EQ(day.error, "");
  EXPECT_EQ(day.period_ref, "2026-03-14");
  ASSERT_EQ(day.intervals.size(), 24u);
  double sum = 0;
  for (int h = 0; h < 24; ++h) {
    const ProfileInterval& iv = day.intervals[static_cast<size_t>(h)];
    SCOPED_TRACE(iv.timestamp_display);
    EXPECT_EQ(iv.entry_index, 204 + h);
    EXPECT_EQ(iv.timestamp_display, fmt::format("14.03.2026 {:02d}:00", h));
    EXPECT_EQ(iv.consumption_wh, 1400 + h);
    sum += 1400 + h;
    EXPECT_EQ(iv.cumulative_wh, sum);
  }
  EXPECT_EQ(sum, 2400 * 14 + 276);
  ASSERT_EQ(day.rows.size(), 24u);
  EXPECT_EQ(day.rows.front().index, 204);
  EXPECT_EQ(day.rows.back().index, 227);
}

// Only the hours from one on: the profile is read back only as far as they need (from 14 March 20:00
// to the meter's 12:30, 17 hours and 4 more: entries 220 to 240), and the block holds those hours of
// the day alone. With none of them left in the day, the day is empty, and no failure.
TEST_F(ProfileTest, HourlyDayFromAnHourOn) {
  config::ProfileConfig daily;
  daily.enabled = false;
  const auto read = [&](int day, int hour) {
    return ReadProfileForDay(*session_, true, kHourly, "Почасовые показания", 28, daily,
                             MakeTime(zone_, 2026, 3, 14), Time{kMeterNow, zone_}, kMeterNow,
                             MakeTime(zone_, 2026, 3, day, hour));
  };
  ProfileBlock evening = read(14, 20);
  ASSERT_EQ(evening.error, "");
  ASSERT_EQ(evening.intervals.size(), 4u);
  for (int h = 0; h < 4; ++h) {
    EXPECT_EQ(evening.intervals[static_cast<size_t>(h)].entry_index, 224 + h);
    EXPECT_EQ(evening.intervals[static_cast<size_t>(h)].consumption_wh, 1420 + h);
  }
  ASSERT_FALSE(evening.rows.empty());
  EXPECT_EQ(evening.rows.front().index, 220);
  // The meter has written past the day: its entries reach 15 March 13:00.
  ASSERT_TRUE(evening.written_until);
  EXPECT_EQ(*evening.written_until, kMeterNow + std::chrono::minutes(30));

  ProfileBlock none = read(15, 0);
  EXPECT_EQ(none.error, "");
  EXPECT_TRUE(none.intervals.empty());
}

// A meter that does not say how often it captures its load profile (it refuses attribute 4, or
// answers 0): the spacing of the entries read tells it, and the entries of the hours asked for that
// the first read did not reach are read too; where the spacing tells nothing, the read fails.
TEST(LoadProfilePeriodTest, ToldByTheEntriesWhenTheMeterDoesNotGiveIt) {
  const auto load = *dlms::ParseObis(kHourly);
  const struct {
    const char* name;
    std::function<void(metersim::ProfileObject&)> change;
    std::string error;  // empty: read
  } cases[] = {
      {"object undefined",
       [](metersim::ProfileObject& p) { p.deny_capture_period = dlms::kAccessObjectUndefined; }, ""},
      {"read-write denied",
       [](metersim::ProfileObject& p) { p.deny_capture_period = dlms::kAccessReadWriteDenied; }, ""},
      {"0", [](metersim::ProfileObject& p) { p.capture_period = 0; }, ""},
      {"stamps a different time apart each",
       [](metersim::ProfileObject& p) {
         p.deny_capture_period = dlms::kAccessObjectUndefined;
         const metersim::TimeStyle style;
         auto at = kMeterNow;
         for (size_t i = p.rows.size(); i-- > 0;) {
           p.rows[i][0] = dlms::Data::OctetString(style.Encode(at));
           at -= std::chrono::minutes(20 + i % 97);
         }
       },
       "capture period: object undefined, and the time stamps of the 28 entries read do not tell it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SimMeter meter(dlms::Mechanism::kLow,
                            {.now = kMeterNow, .load_period = std::chrono::minutes(30)});
    meter.sim.UpdateModel([&](metersim::MeterModel& m) { c.change(*m.FindProfile(load)); });
    TraceRoot trace;
    auto session =
        NewSession(base::Background(), testing::SimConfig(meter.sim, "Low"), testing::SimOptions(trace));
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_TRUE((*session)->reader().InitializeConnection());
    base::LogCapture log;
    ProfileBlock block = ReadLoadProfile(**session, kHourly, "Часы", 28, 0);
    if (!c.error.empty()) {
      EXPECT_EQ(block.error, c.error);
      EXPECT_TRUE(block.intervals.empty());
      continue;
    }
    ASSERT_EQ(block.error, "");
    EXPECT_EQ(block.capture_period, 1800u);
    // 28 hours: entries 185 to 240 (14 March 09:00 to 15 March 12:30), read as two ranges.
    ASSERT_EQ(block.rows.size(), 56u);
    EXPECT_EQ(block.rows.front().index, 185);
    EXPECT_EQ(block.rows.front().values[0], "03/14/2026 09:00:00 AM");
    EXPECT_EQ(block.rows.back().index, 240);
    EXPECT_EQ(log.Count(fmt::format("meter: the load profile 1.0.99.1.0.255 gives no capture period ({}); "
                                    "its entries are 1800 s apart",
                                    c.name == std::string("0") ? "the meter gives 0" : c.name)),
              1u)
        << ::testing::PrintToString(log.Lines());
    (void)(*session)->Close();
  }
}

// A lost answer about the table itself (its capture objects, its entries in use, the load
// profile's capture period) fails that read: without them which cell is which, which entries are
// the newest, or whether an hour's entries are parts of it, would be guesses. The session reads on.
TEST_F(ProfileTest, ALostAnswerAboutTheTableFailsThatRead) {
  for (const auto& [attribute, error] : {std::pair{int8_t{3}, "capture objects: read tcp 127.0.0.1:"},
                                         std::pair{int8_t{7}, "entries in use: read tcp 127.0.0.1:"},
                                         std::pair{int8_t{4}, "capture period: read tcp 127.0.0.1:"}}) {
    SCOPED_TRACE(error);
    meter_.sim.SetFaults({.lose_answer = metersim::Faults::LostAnswer{
                              .obis = *dlms::ParseObis(kHourly), .attribute = attribute, .close = true}});
    ProfileBlock lost = ReadLoadProfile(*session_, kHourly, "Часы", 28, 0);
    EXPECT_TRUE(lost.error.starts_with(error)) << lost.error;
    EXPECT_TRUE(lost.rows.empty());
    ProfileBlock again = ReadLoadProfile(*session_, kHourly, "Часы", 28, 0);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.rows.front().index, 213);
  }
}

// A meter that answers the 28-entry read of today's hours with thousands of rows (the newest
// entries over and over, stamped today and running backwards): the read fails, saying how many rows
// were asked for and how many came, and the session reads on.
TEST_F(ProfileTest, AnAnswerWithMoreRowsThanAskedFailsThatRead) {
  config::ProfileConfig daily;
  meter_.sim.SetFaults({.flood_rows = 3000});
  ProfileBlock today = ReadProfileForDay(*session_, true, kHourly, "Почасовые показания", 28, daily,
                                         MakeTime(zone_, 2026, 3, 15), Time{kMeterNow, zone_}, kMeterNow);
  EXPECT_EQ(today.error, "meter answered 3000 rows to a read of 28 entries");
  EXPECT_TRUE(today.rows.empty());
  EXPECT_TRUE(today.intervals.empty());
  ProfileBlock billing = ReadProfile(*session_, true, kDaily, "Ежесуточные показания", 35, 0);
  EXPECT_EQ(billing.error, "meter answered 3000 rows to a read of 36 entries");

  meter_.sim.SetFaults({});
  ProfileBlock again = ReadLoadProfile(*session_, kHourly, "Часы", 28, 0);
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.rows.size(), 28u);
}

// The daily profile holds an extra entry on 14 March at 10:00 (meters capture on power-up, on clock
// changes and on demand): the day's total still runs from its midnight to the next, so the hours,
// which add up to it, stay as read. Without the closing midnight entry there is no total.
TEST_F(ProfileTest, HourlyDayAgainstADailyProfileWithAnExtraCapture) {
  const auto ten = [&](metersim::MeterModel& m) {
    metersim::ProfileObject* p = m.FindProfile(*dlms::ParseObis(kDaily));
    const std::chrono::local_days fourteenth{std::chrono::year{2026} / 3 / 14};
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{7};
    const uint64_t before_ten = metersim::EnergyAtStartOf(fourteenth) + 10 * 1400 + 45;
    // Between entry 61 (14 March 00:00) and entry 62 (15 March 00:00).
    p->rows.insert(p->rows.end() - 1, {dlms::Data::OctetString(m.clock.style.Encode(at)),
                                       dlms::Data::UInt(dlms::DataType::kDoubleLongUnsigned, before_ten)});
  };
  meter_.sim.UpdateModel(ten);
  config::ProfileConfig daily;
  daily.enabled = true;
  daily.obis = kDaily;
  daily.title = "Ежесуточные показания";
  daily.last_entries = 35;
  const auto read = [&] {
    return ReadProfileForDay(*session_, true, kHourly, "Почасовые показания", 28, daily,
                             MakeTime(zone_, 2026, 3, 14), Time{kMeterNow, zone_}, kMeterNow);
  };
  ProfileBlock day = read();
  ASSERT_EQ(day.error, "");
  EXPECT_EQ(
      day.period_hint,
      "Профиль нагрузки 1.0.99.1.0.255: энергия за час в Wh; сумма за сутки сверена с подневным профилем.");
  ASSERT_EQ(day.intervals.size(), 24u);
  for (int h = 0; h < 24; ++h) EXPECT_EQ(day.intervals[static_cast<size_t>(h)].consumption_wh, 1400 + h) << h;
  EXPECT_EQ(day.intervals.back().cumulative_wh, 2400 * 14 + 276);

  // Now the midnight entry that closes the 14th is gone, and the extra one is the day's last.
  meter_.sim.UpdateModel([&](metersim::MeterModel& m) {
    metersim::ProfileObject* p = m.FindProfile(*dlms::ParseObis(kDaily));
    p->rows.pop_back();
  });
  day = read();
  ASSERT_EQ(day.error, "");
  EXPECT_EQ(day.period_hint,
            "Профиль нагрузки 1.0.99.1.0.255: энергия за час в Wh; итога этих суток в подневном профиле нет, "
            "сумма за сутки не сверялась.");
  ASSERT_EQ(day.intervals.size(), 24u);
  EXPECT_EQ(day.intervals[0].consumption_wh, 1400);
  EXPECT_EQ(day.intervals.back().cumulative_wh, 2400 * 14 + 276);
}

}  // namespace
}  // namespace orvek::meterdlms::dlmsreader
