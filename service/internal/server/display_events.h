// What the display reports about the newspaper carousel, and the cloud event log line made of it.
// Internal to the server component.
#pragma once

#include <cstdint>
#include <string>

namespace orvek::server {

// Body of POST /playback/newspaper-event; every member but the first two may be left out.
struct NewspaperEvent {
  std::string event;
  std::string media_object_id;
  std::string widget_id;
  std::string post_id;
  std::int64_t post_index = 0;
  std::int64_t posts_total = 0;
  std::int64_t from_index = 0;
  std::int64_t to_index = 0;
  std::int64_t resume_index = 0;
  std::int64_t next_start_index = 0;
  std::int64_t duration_sec = 0;
  std::int64_t post_time_sec = 0;
  std::int64_t limit = 0;
  std::int64_t remaining_mo_sec = 0;
  std::string reason;
  std::string detail;
};

// The line's text (without the "[media:newspaper] " tag), chosen by the trimmed event; positions
// are printed counted from 1.
std::string FormatNewspaperLog(const NewspaperEvent& e);

}  // namespace orvek::server
