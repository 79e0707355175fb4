#include "dlms/datetime.h"

namespace orvek::dlms {
namespace {

using namespace std::chrono;

template <class Clock>
DateTime FieldsOf(time_point<Clock, milliseconds> t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{t - day};
  DateTime dt;
  dt.year = static_cast<uint16_t>(static_cast<int>(ymd.year()));
  dt.month = static_cast<uint8_t>(static_cast<unsigned>(ymd.month()));
  dt.day = static_cast<uint8_t>(static_cast<unsigned>(ymd.day()));
  dt.weekday = static_cast<uint8_t>(weekday{day}.iso_encoding());
  dt.hour = static_cast<uint8_t>(hms.hours().count());
  dt.minute = static_cast<uint8_t>(hms.minutes().count());
  dt.second = static_cast<uint8_t>(hms.seconds().count());
  dt.hundredths = static_cast<uint8_t>(hms.subseconds().count() / 10);
  return dt;
}

}  // namespace

DateTime DateTime::FromBytes(const std::array<uint8_t, 12>& b) {
  DateTime dt;
  dt.year = static_cast<uint16_t>(b[0] << 8 | b[1]);
  dt.month = b[2];
  dt.day = b[3];
  dt.weekday = b[4];
  dt.hour = b[5];
  dt.minute = b[6];
  dt.second = b[7];
  dt.hundredths = b[8];
  dt.deviation = static_cast<int16_t>(static_cast<uint16_t>(b[9] << 8 | b[10]));
  dt.status = b[11];
  return dt;
}

std::array<uint8_t, 12> DateTime::ToBytes() const {
  const auto dev = static_cast<uint16_t>(deviation);
  return {static_cast<uint8_t>(year >> 8),
          static_cast<uint8_t>(year),
          month,
          day,
          weekday,
          hour,
          minute,
          second,
          hundredths,
          static_cast<uint8_t>(dev >> 8),
          static_cast<uint8_t>(dev),
          status};
}

bool DateTime::IsComplete() const {
  if (year == kYearUnspecified || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  return ymd.ok() && (hundredths == kFieldUnspecified || hundredths < 100);
}

base::Result<DateTime> DecodeDateTime(ByteSpan bytes) {
  if (bytes.size() != 12)
    return std::unexpected(base::Errorf("date-time: need 12 bytes, got {}", bytes.size()));
  std::array<uint8_t, 12> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return DateTime::FromBytes(b);
}

base::Result<LocalMillis> LocalFields(const DateTime& dt) {
  if (!dt.IsComplete()) return std::unexpected(base::Error("date-time: not a complete date and time"));
  const local_days day{year_month_day{year{dt.year}, month{dt.month}, std::chrono::day{dt.day}}};
  const int centis = dt.hundredths == kFieldUnspecified ? 0 : dt.hundredths;
  return LocalMillis{day} + hours{dt.hour} + minutes{dt.minute} + seconds{dt.second} +
         milliseconds{centis * 10};
}

base::Result<SysMillis> ToUtc(const DateTime& dt, DeviationSign sign) {
  auto local = LocalFields(dt);
  if (!local) return std::unexpected(local.error());
  if (!dt.has_deviation()) return std::unexpected(base::Error("date-time: deviation not specified"));
  const minutes dev{dt.deviation};
  const auto as_sys = SysMillis{local->time_since_epoch()};
  return sign == DeviationSign::kUtcIsLocalPlusDeviation ? as_sys + dev : as_sys - dev;
}

DateTime FromUtc(SysMillis utc, int16_t deviation_minutes, DeviationSign sign, uint8_t status) {
  const minutes dev{deviation_minutes};
  const SysMillis local = sign == DeviationSign::kUtcIsLocalPlusDeviation ? utc - dev : utc + dev;
  DateTime dt = FieldsOf(local);
  dt.deviation = deviation_minutes;
  dt.status = status;
  return dt;
}

DateTime FromLocal(LocalMillis local, uint8_t status) {
  DateTime dt = FieldsOf(local);
  dt.deviation = kDeviationUnspecified;
  dt.status = status;
  return dt;
}

}  // namespace orvek::dlms
