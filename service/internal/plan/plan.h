// The playback plan (state/plan.json, version 4): the one document that tells the display what to
// play. The content reconcile rewrites it on every pass in cloud mode; the local editor writes it
// in local mode; the local API reads it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "plan/audit.h"
#include "plan/config.h"

namespace orvek::plan {

inline constexpr int kVersion = 4;

// "startTime", "endTime" (left out when empty), "active" (left out when false).
struct Schedule {
  std::string start_time;
  std::string end_time;
  bool active = false;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// A date range (YYYY-MM-DD, both ends included) in which an item may play; both keys always written.
struct ShowRange {
  std::string from;
  std::string to;

  friend bool operator==(const ShowRange&, const ShowRange&) = default;
};

// One plan item. JSON keys in this order: index, mediaObjectId, mediaId (when not empty), type,
// localPath (always), durationSec (when not 0), streamUrl, config, showRanges,
// mediaObjectUpdatedAt, mediaUpdatedAt (each when not empty), audit (always), nestedItems (when not
// empty).
struct Item {
  int index = 0;
  std::string media_object_id;
  std::string media_id;
  // "image", "video", "stream", "playlist", "newspaper" or "attraction".
  std::string type;
  // image/video: the cached file; stream: the address; newspaper: the widget's cache folder;
  // attraction: the package folder.
  std::string local_path;
  double duration_sec = 0;
  std::string stream_url;
  Config config;
  std::vector<ShowRange> show_ranges;
  // RFC 3339 in UTC with "Z", nanosecond fraction without trailing zeros; empty when unknown.
  std::string media_object_updated_at;
  std::string media_updated_at;
  AuditConfig audit;
  // A playlist's items (one level).
  std::vector<Item> nested_items;

  friend bool operator==(const Item&, const Item&) = default;
};

// JSON keys in this order: version, playerId, playlistId, schedule (only when present), items.
struct Document {
  int version = 0;
  std::string player_id;
  std::string playlist_id;
  std::optional<Schedule> schedule;
  // Written as null when absent (a reconcile plan with nothing ready) and as [] when present but
  // empty (the cleared local plan).
  std::optional<std::vector<Item>> items;

  // The items, empty when absent.
  const std::vector<Item>& Items() const;

  friend bool operator==(const Document&, const Document&) = default;
};

// Reads plan.json. Missing: empty document. Damaged or undecodable: set aside as
// "plan.json.corrupt-<UTC>" and read as empty (an error only when setting it aside failed). Any other
// read error is returned.
base::Result<Document> Load(base::Clock& clock = base::RealClock());
// Load, keeping only the top-level items for which `keep` holds (each is decoded and judged on its
// own), so a reader that needs a few items of a long plan never holds the rest.
base::Result<Document> LoadWhere(const std::function<bool(const Item&)>& keep,
                                 base::Clock& clock = base::RealClock());

// Replaces plan.json with `doc` as it is (the version is not filled in): data folders made first,
// then JSON indented by two spaces plus a newline, written through a temporary file and a rename.
// Saves are serialised across the process, so writers never collide on the temporary file.
base::Status Save(const Document& doc);

// Save for a plan whose items come one at a time from `next` (nothing after the last), so a plan of
// thousands of items never exists whole: `head` gives the other fields (its items are not used),
// and "items" is null when `next` gives none.
base::Status SaveEach(const Document& head, const std::function<std::optional<Item>()>& next);

// Items handed out one at a time, nothing after the last.
using ItemSource = std::function<std::optional<Item>()>;
// SaveEach, unless plan.json already holds exactly that plan: the plan of a pass over an unchanged
// playlist is the one on disk, and rewriting it every pass would only wear the disk. `items` gives
// a fresh sequence of the plan's items each time it is called: once to compare, once more to
// write. True when it wrote.
base::Result<bool> SaveEachIfChanged(const Document& head, const std::function<ItemSource()>& items);

// Load, `change`, Save under the same lock as Save, so a writer that reads the plan to change it
// never undoes another writer's save. A load error or an error from `change` saves nothing.
base::Result<Document> Update(const std::function<base::Status(Document&)>& change,
                              base::Clock& clock = base::RealClock());

// Version 4, both ids non-empty, at least one item, every top-level item valid.
bool Valid(const Document& doc);
// The same with the ids allowed to be empty (local mode).
bool ValidLocal(const Document& doc);
// ValidLocal, and every top-level item's files are on disk (image/video: something at localPath;
// attraction: manifest.json in its folder; playlist: each nested item so).
bool InventoryOK(const Document& doc);
// The files and folders InventoryOK looks for on disk, each once; nothing when the document fails
// InventoryOK whatever is on disk.
std::optional<std::vector<std::filesystem::path>> InventoryFiles(const Document& doc);

// What readers of the stored plan most often want to know of it.
struct Summary {
  bool valid = false;                                                 // Valid
  bool valid_local = false;                                           // ValidLocal
  std::optional<std::vector<std::filesystem::path>> inventory_files;  // InventoryFiles
};
Summary Summarize(const Document& doc);
// The summary of the plan that Save or Update of this process wrote last, while plan.json is still
// the file it wrote (same device, inode, size and times); null otherwise. A reader learns it without
// reading a plan of thousands of items again.
std::shared_ptr<const Summary> SavedSummary();

// Why the last save of plan.json by this process failed; "" when it succeeded (or none was made).
// The plan on disk is then an older one, which goes on playing: a reader says so rather than take
// it for the plan this process meant to write.
std::string SaveFailure();

// The first item whose mediaObjectId equals the trimmed `media_object_id`, top-level items each
// followed by their nested items. Empty id: not found.
std::optional<Item> FindItem(const Document& doc, std::string_view media_object_id);
// The mediaId of FindItem's item, else "".
std::string MediaIDForObject(const Document& doc, std::string_view media_object_id);

// JSON text of plan.json for `doc`, and its decoding.
std::string Encode(const Document& doc);
base::Result<Document> Decode(std::string_view text);

// JSON forms, for records that embed plan parts (the desired-content list).
void to_json(nlohmann::ordered_json& j, const Schedule& s);
void from_json(const nlohmann::json& j, Schedule& s);
void to_json(nlohmann::ordered_json& j, const ShowRange& r);
void from_json(const nlohmann::json& j, ShowRange& r);
void to_json(nlohmann::ordered_json& j, const AuditConfig& a);
void from_json(const nlohmann::json& j, AuditConfig& a);
void to_json(nlohmann::ordered_json& j, const Item& item);
void from_json(const nlohmann::json& j, Item& item);
void to_json(nlohmann::ordered_json& j, const Document& doc);
void from_json(const nlohmann::json& j, Document& doc);

// A number of seconds as JSON: a whole value as an integer (60, not 60.0), else a double.
void PutSeconds(nlohmann::ordered_json& j, const char* key, double seconds);

}  // namespace orvek::plan
