#include "filemanager/desired.h"

#include <algorithm>
#include <mutex>
#include <spanstream>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_stream.h"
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

// The list without its items, which are written and read one at a time.
nlohmann::ordered_json Head(const Desired& list) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = list.version;
  j["playerId"] = list.player_id;
  j["playlistId"] = list.playlist_id;
  if (list.schedule) j["schedule"] = *list.schedule;
  j["updatedAt"] = list.updated_at;
  j["items"] = nullptr;
  return j;
}

base::Status WriteDesired(const Desired& list, const base::TextSink& write) {
  return base::DumpIndentedWithList(Head(list), list.items, write);
}

base::Status SaveLocked(Desired& list, base::Clock& clock) {
  if (auto st = paths::EnsureLayout(); !st) return st;
  if (list.version == 0) list.version = kDesiredVersion;
  if (list.updated_at.IsZero()) list.updated_at = base::Timestamp(clock.Now());
  return base::WriteFileAtomicWith(paths::DesiredPath(),
                                   [&](const base::TextSink& write) { return WriteDesired(list, write); },
                                   {.mode = 0644});
}

// desired.json holds exactly what saving `list` would write (read, never written).
bool HoldsAlready(const Desired& list) {
  if (list.version == 0 || list.updated_at.IsZero()) return false;
  auto same = base::FileHolds(paths::DesiredPath(),
                              [&](const base::TextSink& write) { return WriteDesired(list, write); });
  return same && *same;
}

// Decodes desired.json handing each top-level item to `item` as it is read; `items_started` runs
// when the list has an item array (even an empty one). The returned list has no items.
Desired DecodeStreamed(std::istream& text, const std::function<void()>& items_started,
                       const std::function<void(DesiredItem&&)>& item) {
  nlohmann::json head = base::ParseWithStreamedArray(
      text, "items", items_started, [&](nlohmann::json&& element) { item(element.get<DesiredItem>()); },
      plan::ItemShape());
  return head.get<Desired>();
}

template <class Fn>
base::Result<Desired> Decoding(Fn&& decode) {
  try {
    return decode();
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}

// The list read from `in`, which a file can be without ever being held whole.
base::Result<Desired> DecodeDesiredFrom(std::istream& in) {
  return Decoding([&] {
    std::optional<std::vector<DesiredItem>> items;
    // Room for about as many items as the text can hold (each item this service writes takes at
    // least this many bytes), so a long list is not copied over again and again while it grows.
    constexpr std::size_t kItemBytesAtLeast = 300;
    const auto start = in.tellg();
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg() - start, 0));
    in.seekg(start);
    auto started = [&] { items.emplace().reserve(size / kItemBytesAtLeast); };
    Desired list = DecodeStreamed(in, started, [&](DesiredItem&& item) { items->push_back(std::move(item)); });
    if (items) list.items = std::move(items);
    return list;
  });
}

}  // namespace

void CachedStampIndex::Add(const DesiredItem& item) {
  Entry entry{item.media_id, item.cached_media_object_updated_at, item.cached_media_updated_at,
              item.cached_media_bytes};
  if (item.type == "attraction") {
    entry.attraction_id = plan::ConfigString(item.config, "attractionId");
    entry.source_file = plan::ConfigString(item.config, "sourceFile");
    entry.cached_attraction_id = item.cached_attraction_id;
  }
  entries_[item.media_object_id] = std::move(entry);
  for (const auto& nested : item.nested_items) Add(nested);
}

void CachedStampIndex::MergeInto(std::vector<DesiredItem>& items) const {
  for (auto& item : items) {
    if (auto it = entries_.find(item.media_object_id); it != entries_.end()) {
      const Entry& old = it->second;
      item.cached_media_object_updated_at = old.cached_media_object_updated_at;
      // What plays until the item's package installs, whichever package that is.
      if (item.type == "attraction") item.cached_attraction_id = old.cached_attraction_id;
      if (!old.media_id.empty() && old.media_id == item.media_id) {
        item.cached_media_updated_at = old.cached_media_updated_at;
        item.cached_media_bytes = old.cached_media_bytes;
        // The same package file: the cloud's list never names the id its install found (only the
        // install can tell it), and without it the package would be installed again.
        if (item.type == "attraction") {
          if (!old.attraction_id.empty()) item.config.SetString("attractionId", old.attraction_id);
          if (!old.source_file.empty() && plan::ConfigString(item.config, "sourceFile").empty())
            item.config.SetString("sourceFile", old.source_file);
        }
      }
    }
    MergeInto(item.nested_items);
  }
}

void CachedStampIndex::MergeInto(Desired* list) const {
  if (list != nullptr && list->items) MergeInto(*list->items);
}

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
  if (!item.config.empty()) j["config"] = item.config.Raw();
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
  if (item.cached_media_bytes) j["cachedMediaBytes"] = *item.cached_media_bytes;
  base::PutIfNotEmpty(j, "cachedAttractionId", item.cached_attraction_id);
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
  if (auto it = j.find("cachedMediaBytes"); it != j.end() && !it->is_null())
    item.cached_media_bytes = it->get<std::uint64_t>();
  ReadMember(j, "cachedAttractionId", item.cached_attraction_id);
  ReadMember(j, "audit", item.audit);
  ReadMember(j, "nestedItems", item.nested_items);
}

void to_json(nlohmann::ordered_json& j, const Desired& list) {
  j = Head(list);
  if (list.items) j["items"] = *list.items;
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

std::string EncodeDesired(const Desired& list) {
  return base::CollectText([&](const base::TextSink& write) { return WriteDesired(list, write); });
}

base::Result<Desired> DecodeDesired(std::string_view text) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  return DecodeDesiredFrom(in);
}

base::Result<Desired> LoadDesired(base::Clock& clock) {
  return statejson::LoadRecord<Desired>(paths::DesiredPath(), "desired.json", DecodeDesiredFrom, clock);
}

base::Result<StoredStamps> LoadDesiredStamps(base::Clock& clock) {
  StoredStamps out;
  auto decode = [&](std::istream& text) -> base::Result<Desired> {
    auto head = Decoding([&] {
      return DecodeStreamed(
          text, [] {}, [&](DesiredItem&& item) { out.stamps.Add(item); });
    });
    // A list that does not decode is set aside: nothing read from it counts.
    if (!head) out.stamps = CachedStampIndex();
    return head;
  };
  auto head = statejson::LoadRecord<Desired>(paths::DesiredPath(), "desired.json", decode, clock);
  if (!head) return std::unexpected(head.error());
  out.player_id = std::move(head->player_id);
  out.playlist_id = std::move(head->playlist_id);
  out.updated_at = head->updated_at;
  return out;
}

base::Status SaveDesired(Desired& list, base::Clock& clock) {
  std::lock_guard lock(WriteMutex());
  return SaveLocked(list, clock);
}

base::Result<bool> SaveDesiredIfChanged(Desired& list, const base::Timestamp& saved_at, base::Clock& clock) {
  std::lock_guard lock(WriteMutex());
  if (list.updated_at.IsZero() && !saved_at.IsZero()) {
    if (list.version == 0) list.version = kDesiredVersion;
    list.updated_at = saved_at;
    if (HoldsAlready(list)) return false;
    list.updated_at = base::Timestamp();
  }
  if (auto st = SaveLocked(list, clock); !st) return std::unexpected(st.error());
  return true;
}

base::Result<Desired> UpdateDesired(const std::function<base::Status(Desired&)>& change, base::Clock& clock) {
  std::lock_guard lock(WriteMutex());
  auto list = LoadDesired(clock);
  if (!list) return list;
  if (auto st = change(*list); !st) return std::unexpected(st.error());
  if (HoldsAlready(*list)) return list;
  if (auto st = SaveLocked(*list, clock); !st) return std::unexpected(st.error());
  return list;
}

void MergeCachedTimestamps(Desired* new_list, const Desired& old_list) {
  if (new_list == nullptr || !new_list->items) return;
  CachedStampIndex index;
  for (const auto& item : old_list.Items()) index.Add(item);
  index.MergeInto(new_list);
}

}  // namespace orvek::filemanager
