#include "sync/playlist.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "filemanager/manager.h"
#include "plan/config.h"
#include "sync/link.h"
#include "sync/sync.h"

namespace orvek::sync {
namespace {

using base::Trim;

constexpr int kDefaultNewspaperLimit = 10;

// A copy of the object's configuration when it has at least one key; empty otherwise.
plan::Config CloneConfig(const std::string& text) {
  if (text.empty()) return {};
  return plan::Config::FromText(text);
}

// "limit" when it is a number above 0, cut toward zero; otherwise 10.
int ConfigLimit(const plan::Config& config) {
  auto text = config.Member("limit");
  if (!text || text->empty() || text->front() == '{' || text->front() == '[') return kDefaultNewspaperLimit;
  auto value = base::ParseJson(*text);
  if (!value || !value->is_number()) return kDefaultNewspaperLimit;
  const double v = value->get<double>();
  if (!(v > 0)) return kDefaultNewspaperLimit;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(std::trunc(v));
}

plan::AuditConfig AuditConfigFromMO(const std::optional<playerapi::AuditPayload>& audit) {
  if (!audit) return {};
  plan::AuditConfig out{.enabled = audit->enabled,
                        .photos_enabled = audit->photos_enabled,
                        .photo_every_n = audit->photo_every_n,
                        .capture_offset_ms = audit->capture_offset_ms};
  if (out.enabled && out.photo_every_n <= 0) out.photo_every_n = 1;
  return out;
}

std::string MediaIDFromMO(const playerapi::MediaObject& mo) {
  return mo.media ? base::Trim(mo.media->id) : "";
}

bool HasMinioURL(const playerapi::MediaObject& mo) { return mo.media && !mo.media->minio_url.empty(); }

}  // namespace

std::string MapMOType(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kTypes = {"image",    "video",     "stream",
                                                             "playlist", "newspaper", "attraction"};
  const std::string lower = base::Lower(type);
  for (std::string_view t : kTypes) {
    if (lower == t) return lower;
  }
  return {};
}

std::vector<plan::ShowRange> ShowRangesFromMediaObject(const std::vector<playerapi::ShowRange>& ranges) {
  std::vector<plan::ShowRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back({.from = Trim(r.from), .to = Trim(r.to)});
  return out;
}

base::Timestamp UTCTimeFromMO(const base::Timestamp& t) {
  return t.IsZero() ? base::Timestamp() : base::Timestamp(t.time(), 0);
}

std::optional<filemanager::DesiredItem> DesiredItemFromMediaObject(bool nested, const playerapi::MediaObject& mo,
                                                                   std::vector<std::string>* notes) {
  const auto note = [&](std::string line) {
    if (notes) {
      notes->push_back(std::move(line));
    } else {
      base::LogLine(line);
    }
  };
  const std::string type = MapMOType(mo.type);
  if (type.empty()) return std::nullopt;

  filemanager::DesiredItem item;
  item.media_object_id = mo.id;
  item.media_id = MediaIDFromMO(mo);
  item.type = type;
  item.duration_sec = mo.duration.value_or(0);
  item.config = CloneConfig(mo.config);
  item.show_ranges = ShowRangesFromMediaObject(mo.show_ranges);
  item.media_object_updated_at = UTCTimeFromMO(mo.updated_at);
  if (mo.media) item.media_updated_at = UTCTimeFromMO(mo.media->updated_at);
  item.audit = AuditConfigFromMO(mo.audit);

  if (type == "image" || type == "video") {
    if (!HasMinioURL(mo)) return std::nullopt;
    item.minio_url = mo.media->minio_url;
    item.mime_type = mo.media->mime_type;
  } else if (type == "stream") {
    item.stream_url = plan::ConfigString(item.config, "stream");
    if (item.stream_url.empty()) return std::nullopt;
  } else if (type == "newspaper") {
    item.widget_id = plan::ConfigStringAny(item.config, {"widgetId", "widget_id"});
    if (item.widget_id.empty()) {
      note(fmt::format("sync: skip newspaper {}: missing widget_id in config", mo.id));
      return std::nullopt;
    }
    item.newspaper_limit = ConfigLimit(item.config);
  } else if (type == "attraction") {
    if (!HasMinioURL(mo)) {
      note(fmt::format("sync: skip attraction {}: missing media minio_url", mo.id));
      return std::nullopt;
    }
    item.minio_url = mo.media->minio_url;
    item.mime_type = mo.media->mime_type;
    if (std::string file = Trim(mo.media->name); !file.empty()) item.config.SetString("sourceFile", file);
    if (item.duration_sec <= 0) item.duration_sec = 60;
  } else if (type == "playlist") {
    if (nested) {
      note(fmt::format("[media:playlist] skip nested playlist in source (v1): {}", mo.id));
      return std::nullopt;
    }
    item.nested_items = DesiredItemsFromNestedMediaObjects(mo.media_objects, notes);
    std::string source = Trim(mo.source_playlist_id);
    if (source.empty())
      source = plan::ConfigStringAny(item.config, {"sourcePlaylistId", "source_playlist_id"});
    if (!source.empty()) item.config.SetString("sourcePlaylistId", source);
    if (!item.config.Has("items_count")) item.config.SetInt("items_count", 1);
  }
  return item;
}

namespace {

std::vector<filemanager::DesiredItem> ItemsFrom(bool nested, const std::vector<playerapi::MediaObject>& objects,
                                                std::vector<std::string>* notes) {
  std::vector<filemanager::DesiredItem> out;
  out.reserve(objects.size());
  for (const auto& mo : objects) {
    if (auto item = DesiredItemFromMediaObject(nested, mo, notes)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

std::vector<filemanager::DesiredItem> DesiredItemsFromMediaObjects(
    const std::vector<playerapi::MediaObject>& objects) {
  return ItemsFrom(false, objects, nullptr);
}

std::vector<filemanager::DesiredItem> DesiredItemsFromNestedMediaObjects(
    const std::vector<playerapi::MediaObject>& objects, std::vector<std::string>* notes) {
  return ItemsFrom(true, objects, notes);
}

filemanager::Desired DesiredFromPlaylist(std::string_view player_id, std::string playlist_id,
                                         std::vector<filemanager::DesiredItem> items) {
  filemanager::Desired doc;
  doc.version = filemanager::kDesiredVersion;
  doc.player_id = std::string(player_id);
  doc.playlist_id = std::move(playlist_id);
  if (!items.empty()) doc.items = std::move(items);
  return doc;
}

filemanager::Desired DesiredFromPlaylist(std::string_view player_id, const playerapi::Playlist& playlist) {
  return DesiredFromPlaylist(player_id, playlist.id, DesiredItemsFromMediaObjects(playlist.media_objects));
}

base::Status Runner::SyncPlaylist(const base::Context& ctx, const config::File& cfg) {
  const playerapi::Client client = Client(cfg);
  if (schedule_) {
    if (auto st = RefreshShowSchedule(ctx); !st)
      base::Logf("sync: showschedule before playlist: {}", st.error());
    schedule_->ReconcileNow("sync-playlist", ctx);
  }
  const std::string active = schedule_ ? schedule_->ActivePlaylistID() : std::string();
  {
    // One copy of the playlist at a time: each media object becomes its item as soon as it is
    // decoded, and of the stored list only its cached stamps are read. The items and the skip lines
    // of a reply that fails to decode are dropped.
    std::vector<filemanager::DesiredItem> items;
    std::vector<std::string> notes;
    auto playlist = client.GetPlaylist(ctx, cfg.player_id, active, [&](playerapi::MediaObject&& mo) {
      if (auto item = DesiredItemFromMediaObject(false, mo, &notes)) items.push_back(std::move(*item));
    });
    if (!playlist) return std::unexpected(playlist.error());
    status_->SetContact(clock_.Now());
    for (const std::string& line : notes) base::LogLine(line);
    filemanager::Desired doc = DesiredFromPlaylist(cfg.player_id, std::move(playlist->id), std::move(items));
    base::Timestamp stored_at;  // unset: another list, written whatever it holds
    if (auto current = filemanager::LoadDesiredStamps(clock_); !current) {
      return std::unexpected(current.error());
    } else if (current->player_id == doc.player_id && current->playlist_id == doc.playlist_id) {
      current->stamps.MergeInto(&doc);
      stored_at = current->updated_at;
    }
    // Saved under the configuration writers' lock while the link is still the stored one: an
    // unlink or a new link stored meanwhile owns the list now (an unlink saves its empty list under
    // it too). The same list as the stored one is left as it is.
    if (auto st = WhileSameLink(cfg,
                                [&]() -> base::Status {
                                  auto saved = filemanager::SaveDesiredIfChanged(doc, stored_at, clock_);
                                  if (!saved) return std::unexpected(saved.error());
                                  return {};
                                });
        !st)
      return st;
  }
  base::ReleaseFreeMemory();

  if (schedule_) schedule_->NotifyConfigChanged();
  if (files_) files_->NotifyDesired();
  return {};
}

}  // namespace orvek::sync
