#include "localtime/localtime.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"

namespace orvek::localtime {
namespace {

using namespace std::chrono;

struct Zone {
  const date::time_zone* tz = nullptr;  // null: fixed offset
  int offset_seconds = 0;
  std::string name;
};

// Never destroyed: every log line asks for the offset, and lines may come until the process ends.
std::mutex& ZoneMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<const Zone>& CurrentSlot() {
  static auto* zone = new std::shared_ptr<const Zone>;
  return *zone;
}

std::shared_ptr<const Zone> SystemZone() {
  try {
    if (const date::time_zone* tz = date::current_zone()) {
      return std::make_shared<const Zone>(Zone{tz, 0, std::string(tz->name())});
    }
  } catch (const std::exception&) {
    // No /etc/localtime: UTC, as the system itself does.
  }
  return std::make_shared<const Zone>(Zone{nullptr, 0, "UTC"});
}

std::shared_ptr<const Zone> Current() {
  std::lock_guard lock(ZoneMutex());
  if (!CurrentSlot()) CurrentSlot() = SystemZone();
  return CurrentSlot();
}

void Install(std::shared_ptr<const Zone> zone) {
  {
    std::lock_guard lock(ZoneMutex());
    CurrentSlot() = std::move(zone);
  }
  base::SetLocalOffsetFunction([](base::SysTime t) { return OffsetAt(t); });
}

Local LocalIn(const Zone& zone, SysTime t) {
  if (!zone.tz) {
    return Local{LocalTime(t.time_since_epoch() + seconds(zone.offset_seconds)), zone.offset_seconds,
                 zone.name};
  }
  const auto info =
      zone.tz->get_info(date::sys_time<nanoseconds>(duration_cast<nanoseconds>(t.time_since_epoch())));
  const auto offset = static_cast<int>(info.offset.count());
  return Local{LocalTime(t.time_since_epoch() + seconds(offset)), offset, info.abbrev};
}

// "2006-01-02 15:04 MST"
std::string FormatNow() {
  const Local l = ToLocal(system_clock::now());
  const auto mins = floor<minutes>(l.time);
  const auto day = floor<days>(mins);
  const year_month_day ymd{day};
  const hh_mm_ss hms{mins - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} {}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), l.abbrev);
}

using base::TrimView;

// A decimal integer with an optional sign, as the offset variable is written. The error texts
// follow the usual number-parser wording.
base::Result<std::int64_t> ParseMinutes(std::string_view s) {
  const std::string quoted = base::Quote(s);
  auto syntax = [&] {
    return std::unexpected(base::Errorf("strconv.Atoi: parsing {}: invalid syntax", quoted));
  };
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return syntax();
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return syntax();
    if (v > (UINT64_MAX - 9) / 10) {
      overflow = true;
    } else {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
  }
  if (overflow || v > static_cast<std::uint64_t>(kMaxOffsetMinutes)) {
    return std::unexpected(base::Errorf("strconv.Atoi: parsing {}: value out of range", quoted));
  }
  return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

}  // namespace

std::string FormatOffsetName(std::int64_t minutes) {
  const std::uint64_t abs =
      minutes < 0 ? 0 - static_cast<std::uint64_t>(minutes) : static_cast<std::uint64_t>(minutes);
  std::string name = fmt::format("UTC{}{}", minutes < 0 ? '-' : '+', abs / 60);
  if (abs % 60 != 0) name += fmt::format(":{:02d}", abs % 60);
  return name;
}

void ApplyOffsetMinutes(std::int64_t minutes) {
  if (minutes > kMaxOffsetMinutes) minutes = kMaxOffsetMinutes;
  if (minutes < -kMaxOffsetMinutes) minutes = -kMaxOffsetMinutes;
  Install(
      std::make_shared<const Zone>(Zone{nullptr, static_cast<int>(minutes * 60), FormatOffsetName(minutes)}));
}

base::Status ApplyZoneName(std::string_view name) {
  try {
    const date::time_zone* tz = date::locate_zone(name);
    Install(std::make_shared<const Zone>(Zone{tz, 0, std::string(name)}));
    return {};
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("unknown time zone {}", name));
  }
}

void ApplySystemZone() { Install(SystemZone()); }

void ApplyFromEnv() {
  const char* offset_env = std::getenv("ORVEK_UTC_OFFSET_MINUTES");
  const std::string_view offset = TrimView(offset_env ? offset_env : "");
  if (!offset.empty()) {
    auto minutes = ParseMinutes(offset);
    if (minutes) {
      ApplyOffsetMinutes(*minutes);
      base::Logf("localtime: offset={:+d}min ({}) now={}", *minutes, FormatOffsetName(*minutes), FormatNow());
      return;
    }
    base::Logf("localtime: ignore ORVEK_UTC_OFFSET_MINUTES={}: {}", base::Quote(offset), minutes.error());
  }
  const char* tz_env = std::getenv("TZ");
  const std::string_view tz = TrimView(tz_env ? tz_env : "");
  if (!tz.empty()) {
    if (auto st = ApplyZoneName(tz); st) {
      base::Logf("localtime: TZ={} now={}", tz, FormatNow());
      return;
    } else {
      base::Logf("localtime: TZ={} load failed: {}", tz, st.error());
    }
  }
  ApplySystemZone();
  base::Logf("localtime: system default now={}", FormatNow());
}

Local ToLocal(SysTime t) { return LocalIn(*Current(), t); }

int OffsetAt(SysTime t) { return LocalIn(*Current(), t).offset_seconds; }

SysTime FromLocal(LocalTime t) {
  const auto zone = Current();
  if (!zone->tz)
    return SysTime(duration_cast<SysTime::duration>(t.time_since_epoch() - seconds(zone->offset_seconds)));
  const auto info = zone->tz->get_info(date::local_time<nanoseconds>(t.time_since_epoch()));
  // unique and ambiguous: the first (earlier) offset; nonexistent: `first` is the offset before the gap.
  const seconds offset = info.first.offset;
  return SysTime(duration_cast<SysTime::duration>(t.time_since_epoch() - offset));
}

std::string ZoneName() { return Current()->name; }

}  // namespace orvek::localtime
