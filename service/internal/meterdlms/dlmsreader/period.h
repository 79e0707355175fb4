// The daily billing profile narrowed to one calendar month, and the hourly load profile narrowed
// to one calendar day and reconciled with that day's total from the daily billing profile.
// `clock_ref` is the meter's time (or the service's when the clock was not read); the period
// reference is the wanted month or day.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "meterdlms/config/config.h"
#include "meterdlms/dlmsreader/profile.h"
#include "meterdlms/dlmsreader/session.h"
#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

// Entries of the daily billing profile that cover the wanted month: 35 for the current month (or a
// later one), 35 + 31 per month back, at most 186.
uint32_t EntriesNeededForMonth(const Time& clock_ref, const Time& month_ref);
// Entries of the hourly profile that cover the wanted day: 28 for today (or later), 28 + 24 per
// calendar day back, at most 500.
uint32_t EntriesNeededForHourlyDay(const Time& clock_ref, const Time& day_ref);
// Entries of the hourly profile that cover the hours from `from` to the meter's time, whole hours
// rounded up, and 4 more (as for a day), at most 500.
uint32_t EntriesNeededSince(const Time& clock_ref, const Time& from);

// The daily billing profile of the month of `month_ref`, with running totals since the first.
ProfileBlock ReadProfileForMonth(Session& session, bool enabled, std::string_view obis,
                                 std::string_view title, uint32_t default_count, const Time& month_ref,
                                 const Time& clock_ref);
// The hourly load profile of the day of `day_ref`, one interval per hour up to `service_now` (the
// player's time): entries of hours that have not yet been are left out, and so is an hour the
// meter has not yet written past. Once that day is over by both `clock_ref` (the meter's) and
// `service_now`, its hours are reconciled with the day's own total in the daily billing profile
// (`daily`, when enabled); otherwise they stay as read. The period hint says which. A meter that
// holds entries (it gave some, or says some are in use) but gave none of that day up to now fails
// the block ("the meter gave no hourly entry of <day> ..."), unless the day is less than two hours
// old by the meter's clock or the player's and the two agree within 15 minutes; a meter that holds
// none leaves the day empty.
//
// With `from` (an hour's start in the meter's zone) only the hours from then on are wanted: the
// profile is read back only as far as they need (EntriesNeededSince), the block holds those hours
// alone, and a day without any of them is no failure.
ProfileBlock ReadProfileForDay(Session& session, bool enabled, std::string_view obis, std::string_view title,
                               uint32_t default_count, const config::ProfileConfig& daily,
                               const Time& day_ref, const Time& clock_ref, SysTime service_now,
                               const std::optional<Time>& from = std::nullopt);

// The pure steps of the two readers above.

// Title, period and hint of a month block; keeps the intervals and rows of that month (each read in
// its own time stamp's zone), sorted, with running totals.
void NarrowToMonth(ProfileBlock& block, std::string_view title, const Time& month_ref, const ZonePtr& local);
// The zone of the first interval whose time stamp ends with a numeric offset, else `local`.
ZonePtr MeterZoneOf(const std::vector<ProfileInterval>& intervals, const ZonePtr& local);
// By time where both time stamps read, else by entry number; stable, O(n log n).
void SortProfileIntervals(std::vector<ProfileInterval>& intervals, const ZonePtr& local);
// One interval per hour of `zone`, in the place where its hour first appeared; intervals without a
// readable time stamp are dropped. Of intervals with the same instant the highest entry number
// wins. With a `capture_period` (seconds) shorter than an hour, the intervals of distinct instants
// within an hour add up to it, under the earliest one's time stamp and entry; otherwise the highest
// entry number of the hour wins. An hour is there only once the meter has written past it: the
// meter's entries reach its end (each entry reaches its time stamp plus the capture period, an hour
// when 0), those given here or as far as `written_until` says (the block's, which sees entries of
// later days too). A period lost in between (a power cut) does not hold an hour back.
std::vector<ProfileInterval> DedupeProfileIntervalsByHour(
    const std::vector<ProfileInterval>& intervals, const ZonePtr& zone, const ZonePtr& local,
    uint32_t capture_period = 0, std::optional<SysTime> written_until = std::nullopt);
// Each interval's cumulative energy becomes the sum of the consumptions up to and including it.
void ApplyPeriodRunningTotals(std::vector<ProfileInterval>& intervals);
// The consumption of the day of `day_ref` (its calendar day in `day_ref`'s zone) in a daily billing
// block (the meter's cumulative register in each interval): the energy between the entry at the
// day's start (the last one taken during the day before, up to the start) and the entry that closes
// the day (the last one taken during the day, up to its end), whatever captures lie between. None
// when either is missing, when they are not one whole day apart (one of them is an extra capture)
// or when the register went down.
std::optional<double> FindDailyConsumptionWh(const ProfileBlock& daily_block, const Time& day_ref,
                                             const ZonePtr& local);
// Scales the hourly consumptions to add up to `daily_wh` when they are 5 % or more apart.
void CalibrateHourlyToDailyWh(std::vector<ProfileInterval>& intervals, double daily_wh);
// Narrows an hourly block to the day of `day_ref` (in the meter's zone), and to no later than
// `not_after` when given, one interval per hour the meter has written past (as far as the block's
// `written_until`), calibrated against `daily_wh` when given, with running totals and minute time
// stamps.
void FinalizeHourlyIntervals(ProfileBlock& block, const Time& day_ref, std::optional<double> daily_wh,
                             const ZonePtr& local, std::optional<SysTime> not_after = std::nullopt);

}  // namespace orvek::meterdlms::dlmsreader
