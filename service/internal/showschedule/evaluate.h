// Evaluation of a show-schedule graph at a moment: which slot is active, the window label and
// the next daily boundary. Calendar dates and times of day are read in the given zone, and day
// arithmetic is done on calendar days there, so days with a clock change are right. Pure
// computation: nothing here fails, blocks or caches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "showschedule/graph.h"
#include "showschedule/zone.h"

namespace orvek::showschedule {

// A time of day. hour is 24 only for the end time 24:00.
struct HMS {
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const HMS&, const HMS&) = default;
};

// One or two digits of hour, a colon, two digits of minute and optionally a colon and two digits
// of second, at the start of the trimmed text; anything after that is ignored. Hour 0-23,
// minute and second 0-59; with `end` set, 24:00 and 24:00:00 as well.
std::optional<HMS> ParseHMS(std::string_view text, bool end);

// Both times are non-blank after trimming.
bool Configured(std::string_view start, std::string_view end);

// Whether the daily window is open at `t`: start <= t < end on t's calendar day, end 24:00
// being the next midnight. No wrap past midnight, so an end at or before the start never opens.
// A window that is not configured, or whose times don't parse, is open all day.
bool WithinPlayingHours(std::string_view start, std::string_view end, SysTime t, const Zone& zone);

// Whether local playing hours limit playback: both times parse and the end comes after the start.
// Hours that are not set or can't be read, or an end at or before the start, leave it on all day.
bool LocalHoursLimit(std::string_view start, std::string_view end);

// Whether local mode plays at `t`: always when the hours don't limit playback, else within them.
bool LocalHoursOpen(std::string_view start, std::string_view end, SysTime t, const Zone& zone);

struct Boundary {
  SysTime at;
  bool is_start = false;
};

// The next boundary of one daily window at `t`: its end while it is open, its start later today,
// else its start tomorrow. None unless both times parse.
std::optional<Boundary> NextTransition(std::string_view start, std::string_view end, SysTime t,
                                       const Zone& zone);

// Whether one slot is active at `t`: date range (inclusive; a bound that does not parse closes the
// slot for good), weekday list and daily window.
bool SlotActiveAt(const Slot& slot, SysTime t, const Zone& zone);

// The slot that plays at `t`: among active slots with a playlist, the highest z, then the
// greatest id byte by byte, then the earliest in the list. Null when none; points into `graph`.
const Slot* ActiveSlot(const Graph& graph, SysTime t, const Zone& zone);

// "<playlist> <start>–<end>" for a timed slot (en dash), else the playlist id; stored texts as
// they are.
std::string SlotLabel(const Slot& slot);

struct PlaybackState {
  bool active = false;
  std::string playlist_id;
  std::string label;
  friend bool operator==(const PlaybackState&, const PlaybackState&) = default;
};

// The active slot's state at `t`, or inactive with empty texts.
PlaybackState PlaybackStateAt(const Graph& graph, SysTime t, const Zone& zone);

}  // namespace orvek::showschedule
