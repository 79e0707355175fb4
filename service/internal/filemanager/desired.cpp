#include "filemanager/desired.h"

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "paths/paths.h"
#include "statejson/statejson.h"

namespace orvek::filemanager {
namespace {

using base::ReadMember;

// Every writer of desired.json in this process goes through here.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

base::Status SaveLocked(Desired& list, base::Clock& clock) {
  if (auto st = paths::EnsureLayout(); !st) return st;
  if (list.version == 0) list.version = kDesiredVersion;
  if (list.updated_at.IsZero()) list.updated_at = base::Timestamp(clock.Now());
  return base::WriteFileAtomic(paths::DesiredPath(), EncodeDesired(list), {.mode = 0644});
}

void Index(const std::vector<DesiredItem>& items, std::map<std::string, const DesiredItem*>& index) {
  for (const auto& item : items) {
    index[item.media_object_id] = &item;
    Index(item.nested_items, index);
  }
}

void Merge(std::vector<DesiredItem>& items, const std::map<std::string, const DesiredItem*>& index) {
  for (auto& item : items) {
    if (auto it = index.find(item.media_object_id); it != index.end()) {
      const DesiredItem& old = *it->second;
      item.cached_media_object_updated_at = old.cached_media_object_updated_at;
      if (!old.media_id.empty() && old.media_id == item.media_id) {
        item.cached_media_updated_at = old.cached_media_updated_at;
      }
    }
    Merge(item.nested_items, index);
  }
}

}  // namespace

const std::vector<DesiredItem>& Desired::Items() const {
  static const std::vector<DesiredItem> none;
  return items ? *items : none;
}

void to_json(nlohmann::ordered_json& j, const DesiredItem& item) {
  j = nlohmann::ordered_json::object();
  j["mediaObjectId"] = item.media_object_id;
  base::PutIfNotEmpty(j, "mediaId", item.media_id);
  j["type"] = item.type;
  if (item.duration_sec != 0) plan::PutSeconds(j, "durationSec", item.duration_sec);
  if (!item.config.empty()) j["config"] = nlohmann::ordered_json(item.config.json());
  if (!item.show_ranges.empty()) j["showRanges"] = item.show_ranges;
  base::PutIfNotEmpty(j, "streamUrl", item.stream_url);
  base::PutIfNotEmpty(j, "minioUrl", item.minio_url);
  base::PutIfNotEmpty(j, "mimeType", item.mime_type);
  base::PutIfNotEmpty(j, "widgetId", item.widget_id);
  if (item.newspaper_limit != 0) j["newspaperLimit"] = item.newspaper_limit;
  j["mediaObjectUpdatedAt"] = item.media_object_updated_at;
  j["mediaUpdatedAt"] = item.media_updated_at;
  j["cachedMediaObjectUpdatedAt"] = item.cached_media_object_updated_at;
  j["cachedMediaUpdatedAt"] = item.cached_media_updated_at;
  j["audit"] = item.audit;
  if (!item.nested_items.empty()) j["nestedItems"] = item.nested_items;
}

void from_json(const nlohmann::json& j, DesiredItem& item) {
  ReadMember(j, "mediaObjectId", item.media_object_id);
  ReadMember(j, "mediaId", item.media_id);
  ReadMember(j, "type", item.type);
  ReadMember(j, "durationSec", item.duration_sec);
  if (auto it = j.find("config"); it != j.end()) item.config = plan::Config(*it);
  ReadMember(j, "showRanges", item.show_ranges);
  ReadMember(j, "streamUrl", item.stream_url);
  ReadMember(j, "minioUrl", item.minio_url);
  ReadMember(j, "mimeType", item.mime_type);
  ReadMember(j, "widgetId", item.widget_id);
  ReadMember(j, "newspaperLimit", item.newspaper_limit);
  ReadMember(j, "mediaObjectUpdatedAt", item.media_object_updated_at);
  ReadMember(j, "mediaUpdatedAt", item.media_updated_at);
  ReadMember(j, "cachedMediaObjectUpdatedAt", item.cached_media_object_updated_at);
  ReadMember(j, "cachedMediaUpdatedAt", item.cached_media_updated_at);
  ReadMember(j, "audit", item.audit);
  ReadMember(j, "nestedItems", item.nested_items);
}

void to_json(nlohmann::ordered_json& j, const Desired& list) {
  j = nlohmann::ordered_json::object();
  j["version"] = list.version;
  j["playerId"] = list.player_id;
  j["playlistId"] = list.playlist_id;
  if (list.schedule) j["schedule"] = *list.schedule;
  j["updatedAt"] = list.updated_at;
  if (list.items) {
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& item : *list.items) j["items"].push_back(item);
  } else {
    j["items"] = nullptr;
  }
}

void from_json(const nlohmann::json& j, Desired& list) {
  ReadMember(j, "version", list.version);
  ReadMember(j, "playerId", list.player_id);
  ReadMember(j, "playlistId", list.playlist_id);
  if (auto it = j.find("schedule"); it != j.end() && !it->is_null())
    list.schedule = it->get<plan::Schedule>();
  ReadMember(j, "updatedAt", list.updated_at);
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    list.items = it->get<std::vector<DesiredItem>>();
  }
}

std::string EncodeDesired(const Desired& list) { return base::DumpIndented(nlohmann::ordered_json(list)); }

base::Result<Desired> DecodeDesired(std::string_view text) { return base::DecodeJson<Desired>(text); }

base::Result<Desired> LoadDesired(base::Clock& clock) {
  return statejson::LoadRecord<Desired>(paths::DesiredPath(), "desired.json", DecodeDesired, clock);
}

base::Status SaveDesired(Desired& list, base::Clock& clock) {
  std::lock_guard lock(WriteMutex());
  return SaveLocked(list, clock);
}

base::Result<Desired> UpdateDesired(const std::function<base::Status(Desired&)>& change, base::Clock& clock) {
  std::lock_guard lock(WriteMutex());
  auto list = LoadDesired(clock);
  if (!list) return list;
  if (auto st = change(*list); !st) return std::unexpected(st.error());
  if (auto st = SaveLocked(*list, clock); !st) return std::unexpected(st.error());
  return list;
}

void MergeCachedTimestamps(Desired* new_list, const Desired& old_list) {
  if (new_list == nullptr || !new_list->items) return;
  std::map<std::string, const DesiredItem*> index;
  Index(old_list.Items(), index);
  Merge(*new_list->items, index);
}

}  // namespace orvek::filemanager
