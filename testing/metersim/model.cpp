#include "metersim/model.h"

#include <algorithm>

namespace orvek::metersim {
namespace {

using namespace std::chrono;
using dlms::Data;
using dlms::DataType;

dlms::Obis O(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  return {{a, b, c, d, e, f}};
}

// Wh of day `d` of a month: its 24 hours of 100 × d + h.
uint64_t DayWh(unsigned d) { return 2400 * uint64_t{d} + 276; }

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

minutes TimeStyle::LocalOffset() const {
  return sign == dlms::DeviationSign::kUtcIsLocalPlusDeviation ? minutes{-deviation} : minutes{deviation};
}

std::optional<SysTime> TimeStyle::Instant(dlms::ByteSpan twelve_bytes) const {
  auto dt = dlms::DecodeDateTime(twelve_bytes);
  if (!dt || !dt->IsComplete()) return std::nullopt;
  if (dt->has_deviation()) {
    auto utc = dlms::ToUtc(*dt, sign);
    if (!utc) return std::nullopt;
    return SysTime(*utc);
  }
  auto local = dlms::LocalFields(*dt);
  if (!local) return std::nullopt;
  return SysTime(local->time_since_epoch() - LocalOffset());
}

uint32_t HourWh(local_time<hours> hour) {
  const local_days day = floor<days>(hour);
  const year_month_day ymd{day};
  return 100 * static_cast<unsigned>(ymd.day()) + static_cast<uint32_t>((hour - day).count());
}

uint64_t EnergyAtStartOf(local_days day) {
  const year_month_day ymd{day};
  uint64_t wh = 0;
  for (year_month m = 1970y / January; m < ymd.year() / ymd.month(); m += months{1}) {
    const uint64_t n = static_cast<unsigned>((m / last).day());
    wh += 1200 * n * (n + 1) + 276 * n;  // its days of 2400 × d + 276
  }
  for (unsigned d = 1; d < static_cast<unsigned>(ymd.day()); ++d) wh += DayWh(d);
  return wh;
}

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

uint32_t ProfileObject::WrittenBy(SysTime now, const TimeStyle& style) const {
  uint32_t n = entries_in_use();
  if (!written_at_period_end) return n;
  const auto clock = std::find_if(columns.begin(), columns.end(), [](const CaptureColumn& c) {
    return c.class_id == dlms::kClassClock && c.attribute == 2;
  });
  if (clock == columns.end()) return n;
  const auto at = static_cast<size_t>(clock - columns.begin());
  // Rows are kept in time order: the unwritten ones are the newest.
  for (; n > 0; --n) {
    const dlms::Data::List& row = rows[n - 1];
    if (at >= row.size()) break;
    const dlms::Data& cell = row[at];
    if (cell.type() != dlms::DataType::kOctetString && cell.type() != dlms::DataType::kDateTime) break;
    const auto stamp = style.Instant(cell.bytes());
    if (!stamp || *stamp + seconds(capture_period) <= now) break;
  }
  return n;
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

ProfileObject HourlyLoadProfile(SysTime end, uint32_t entries, const TimeStyle& style, seconds period) {
  ProfileObject p;
  p.obis = O(1, 0, 99, 1, 0, 255);
  p.columns = {ClockColumn(), RegisterColumn(O(1, 0, 1, 29, 0, 255)), RegisterColumn(O(1, 0, 2, 29, 0, 255))};
  p.capacity = std::max<uint32_t>(entries, 1000);
  if (period <= seconds{0} || period > hours{1} || hours{1} % period != seconds{0}) period = hours{1};
  p.capture_period = static_cast<uint32_t>(period.count());
  const auto parts = static_cast<uint32_t>(hours{1} / period);
  // A share of `wh` for part `i` of `parts`: the earlier parts take the remainder.
  const auto share = [parts](uint32_t wh, uint32_t i) { return wh / parts + (i < wh % parts ? 1 : 0); };
  const minutes offset = style.LocalOffset();
  const local_seconds last_local{floor<seconds>(end + offset).time_since_epoch()};
  const local_seconds last_start =
      floor<hours>(last_local) + (last_local - floor<hours>(last_local)) / period * period;
  for (uint32_t i = entries; i-- > 0;) {
    const local_seconds local = last_start - period * i;
    const SysTime stamp{local.time_since_epoch() - offset};
    const local_time<hours> hour = floor<hours>(local);
    const auto part = static_cast<uint32_t>((local - hour) / period);
    const auto hour_of_day = static_cast<uint32_t>((hour - floor<days>(hour)).count());
    p.Push({Stamp(style, stamp), Data::UInt(DataType::kDoubleLongUnsigned, share(HourWh(hour), part)),
            Data::UInt(DataType::kDoubleLongUnsigned, share(hour_of_day, part))});
  }
  return p;
}

ProfileObject DailyBillingProfile(SysTime end, uint32_t entries, const TimeStyle& style) {
  ProfileObject p;
  p.obis = O(1, 0, 98, 2, 0, 255);
  p.columns = {ClockColumn(), RegisterColumn(O(1, 0, 1, 8, 0, 255))};
  p.capacity = std::max<uint32_t>(entries, 400);
  p.capture_period = 86400;
  const minutes offset = style.LocalOffset();
  const local_days last_local_day{floor<days>(end + offset).time_since_epoch()};
  for (uint32_t i = entries; i-- > 0;) {
    const local_days local = last_local_day - days{i};
    const auto cumulative = static_cast<uint32_t>(EnergyAtStartOf(local));
    p.Push({Stamp(style, SysTime{local.time_since_epoch() - offset}),
            Data::UInt(DataType::kDoubleLongUnsigned, cumulative)});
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
  m.profiles.push_back(HourlyLoadProfile(o.now, o.hourly_entries, o.style, o.load_period));
  m.profiles.push_back(DailyBillingProfile(o.now, o.daily_entries, o.style));

  ProfileObject monthly;
  monthly.obis = O(1, 0, 98, 1, 0, 255);
  monthly.columns = {ClockColumn(), RegisterColumn(O(1, 0, 1, 8, 0, 255)),
                     RegisterColumn(O(1, 0, 1, 8, 1, 255)), RegisterColumn(O(1, 0, 1, 8, 2, 255))};
  monthly.capacity = 36;
  monthly.capture_period = 0;
  const minutes offset = o.style.LocalOffset();
  const year_month_day today{floor<days>(o.now + offset)};
  for (uint32_t i = o.monthly_entries; i-- > 0;) {
    const year_month ym = year_month{today.year(), today.month()} - months{i};
    const local_days start{ym / 1};
    const auto total = static_cast<uint32_t>(EnergyAtStartOf(start));
    monthly.Push({Stamp(o.style, SysTime{start.time_since_epoch() - offset}),
                  Data::UInt(DataType::kDoubleLongUnsigned, total),
                  Data::UInt(DataType::kDoubleLongUnsigned, total / 10 * 6),
                  Data::UInt(DataType::kDoubleLongUnsigned, total - total / 10 * 6)});
  }
  m.profiles.push_back(std::move(monthly));
  return m;
}

}  // namespace orvek::metersim
