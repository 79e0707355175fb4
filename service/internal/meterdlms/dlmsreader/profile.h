// Profile tables: a profile-generic object's ring buffer of entries read into a ProfileBlock, with
// the columns shown under their titles and the energy intervals derived from the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meterdlms/dlmsreader/session.h"
#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

struct ProfileRow {
  int64_t index = 0;  // the entry number, counted from 1 in the meter's buffer
  std::vector<std::string> values;

  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

struct ProfileInterval {
  int64_t entry_index = 0;
  std::string timestamp;  // the row's clock cell as read
  std::string timestamp_display;
  // Billing tables: the meter's cumulative register at that entry; load profile: the running sum
  // of the day.
  double cumulative_wh = 0;
  std::optional<double> consumption_wh;  // secondary side; absent when it cannot be derived
  std::optional<double> meter_consumption_kwh;
  double cumulative_kwh = 0;  // primary side
  std::optional<double> consumption_kwh;

  friend bool operator==(const ProfileInterval&, const ProfileInterval&) = default;
};

struct ProfileBlock {
  std::string obis;
  std::string title;
  std::string kind = "profile";
  std::string profile_kind;  // "monthly_billing", "daily_billing", "hourly_load" or "generic"
  std::string period_hint;
  std::string energy_obis;
  std::vector<std::string> columns;  // the shown columns
  std::vector<std::string> column_titles;
  std::vector<ProfileRow> rows;
  std::vector<ProfileInterval> intervals;
  int raw_column_count = 0;
  uint32_t entries_in_use = 0;
  // The load profile's seconds between entries: its attribute 4, or where the meter gives none, the
  // spacing of its entries' time stamps; 0 when not known or not kept. Not in the JSON form: it says
  // how the hours are formed, the intervals show the result.
  uint32_t capture_period = 0;
  // The load profile: how far the meter's entries reach, the newest entry's time stamp plus the
  // capture period (an hour when not known); none without an entry whose time stamp reads. Not in
  // the JSON form.
  std::optional<SysTime> written_until;
  std::string period_ref;  // the month or day the block was narrowed to
  std::string error;
  std::string hint;

  friend bool operator==(const ProfileBlock&, const ProfileBlock&) = default;
};

inline constexpr std::string_view kClockColumn = "0.0.1.0.0.255";
inline constexpr std::string_view kLoadValueColumn = "1.0.1.29.0.255";
// The most energy an hourly entry may hold, in Wh: a gigawatt-hour in one hour is no metering
// point's, while the all-ones "no value" patterns of 32- and 64-bit registers lie above it.
inline constexpr double kMaxHourWh = 1e9;

// Kind and period hint by the profile's logical name.
struct ProfileKindInfo {
  std::string_view kind;
  std::string_view period_hint;
};
ProfileKindInfo ProfileKindOf(std::string_view obis);
// The title of a column; its logical name when it has none.
std::string ColumnTitle(std::string_view obis);

// Which entries to ask for. `start` is the first entry of the range; the read begins at `first`
// (one entry earlier for a billing table, for the first difference) and takes `count` entries.
struct EntryWindow {
  uint32_t start = 1;
  uint32_t first = 1;
  uint32_t count = 0;
};
EntryWindow BillingEntryWindow(uint32_t entries_in_use, uint32_t default_count, uint32_t asked_count);
EntryWindow LoadEntryWindow(uint32_t entries_in_use, uint32_t default_count, uint32_t asked_count);

// Both readers: a capture-objects or entries-in-use read that failed for want of an answer (not
// because the meter keeps no such attribute) fails the block ("capture objects: ...", "entries in
// use: ...").
//
// Reads a billing or generic table; `asked_count` 0 means `default_count` (else 12).
ProfileBlock ReadProfile(Session& session, bool enabled, std::string_view obis, std::string_view title,
                         uint32_t default_count, uint32_t asked_count);
// Reads the hourly load profile; `asked_count` 0 means `default_count` (else 28), counted in hours:
// a profile whose capture period is shorter than an hour is asked for as many entries as those
// hours hold. A capture-period read that failed for want of an answer fails the block ("capture
// period: ..."). A meter that gives no capture period (it refuses the attribute, or answers 0) has
// it told by the spacing of the entries' time stamps (CapturePeriodFromStamps), logged; where
// that tells nothing either, the block fails ("capture period: <why>, and the time stamps of the
// <n> entries read do not tell it"). Where the capture objects name the clock and value columns,
// an entry that is not a date-time and a number of Wh from 0 to kMaxHourWh fails the block
// ("entry <n>: ...").
ProfileBlock ReadLoadProfile(Session& session, std::string_view obis, std::string_view title,
                             uint32_t default_count, uint32_t asked_count);

// The seconds between a profile's entries as their time stamps tell it (`intervals` in entry
// order): the most frequent spacing between neighbouring entries (the shorter on a tie), when it
// occurs at least twice and is an hour or more or divides the hour. A power cut's gap or an extra
// capture between the regular ones changes nothing; none otherwise.
std::optional<uint32_t> CapturePeriodFromStamps(const std::vector<ProfileInterval>& intervals,
                                                const ZonePtr& local);

// Intervals of a billing table: the cumulative energy of each numeric row and the difference to
// the previous numeric row (absent when negative). `rows` carry one cell per capture column.
std::vector<ProfileInterval> DeriveProfileIntervals(const std::vector<std::string>& capture_columns,
                                                    const std::vector<ProfileRow>& rows,
                                                    const ZonePtr& local);
// Intervals of the load profile: each numeric row's energy, summed per day of its time stamp.
std::vector<ProfileInterval> DeriveLoadProfileIntervals(const std::vector<std::string>& capture_columns,
                                                        const std::vector<ProfileRow>& rows,
                                                        std::string_view value_column, const ZonePtr& local);

}  // namespace orvek::meterdlms::dlmsreader
