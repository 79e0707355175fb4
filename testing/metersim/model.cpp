#include "metersim/model.h"

namespace orvek::metersim {
namespace {

using namespace std::chrono;
using dlms::Data;
using dlms::DataType;

dlms::Obis O(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  return {{a, b, c, d, e, f}};
}

// The meter's local time is UTC moved by this much.
minutes LocalOffset(const TimeStyle& s) {
  return s.sign == dlms::DeviationSign::kUtcIsLocalPlusDeviation ? minutes{-s.deviation}
                                                                 : minutes{s.deviation};
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

uint32_t Pick(uint32_t seed, int64_t key, uint32_t lo, uint32_t span) {
  return lo + static_cast<uint32_t>(Mix(static_cast<uint64_t>(key) * 1315423911ULL + seed) % span);
}

Data Stamp(const TimeStyle& style, SysTime utc) { return Data::OctetString(style.Encode(utc)); }

RegisterObject Reg(dlms::Obis obis, Data value, int8_t scaler, uint8_t unit) {
  RegisterObject r;
  r.obis = obis;
  r.value = std::move(value);
  r.scaler = scaler;
  r.unit = unit;
  return r;
}

CaptureColumn ClockColumn() { return {dlms::kClassClock, O(0, 0, 1, 0, 0, 255), 2, 0}; }
CaptureColumn RegisterColumn(dlms::Obis obis) { return {dlms::kClassRegister, obis, 2, 0}; }

}  // namespace

dlms::Bytes TimeStyle::Encode(SysTime t) const {
  dlms::DateTime dt = dlms::FromUtc(floor<milliseconds>(t), deviation, sign, status);
  if (omit_deviation) dt.deviation = dlms::kDeviationUnspecified;
  const auto b = dt.ToBytes();
  return dlms::Bytes(b.begin(), b.end());
}

void ProfileObject::Push(dlms::Data::List row) {
  rows.push_back(std::move(row));
  while (capacity > 0 && rows.size() > capacity) rows.pop_front();
}

RegisterObject* MeterModel::FindRegister(const dlms::Obis& obis) {
  for (auto& r : registers) {
    if (r.obis == obis) return &r;
  }
  return nullptr;
}

ProfileObject* MeterModel::FindProfile(const dlms::Obis& obis) {
  for (auto& p : profiles) {
    if (p.obis == obis) return &p;
  }
  return nullptr;
}

SysTime MeterModel::Now() const { return (clock.fixed ? *clock.fixed : system_clock::now()) + clock.offset; }

ProfileObject HourlyLoadProfile(SysTime end, uint32_t entries, const TimeStyle& style, uint32_t seed) {
  ProfileObject p;
  p.obis = O(1, 0, 99, 1, 0, 255);
  p.columns = {ClockColumn(), RegisterColumn(O(1, 0, 1, 29, 0, 255)), RegisterColumn(O(1, 0, 2, 29, 0, 255))};
  p.capacity = std::max<uint32_t>(entries, 1000);
  p.capture_period = 3600;
  const minutes offset = LocalOffset(style);
  const auto last_local_hour = floor<hours>(end + offset);
  for (uint32_t i = entries; i-- > 0;) {
    const auto local = last_local_hour - hours{i};
    const int64_t key = local.time_since_epoch().count() / 3600;
    p.Push({Stamp(style, local - offset),
            Data::UInt(DataType::kDoubleLongUnsigned, Pick(seed, key, 150, 900)),
            Data::UInt(DataType::kDoubleLongUnsigned, Pick(seed + 7, key, 0, 40))});
  }
  return p;
}

ProfileObject DailyBillingProfile(SysTime end, uint32_t entries, const TimeStyle& style, uint32_t seed) {
  ProfileObject p;
  p.obis = O(1, 0, 98, 2, 0, 255);
  p.columns = {ClockColumn(), RegisterColumn(O(1, 0, 1, 8, 0, 255))};
  p.capacity = std::max<uint32_t>(entries, 400);
  p.capture_period = 86400;
  const minutes offset = LocalOffset(style);
  const auto last_local_day = floor<days>(end + offset);
  const auto first = last_local_day - days{entries > 0 ? entries - 1 : 0};
  uint64_t cumulative = 5'000'000 + static_cast<uint64_t>(first.time_since_epoch().count() % 1000) * 10'000;
  for (uint32_t i = entries; i-- > 0;) {
    const auto local = last_local_day - days{i};
    cumulative += Pick(seed, local.time_since_epoch().count() / 86400, 8'000, 8'000);
    p.Push({Stamp(style, local - offset), Data::UInt(DataType::kDoubleLongUnsigned, cumulative)});
  }
  return p;
}

MeterModel DefaultMeter(const DefaultMeterOptions& o) {
  MeterModel m;
  m.clock.fixed.reset();
  m.clock.offset = duration_cast<seconds>(o.now - system_clock::now());
  m.clock.style = o.style;
  const auto u32 = [](uint32_t v) { return Data::UInt(DataType::kDoubleLongUnsigned, v); };
  const auto u16 = [](uint16_t v) { return Data::UInt(DataType::kLongUnsigned, v); };
  m.registers = {
      Reg(O(1, 0, 1, 8, 0, 255), u32(12'345'678), 0, 30), Reg(O(1, 0, 1, 7, 0, 255), u32(1'500), 0, 27),
      Reg(O(1, 0, 14, 7, 0, 255), u16(5'000), -2, 44),    Reg(O(1, 0, 32, 7, 0, 255), u16(2'301), -1, 35),
      Reg(O(1, 0, 52, 7, 0, 255), u16(2'298), -1, 35),    Reg(O(1, 0, 72, 7, 0, 255), u16(2'305), -1, 35),
      Reg(O(1, 0, 31, 7, 0, 255), u16(652), -2, 33),      Reg(O(1, 0, 51, 7, 0, 255), u16(548), -2, 33),
      Reg(O(1, 0, 71, 7, 0, 255), u16(731), -2, 33),
  };
  m.profiles.push_back(HourlyLoadProfile(o.now, o.hourly_entries, o.style, o.seed));
  m.profiles.push_back(DailyBillingProfile(o.now, o.daily_entries, o.style, o.seed));

  ProfileObject monthly;
  monthly.obis = O(1, 0, 98, 1, 0, 255);
  monthly.columns = {ClockColumn(), RegisterColumn(O(1, 0, 1, 8, 0, 255)),
                     RegisterColumn(O(1, 0, 1, 8, 1, 255)), RegisterColumn(O(1, 0, 1, 8, 2, 255))};
  monthly.capacity = 36;
  monthly.capture_period = 0;
  const minutes offset = LocalOffset(o.style);
  const year_month_day today{floor<days>(o.now + offset)};
  uint64_t total = 4'000'000;
  for (uint32_t i = o.monthly_entries; i-- > 0;) {
    const year_month ym = year_month{today.year(), today.month()} - months{i};
    const local_days start{ym / 1};
    total += Pick(o.seed, static_cast<int64_t>(start.time_since_epoch().count()), 200'000, 100'000);
    const SysTime stamp = sys_days{start.time_since_epoch()} - offset;
    monthly.Push({Stamp(o.style, stamp),
                  Data::UInt(DataType::kDoubleLongUnsigned, static_cast<uint32_t>(total)),
                  Data::UInt(DataType::kDoubleLongUnsigned, static_cast<uint32_t>(total * 6 / 10)),
                  Data::UInt(DataType::kDoubleLongUnsigned, static_cast<uint32_t>(total - total * 6 / 10))});
  }
  m.profiles.push_back(std::move(monthly));
  return m;
}

}  // namespace orvek::metersim
