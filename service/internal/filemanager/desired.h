// The desired-content list (state/desired.json, version 4): what the cloud wants the player to show,
// item by item, with download addresses, the cloud's time stamps and the time stamps of what the
// player has cached. The sync cycle writes it after each playlist fetch, the content reconcile
// writes back what it cached, an unlink writes an empty list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/timestamp.h"
#include "plan/audit.h"
#include "plan/config.h"
#include "plan/plan.h"

namespace orvek::filemanager {

inline constexpr int kDesiredVersion = 4;

// JSON keys in this order: mediaObjectId, mediaId (when not empty), type, durationSec (when not 0),
// config, showRanges, streamUrl, minioUrl, mimeType, widgetId (each when not empty), newspaperLimit
// (when not 0), the four time stamps (always; unset ones as "0001-01-01T00:00:00Z"), cachedMediaBytes
// (when known), cachedAttractionId (when not empty), audit (always), nestedItems (when not empty).
struct DesiredItem {
  std::string media_object_id;
  std::string media_id;
  std::string type;
  double duration_sec = 0;
  plan::Config config;
  std::vector<plan::ShowRange> show_ranges;
  std::string stream_url;
  std::string minio_url;
  std::string mime_type;
  std::string widget_id;
  int newspaper_limit = 0;
  base::Timestamp media_object_updated_at;
  base::Timestamp media_updated_at;
  // The stamps that the cached content reflects.
  base::Timestamp cached_media_object_updated_at;
  base::Timestamp cached_media_updated_at;
  // The length the cached file (an image, a video or an attraction package) had when its download
  // ended; unknown for a file cached before lengths were kept.
  std::optional<std::uint64_t> cached_media_bytes;
  // Of an attraction: the id of the package it last installed whole, which plays while a newer
  // package of the item has yet to install.
  std::string cached_attraction_id;
  plan::AuditConfig audit;
  std::vector<DesiredItem> nested_items;

  friend bool operator==(const DesiredItem&, const DesiredItem&) = default;
};

// JSON keys in this order: version, playerId, playlistId, schedule (only when present), updatedAt,
// items (null when absent, [] when present and empty).
struct Desired {
  int version = 0;
  std::string player_id;
  std::string playlist_id;
  std::optional<plan::Schedule> schedule;
  base::Timestamp updated_at;
  std::optional<std::vector<DesiredItem>> items;

  // The items, empty when absent.
  const std::vector<DesiredItem>& Items() const;

  friend bool operator==(const Desired&, const Desired&) = default;
};

// Reads desired.json. Missing: empty list. Damaged or undecodable (an unparsable time stamp
// included): set aside as "desired.json.corrupt-<UTC>" and read as empty (an error only when
// setting it aside failed). Any other read error is returned.
base::Result<Desired> LoadDesired(base::Clock& clock = base::RealClock());

// Replaces desired.json. Version 0 becomes 4 and an unset updatedAt becomes now (UTC, to the
// nanosecond), both in `list` itself. Data folders made first; temporary file and rename. Saves
// are serialised across the process.
base::Status SaveDesired(Desired& list, base::Clock& clock = base::RealClock());

// SaveDesired, unless desired.json already holds `list` as it was saved at `saved_at` (the stored
// list's updatedAt): then nothing is written and `list` takes that time. True when it wrote. An
// unchanged playlist is fetched every minute, and rewriting the same list would only wear the disk.
base::Result<bool> SaveDesiredIfChanged(Desired& list, const base::Timestamp& saved_at,
                                        base::Clock& clock = base::RealClock());

// LoadDesired, `change`, SaveDesired under the lock that SaveDesired takes, so a writer that reads
// the list to change it never undoes another writer's save. A load error or an error from `change`
// saves nothing. Returns the saved list. Writers that keep a list across a long pass use this to
// merge into what is on disk at the moment they save. A list that `change` left as it was is not
// written again.
base::Result<Desired> UpdateDesired(const std::function<base::Status(Desired&)>& change,
                                    base::Clock& clock = base::RealClock());

// Copies the cached stamps of `old_list` into `new_list` by mediaObjectId, at every depth of both
// (the old item visited last wins): cachedMediaObjectUpdatedAt always (unset too);
// cachedMediaUpdatedAt and cachedMediaBytes only when the old mediaId is not empty and equals the
// new one. Under that same condition an attraction also keeps what its package's install recorded
// in its config: "attractionId", and "sourceFile" when the new item has none. An attraction's
// cachedAttractionId is copied always. Null `new_list` does nothing.
void MergeCachedTimestamps(Desired* new_list, const Desired& old_list);

// The cached stamps of a list's items by mediaObjectId, nested items included (the item added
// last wins): what MergeCachedTimestamps carries over, without the rest of the items.
class CachedStampIndex {
 public:
  void Add(const DesiredItem& item);
  // MergeCachedTimestamps from the items added.
  void MergeInto(Desired* list) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string media_id;
    base::Timestamp cached_media_object_updated_at;
    base::Timestamp cached_media_updated_at;
    std::optional<std::uint64_t> cached_media_bytes;
    // Of an attraction: config "attractionId" and "sourceFile" as the old item had them.
    std::string attraction_id;
    std::string source_file;
    std::string cached_attraction_id;
  };
  void MergeInto(std::vector<DesiredItem>& items) const;
  std::unordered_map<std::string, Entry> entries_;
};

// The stored list's ids, its time and the cached stamps of its items.
struct StoredStamps {
  std::string player_id;
  std::string playlist_id;
  base::Timestamp updated_at;
  CachedStampIndex stamps;
};
// LoadDesired, keeping of the items only their cached stamps, so that a long list is never held
// whole: a writer that replaces the list with a new one needs no more of the old.
base::Result<StoredStamps> LoadDesiredStamps(base::Clock& clock = base::RealClock());

std::string EncodeDesired(const Desired& list);
base::Result<Desired> DecodeDesired(std::string_view text);

void to_json(nlohmann::ordered_json& j, const DesiredItem& item);
void from_json(const nlohmann::json& j, DesiredItem& item);
void to_json(nlohmann::ordered_json& j, const Desired& list);
void from_json(const nlohmann::json& j, Desired& list);

}  // namespace orvek::filemanager
