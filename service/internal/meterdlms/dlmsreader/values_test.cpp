#include "meterdlms/dlmsreader/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "meterdlms/dlmsreader/snapshot.h"
#include "meterdlms/dlmsreader/test_zones.h"
#include "meterdlms/dlmsreader/transform.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using dlms::Data;
using dlms::DataType;
using testing::PlusFiveThirty;
using testing::Utc;

Data DateTimeData(const dlms::DateTime& dt) {
  const auto b = dt.ToBytes();
  return Data::Temporal(DataType::kDateTime, dlms::Bytes(b.begin(), b.end()));
}

dlms::DateTime Fields(int y, int mo, int d, int h, int mi, int s, int16_t deviation, uint8_t hundredths = 0) {
  dlms::DateTime dt;
  dt.year = static_cast<uint16_t>(y);
  dt.month = static_cast<uint8_t>(mo);
  dt.day = static_cast<uint8_t>(d);
  dt.hour = static_cast<uint8_t>(h);
  dt.minute = static_cast<uint8_t>(mi);
  dt.second = static_cast<uint8_t>(s);
  dt.hundredths = hundredths;
  dt.deviation = deviation;
  dt.status = 0;
  return dt;
}

TEST(ValuesTest, FormatValue) {
  const DateTimeStyle style{PlusFiveThirty()};
  const DateTimeStyle inverted{PlusFiveThirty(), dlms::DeviationSign::kUtcIsLocalMinusDeviation};
  auto unspecified_year = Fields(2026, 6, 26, 15, 4, 5, dlms::kDeviationUnspecified, 0xFF);
  unspecified_year.year = dlms::kYearUnspecified;
  unspecified_year.month = 0xFE;
  const struct {
    Data value;
    DateTimeStyle style;
    std::string want;
  } cases[] = {
      {Data(), style, ""},
      // 15:04:05 at UTC+3 (deviation -180 the standard way) is 12:04:05Z, 17:34:05 at +5:30.
      {DateTimeData(Fields(2026, 6, 26, 15, 4, 5, -180)), style, "06/26/2026 05:34:05 PM"},
      // The same bytes from a meter that inverts the sign: 18:04:05Z, 23:34:05 at +5:30.
      {DateTimeData(Fields(2026, 6, 26, 15, 4, 5, -180)), inverted, "06/26/2026 11:34:05 PM"},
      // Without a deviation the fields are local time; hundredths give milliseconds.
      {DateTimeData(Fields(2026, 6, 26, 0, 4, 5, dlms::kDeviationUnspecified, 12)), style,
       "06/26/2026 12:04:05.120 AM"},
      {DateTimeData(Fields(2026, 6, 26, 12, 0, 0, dlms::kDeviationUnspecified)), style,
       "06/26/2026 12:00:00 PM"},
      {DateTimeData(unspecified_year), style, "*/26/* 03:04:05 PM"},
      {Data::Temporal(DataType::kDate, {0x07, 0xEA, 6, 26, 5}), style, "06/26/2026"},
      {Data::Temporal(DataType::kTime, {13, 5, 9, 0xFF}), style, "01:05:09 PM"},
      {Data::OctetString({0x01, 0xAB, 0x00}), style, "01 AB 00"},
      {Data::VisibleString("abc"), style, "abc"},
      {Data::Int(DataType::kLong, -5), style, "-5"},
      {Data::UInt(DataType::kLong64Unsigned, std::numeric_limits<uint64_t>::max()), style,
       "18446744073709551615"},
      {Data::Float32(0.1f), style, "0.1"},
      {Data::Float64(123.456), style, "123.456"},
      {Data::Float64(1e21), style, "1e+21"},
      {Data::Float64(1e-5), style, "1e-05"},
      {Data::Float64(std::nan("")), style, "NaN"},
      {Data::Bool(true), style, "true"},
      {Data::Structure({Data::Int(DataType::kInteger, -1), Data::UInt(DataType::kEnum, 35)}), style,
       "[-1 35]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value, c.style), c.want) << c.want;
}

TEST(ValuesTest, NormalizeJSONValue) {
  const DateTimeStyle style{PlusFiveThirty()};
  EXPECT_EQ(NormalizeJSONValue(Data::Float32(0.1f), style), Value(static_cast<double>(0.1f)));
  EXPECT_EQ(NormalizeJSONValue(Data::Float64(std::nan("")), style), Value());
  EXPECT_EQ(NormalizeJSONValue(Data::Float64(INFINITY), style), Value());
  EXPECT_EQ(NormalizeJSONValue(Data::Int(DataType::kDoubleLong, -7), style), Value(int64_t{-7}));
  EXPECT_EQ(NormalizeJSONValue(Data::UInt(DataType::kLong64Unsigned, UINT64_MAX), style),
            Value(uint64_t{UINT64_MAX}));
  EXPECT_EQ(
      NormalizeJSONValue(DateTimeData(Fields(2026, 6, 26, 15, 4, 5, dlms::kDeviationUnspecified)), style),
      Value(std::string("06/26/2026 03:04:05 PM")));
  EXPECT_EQ(NormalizeJSONValue(Data::OctetString({0xFF}), style), Value(std::string("FF")));
  EXPECT_EQ(NormalizeJSONValue(Data(), style), Value());
}

TEST(ValuesTest, NumbersInReadings) {
  const struct {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},
      {" -0.5 ", -0.5},
      {"+2", 2},
      {"1e3", 1000},
      {"123,4", 1234},
      {"12,5 kWh", 125},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e999", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"+-1", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
      {std::string(400, '0') + "7", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProfileNumber(c.text), c.want) << c.text.substr(0, 20);

  EXPECT_EQ(NumericValue(Value(int64_t{-3})), -3);
  EXPECT_EQ(NumericValue(Value(uint64_t{3})), 3);
  EXPECT_EQ(NumericValue(Value(2.5)), 2.5);
  EXPECT_EQ(NumericValue(Value(std::nan(""))), std::nullopt);
  EXPECT_EQ(NumericValue(Value(std::string("12,5 kWh"))), 125);
  EXPECT_EQ(NumericValue(Value(true)), std::nullopt);
  EXPECT_EQ(NumericValue(Value()), std::nullopt);
}

TEST(ValuesTest, RoundingAndNumberTexts) {
  EXPECT_EQ(RoundTo(3, 0.0125), 0.013);
  EXPECT_EQ(RoundTo(3, -0.0125), -0.013);
  EXPECT_EQ(RoundTo(3, 230.1234), 230.123);
  EXPECT_EQ(RoundTo(3, 2301 * 0.1), 230.1);
  EXPECT_EQ(RoundTo(0, 2.5), 3);
  EXPECT_EQ(RoundTo(1, 198.44999), 198.4);
  EXPECT_EQ(FormatFloat(180), "180");
  EXPECT_EQ(FormatFloat(1234.5678 * 80 / 1000), "98.765424");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(-0.5), "-0.5");
}

TEST(ValuesTest, RegisterKinds) {
  const struct {
    const char* obis;
    const char* unit;
    const char* kind;
  } cases[] = {
      {"1.0.21.7.0.255", "", "power"},       {"1.0.62.7.0.255", "", "power"},
      {"1.0.1.7.0.255", "unit(0)", "power"}, {"1.0.23.7.0.255", "", "other"},
      {"1.0.31.7.0.255", "", "current"},     {"0.0.96.1.0.255", "unit(0)", "other"},
      {"1.0.32.7.0.255", "Wh", "energy"},    {"1.0.1.8.0.255", "", "energy"},
      {"1.0.32.7.0.255", "", "voltage"},     {"0.0.0.0.0.0", "V", "voltage"},
      {"1.0.14.7.0.255", "", "frequency"},   {"0.0.0.0.0.0", "Hz", "frequency"},
      {"0.0.0.0.0.0", "W", "power"},         {"0.0.0.0.0.0", "A", "current"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyRegisterKind(c.obis, c.unit), c.kind) << c.obis << " " << c.unit;
}

DataPoint Reading(const char* obis, const char* cosem_unit, Value v) {
  DataPoint p;
  p.obis = obis;
  p.cosem_unit = cosem_unit;
  p.unit = cosem_unit;
  p.value = std::move(v);
  return p;
}

TEST(TransformTest, ReadingsAtRatio80) {
  {
    DataPoint p = Reading("1.0.1.8.0.255", "Wh", 1234.5678);
    TransformEnergyPoint(p, 80);
    EXPECT_EQ(p.meter_value, Value(1234.5678));
    EXPECT_EQ(p.meter_unit, "Wh");
    EXPECT_EQ(p.value, Value(98.765));
    EXPECT_EQ(p.unit, "kWh");
    EXPECT_EQ(p.value_text, "98.765424");
    EXPECT_EQ(p.hint, "счётчик 1234.5678 Wh × 80");
  }
  const struct {
    DataPoint in;
    Value value, meter_value;
    std::string unit, meter_unit, value_text, hint;
  } cases[] = {
      {Reading("1.0.1.7.0.255", "W", 1530.4), 122.432, 1530.4, "kW", "W", "122.432", "счётчик 1530.4 W × 80"},
      {Reading("1.0.31.7.0.255", "A", 2.25), 180.0, 2.25, "A", "A", "180", "счётчик 2.25 A × 80"},
      {Reading("1.0.32.7.0.255", "V", 230.1234), 230.123, 230.123, "V", "V", "230.1234", ""},
      {Reading("1.0.14.7.0.255", "Hz", 50.0049), 50.005, 50.005, "Hz", "Hz", "50.0049", ""},
      {Reading("1.0.1.8.1.255", "Wh", 1000.0), 80.0, 1000.0, "kWh", "Wh", "80", "счётчик 1000 Wh × 80"},
      {Reading("0.0.96.1.0.255", "unit(0)", std::string("12,5 kWh")), std::string("12,5 kWh"), 125.0,
       "unit(0)", "unit(0)", "", ""},
  };
  for (const auto& c : cases) {
    DataPoint p = c.in;
    TransformInstantPoint(p, 80);
    EXPECT_EQ(p.value, c.value) << c.in.obis;
    EXPECT_EQ(p.meter_value, c.meter_value) << c.in.obis;
    EXPECT_EQ(p.unit, c.unit) << c.in.obis;
    EXPECT_EQ(p.meter_unit, c.meter_unit) << c.in.obis;
    EXPECT_EQ(p.value_text, c.value_text) << c.in.obis;
    EXPECT_EQ(p.hint, c.hint) << c.in.obis;
  }
}

TEST(TransformTest, RatioOneConvertsWithoutHints) {
  DataPoint power = Reading("1.0.1.7.0.255", "W", 1530.4);
  power.hint = "своя подсказка";
  TransformInstantPoint(power, 1);
  EXPECT_EQ(power.value, Value(1.53));
  EXPECT_EQ(power.unit, "kW");
  EXPECT_EQ(power.hint, "своя подсказка");
  DataPoint energy = Reading("1.0.1.8.0.255", "Wh", 12345678.0);
  TransformEnergyPoint(energy, 1);
  EXPECT_EQ(energy.value, Value(12345.678));
  EXPECT_EQ(energy.hint, "");
}

TEST(TransformTest, FailedAndEmptyReadingsStayAsTheyAre) {
  DataPoint failed = Reading("1.0.1.8.0.255", "Wh", 10.0);
  failed.error = "read-write denied";
  DataPoint empty = Reading("1.0.1.7.0.255", "W", Value());
  DataPoint text = Reading("1.0.1.7.0.255", "W", std::string("n/a"));
  for (DataPoint* p : {&failed, &empty, &text}) {
    const DataPoint before = *p;
    TransformEnergyPoint(*p, 80);
    TransformInstantPoint(*p, 80);
    EXPECT_EQ(*p, before);
  }
}

TEST(TransformTest, ScreenInfo) {
  config::Config cfg;
  for (double r : {0.0, -3.0, 1.0}) {
    cfg.screen.transformation_ratio = r;
    const ScreenInfo s = MakeScreenInfo(cfg);
    EXPECT_EQ(s.transformation_ratio, 1);
    EXPECT_EQ(s.name, "—");
    EXPECT_EQ(s.meter_energy_unit, "Wh");
    EXPECT_EQ(s.note, "Показания счётчика (вторичная цепь)");
  }
  cfg.screen = {"Ввод 1", 80};
  const ScreenInfo s = MakeScreenInfo(cfg);
  EXPECT_EQ(s.name, "Ввод 1");
  EXPECT_EQ(s.note, "Энергия: Wh × 80 → kWh первичной стороны. Мощность: W × 80 → kW.");
}

TEST(TransformTest, ProfileBlockAtRatio80) {
  const ZonePtr local = PlusFiveThirty();
  ProfileBlock b;
  b.profile_kind = "hourly_load";
  b.period_hint = "период";
  b.hint = "подсказка";
  b.columns = {"0.0.1.0.0.255", "1.0.1.29.0.255", "1.0.1.6.0.255", "1.0.32.27.0.255"};
  b.column_titles = {"x", "y", "z", "1.0.32.27.0.255"};
  b.rows = {{5, {"2026-06-26 15:00:00 +0300", "1250", "7", "230"}}, {6, {"garbled", "1", "2"}}};
  ProfileInterval with;
  with.timestamp = "2026-06-26 15:00:00 +0300";
  with.cumulative_wh = 2500;
  with.consumption_wh = 1250;
  ProfileInterval without;
  without.timestamp_display = "kept";
  without.cumulative_wh = 0.0125;
  b.intervals = {with, without};
  TransformProfileBlock(b, 80, local);

  EXPECT_EQ(b.intervals[0].cumulative_kwh, 200);
  EXPECT_EQ(b.intervals[0].meter_consumption_kwh, 1.25);
  EXPECT_EQ(b.intervals[0].consumption_kwh, 100);
  EXPECT_EQ(b.intervals[0].timestamp_display, "26.06.2026 15:00");
  EXPECT_EQ(b.intervals[1].cumulative_kwh, 0.001);
  EXPECT_FALSE(b.intervals[1].consumption_kwh);
  EXPECT_EQ(b.intervals[1].timestamp_display, "kept");
  EXPECT_EQ(b.column_titles, (std::vector<std::string>{"Время записи", "Активная энергия +A за интервал, Wh",
                                                       "Макс. мощность +A, W", "1.0.32.27.0.255"}));
  EXPECT_EQ(b.rows[0].values, (std::vector<std::string>{"26.06.2026 15:00", "1250", "7", "230"}));
  EXPECT_EQ(b.rows[1].values[0], "garbled");
  EXPECT_EQ(b.hint, "период");
}

TEST(TransformTest, WholeSnapshotLeavesTheClockAlone) {
  config::Config cfg;
  cfg.screen.transformation_ratio = 80;
  Snapshot s;
  DataPoint clock = Reading("0.0.1.0.0.255", "", std::string("06/26/2026 03:04:05 PM"));
  s.groups.clock = clock;
  s.groups.cumulative = {Reading("1.0.1.8.0.255", "Wh", 1000.0)};
  s.groups.instantaneous = {Reading("1.0.32.7.0.255", "V", 230.0)};
  ProfileBlock daily;
  daily.profile_kind = "daily_billing";
  daily.period_hint = "день";
  daily.intervals.push_back({});
  daily.intervals[0].timestamp = "2026-06-26T00:00:00+03:00";
  s.groups.profile_daily = daily;
  ApplySnapshotTransform(s, cfg, PlusFiveThirty());
  EXPECT_EQ(*s.groups.clock, clock);
  EXPECT_EQ((*s.groups.cumulative)[0].value, Value(80.0));
  EXPECT_EQ((*s.groups.instantaneous)[0].value, Value(230.0));
  EXPECT_EQ(s.groups.profile_daily->intervals[0].timestamp_display, "26.06.2026");
  EXPECT_EQ(s.groups.profile_daily->hint, "день");
  EXPECT_EQ(s.screen.transformation_ratio, 80);
  EXPECT_FALSE(s.groups.profile);
}

}  // namespace
}  // namespace orvek::meterdlms::dlmsreader
