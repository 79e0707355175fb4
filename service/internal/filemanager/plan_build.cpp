// The plan of the ready items and the keep-sets of cache pruning.
#include <system_error>

#include "attraction/package.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "cachegc/widget_folder.h"
#include "filemanager/reconcile.h"
#include "newspapercache/cache.h"
#include "paths/paths.h"

namespace orvek::filemanager::internal {
namespace {

namespace fs = std::filesystem;

std::string Stamp(const base::Timestamp& t) {
  return t.IsZero() ? std::string() : base::FormatRFC3339Nano(t.time());
}

plan::Item ReadyPlanItem(const DesiredItem& d, int index, const Dirs& dirs) {
  plan::Item item;
  item.index = index;
  item.media_object_id = d.media_object_id;
  item.media_id = d.media_id;
  item.type = d.type;
  item.duration_sec = d.duration_sec;
  item.config = d.config;
  item.show_ranges = d.show_ranges;
  item.audit = d.audit;
  item.media_object_updated_at = Stamp(d.media_object_updated_at);
  item.media_updated_at = Stamp(d.media_updated_at);
  if (d.type == "image" || d.type == "video") {
    if (auto path = MediaCachePath(d, dirs)) item.local_path = path->string();
  } else if (d.type == "stream") {
    item.stream_url = d.stream_url;
    item.local_path = d.stream_url;
  } else if (d.type == "playlist") {
    for (std::size_t j = 0; j < d.nested_items.size(); ++j) {
      const DesiredItem& nested = d.nested_items[j];
      if (nested.type == "playlist" || !ItemReady(nested, dirs)) continue;
      item.nested_items.push_back(ReadyPlanItem(nested, static_cast<int>(j), dirs));
    }
  } else if (d.type == "newspaper") {
    if (auto dir = newspapercache::WidgetDir(NewspaperWidgetID(d))) item.local_path = dir->string();
  } else if (d.type == "attraction") {
    const std::string id = PlayingAttractionID(d, dirs);
    if (auto dir = AttractionFolder(id, dirs)) item.local_path = dir->string();
    item.config.SetString("attractionId", id);
    if (std::string source = plan::ConfigString(d.config, "sourceFile"); !source.empty()) {
      item.config.SetString("sourceFile", source);
    }
  }
  return item;
}

void Collect(const std::vector<DesiredItem>& items, const Dirs& dirs, KeepSets& keep) {
  for (const auto& item : items) {
    if (item.type == "image" || item.type == "video") {
      if (std::string name = MediaFileName(item); !name.empty()) keep.media.insert(std::move(name));
    } else if (item.type == "attraction") {
      if (auto package = AttractionPackagePath(item, dirs)) keep.media.insert(package->filename().string());
    } else if (item.type == "newspaper") {
      const std::string widget = NewspaperWidgetID(item);
      auto folder = cachegc::WidgetFolderName(widget);
      if (folder) {
        keep.widgets.insert(*folder);
        if (auto posts = newspapercache::LoadCachedPosts(widget)) {
          for (const auto& name : newspapercache::ReferencedImageFileNames(*posts)) {
            keep.newspaper_files.insert(*folder + "/" + name);
          }
          keep.newspaper_files.insert(*folder + "/posts.json");
        }
      }
    }
    Collect(item.nested_items, dirs, keep);
  }
}

}  // namespace

plan::Document StrictPlanHead(const Desired& list) {
  plan::Document doc;
  doc.version = plan::kVersion;
  doc.player_id = list.player_id;
  doc.playlist_id = list.playlist_id;
  doc.schedule = list.schedule;
  return doc;
}

StrictPlanItems::StrictPlanItems(const Desired& list, const Dirs& dirs) : items_(list.Items()), dirs_(dirs) {}

std::optional<plan::Item> StrictPlanItems::Next() {
  while (pos_ < items_.size()) {
    const DesiredItem& item = items_[pos_++];
    if (ItemReady(item, dirs_)) return ReadyPlanItem(item, index_++, dirs_);
  }
  return std::nullopt;
}

plan::Document BuildStrictPlan(const Desired& list, const Dirs& dirs) {
  plan::Document doc = StrictPlanHead(list);
  StrictPlanItems items(list, dirs);
  while (auto item = items.Next()) {
    if (!doc.items) doc.items.emplace();
    doc.items->push_back(std::move(*item));
  }
  return doc;
}

KeepSets KeepInventory(const Desired& list, const Dirs& dirs) {
  KeepSets keep;
  Collect(list.Items(), dirs, keep);
  return keep;
}

void RemoveOrphanParts(const cachegc::KeepSet& media_keep, const Dirs& dirs) {
  std::error_code ec;
  fs::directory_iterator it(dirs.media, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".part")) continue;
    if (media_keep.contains(name.substr(0, name.size() - 5))) continue;
    std::error_code rm_ec;
    fs::remove(entry.path(), rm_ec);
  }
}

}  // namespace orvek::filemanager::internal
