// The cloud's playlist as the desired-content list: which media objects become items, which
// fields they carry and from where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "filemanager/desired.h"
#include "plan/plan.h"
#include "playerapi/records.h"

namespace orvek::sync {

// The object's type lower-cased when it is one of image, video, stream, playlist, newspaper and
// attraction; "" otherwise (blanks are not removed first).
std::string MapMOType(std::string_view type);

// The show ranges with blanks removed from both ends of each bound, in order.
std::vector<plan::ShowRange> ShowRangesFromMediaObject(const std::vector<playerapi::ShowRange>& ranges);

// The time in UTC; unset stays unset.
base::Timestamp UTCTimeFromMO(const base::Timestamp& t);

// One object as an item, or nothing when it can't be used (skipped newspapers, attractions and
// nested playlists leave a service log line, or with `notes` a line there to be logged later).
// `nested`: the object lies inside a playlist.
std::optional<filemanager::DesiredItem> DesiredItemFromMediaObject(bool nested, const playerapi::MediaObject& mo,
                                                                   std::vector<std::string>* notes = nullptr);
// The usable objects as items, in order: top level, and inside a playlist.
std::vector<filemanager::DesiredItem> DesiredItemsFromMediaObjects(
    const std::vector<playerapi::MediaObject>& objects);
std::vector<filemanager::DesiredItem> DesiredItemsFromNestedMediaObjects(
    const std::vector<playerapi::MediaObject>& objects, std::vector<std::string>* notes = nullptr);

// The desired-content document of `playlist` for `player_id`: version 4, no schedule, updatedAt
// unset, items null when none qualified.
filemanager::Desired DesiredFromPlaylist(std::string_view player_id, const playerapi::Playlist& playlist);
// The same of the playlist `playlist_id` whose usable objects became `items`.
filemanager::Desired DesiredFromPlaylist(std::string_view player_id, std::string playlist_id,
                                         std::vector<filemanager::DesiredItem> items);

}  // namespace orvek::sync
