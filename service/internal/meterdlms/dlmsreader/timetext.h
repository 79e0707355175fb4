// The text forms in which the reader shows and reads the meter's dates and times:
//   US clock form     06/26/2026 03:04:00 PM (how a meter's date-time is written first)
//   dotted date       26.06.2026; dotted date-time 26.06.2026 15:04:00; dotted minute time
//                     26.06.2026 15:04
//   ISO date          2026-06-26; ISO blank time 2026-06-26 15:00:00, optionally " +0300"
// `local` is the service's zone wherever a text without a zone is read or a time is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

// A US clock text at the start of the trimmed text in the dotted form: the dotted date without a
// time part; else the dotted date-time on a 24-hour clock, seconds "00" when absent. Any other
// text comes back trimmed and unchanged.
std::string FormatMeterDateTime(std::string_view text);
// A US clock text at the start of the trimmed text as a time in `local`; missing parts are 0.
std::optional<Time> ParseMeterDateTime(std::string_view text, const ZonePtr& local);
// The trimmed text up to its first blank as a dotted date: midnight in `local`.
std::optional<Time> ParseDisplayDateTime(std::string_view text, const ZonePtr& local);
// Trimmed; the part inside a leading "{...}"; anything from " UTC" on cut off.
std::string NormalizeLoadProfileTimestamp(std::string_view text);
// The normalised text as an ISO blank time with an offset (in that offset), else without one (UTC).
std::optional<Time> ParseLoadProfileTimestamp(std::string_view text);
// The first that reads the trimmed text: RFC 3339; ParseMeterDateTime; ParseLoadProfileTimestamp;
// an ISO date, blanks and hh:mm:ss found anywhere in the text, as a time in `local`.
std::optional<Time> ParseProfileTimestamp(std::string_view text, const ZonePtr& local);
// The same in the service's zone: the form the energy meter uses for hourly time stamps.
std::optional<Time> ParseProfileTimestamp(std::string_view text);
// A fixed zone "meter" when the normalised text ends with a numeric offset (+0300), else `local`.
ZonePtr MeterLocationFromTimestamp(std::string_view text, const ZonePtr& local);
// ParseProfileTimestamp, then read in `zone` when one is given.
std::optional<Time> ProfileInstantInLocation(std::string_view text, const ZonePtr& zone,
                                             const ZonePtr& local);
// The parsed time in `zone` as a dotted minute time; FormatProfilePeriodDate when it does not parse.
std::string FormatInstantInLocation(std::string_view text, const ZonePtr& zone, const ZonePtr& local);
// FormatInstantInLocation in the text's own zone (MeterLocationFromTimestamp).
std::string FormatLoadProfileTimestampDisplay(std::string_view text, const ZonePtr& local);
// The dotted date of a readable time stamp in its own zone; of a US clock text; else the text
// trimmed.
std::string FormatProfilePeriodDate(std::string_view text, const ZonePtr& local);
// `t` in `local` as a dotted date-time.
std::string FormatRFC3339Local24(SysTime t, const ZonePtr& local);
// "Январь" .. "Декабрь"; any other number "%!Month(<n>)".
std::string RussianMonthName(int month);

std::string DottedDate(const Time& t);
std::string DottedDateTime(const Time& t);
std::string DottedMinuteTime(const Time& t);
std::string IsoDate(const Time& t);

}  // namespace orvek::meterdlms::dlmsreader
