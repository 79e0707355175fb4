#include "nestedplaylistcursors/cursors.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "paths/paths.h"
#include "statejson/statejson.h"

namespace orvek::nestedplaylistcursors {
namespace {

constexpr std::string_view kLabel = "nested-playlist-cursors.json";

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

using base::Trim;

base::Result<Document> Decode(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return Document{};
  if (!parsed->is_object())
    return std::unexpected(base::Errorf("cursors: want an object, got {}", parsed->type_name()));
  Document doc;
  try {
    for (const auto& [key, value] : parsed->items()) {
      Entry entry;
      if (!value.is_null()) base::ReadMember(value, "index", entry.index);
      doc[key] = entry;
    }
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("cursors: {}", e.what()));
  }
  return doc;
}

base::Result<Document> LoadLocked() {
  const auto path = paths::NestedPlaylistCursorsPath();
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return Document{};
    return std::unexpected(data.error());
  }
  auto doc = Decode(*data);
  if (doc) return doc;
  // Positions are cheap to lose; a damaged file must not block every later change.
  auto reason = statejson::CorruptReason(*data);
  if (reason.empty()) reason = "json-unmarshal: " + doc.error().message();
  if (auto st = statejson::Quarantine(path, kLabel, reason); !st) {
    return std::unexpected(base::Wrapf(st.error(), "{} (quarantine: {})", doc.error().message(), st.error()));
  }
  return Document{};
}

base::Status SaveLocked(const Document& doc) {
  if (auto st = paths::EnsureLayout(); !st) return st;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, entry] : doc) j[key] = {{"index", entry.index}};
  return base::WriteFileAtomic(paths::NestedPlaylistCursorsPath(), base::DumpIndented(j), {.mode = 0644});
}

std::string ConfigPart(const plan::Config& config) {
  return config.empty() ? std::string() : config.Compact();
}

}  // namespace

base::Result<Document> Load() {
  std::lock_guard lock(Mutex());
  return LoadLocked();
}

base::Status Save(const Document& doc) {
  std::lock_guard lock(Mutex());
  return SaveLocked(doc);
}

base::Status SetIndex(std::string_view key, int index) {
  std::lock_guard lock(Mutex());
  auto doc = LoadLocked();
  if (!doc) return std::unexpected(doc.error());
  (*doc)[std::string(key)] = Entry{index};
  return SaveLocked(*doc);
}

base::Status SyncWithPlan(const plan::Document& previous, const plan::Document& next) {
  const auto before = internal::PlaylistFingerprints(previous);
  const auto after = internal::PlaylistFingerprints(next);
  if (before.empty() && after.empty()) return {};

  std::lock_guard lock(Mutex());
  auto doc = LoadLocked();
  if (!doc) return std::unexpected(doc.error());
  bool removed = false;
  for (const auto& [key, fingerprint] : after) {
    auto it = before.find(key);
    if (it == before.end() || it->second != fingerprint) removed |= doc->erase(key) > 0;
  }
  for (auto it = doc->begin(); it != doc->end();) {
    if (!after.contains(it->first)) {
      it = doc->erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (!removed) return {};
  return SaveLocked(*doc);
}

std::string CursorKey(const plan::Item& item) {
  auto key = plan::ConfigStringAny(item.config, {"sourcePlaylistId", "source_playlist_id"});
  return key.empty() ? Trim(item.media_object_id) : key;
}

namespace internal {

std::string PlaylistSlotFingerprint(const plan::Item& item) {
  std::string out = CursorKey(item);
  if (!item.config.empty()) out += "|" + item.config.Compact();
  for (const auto& n : item.nested_items) {
    out += "|" + n.media_object_id + "|" + n.type + "|" + ConfigPart(n.config) + "|" +
           n.media_object_updated_at + "|" + n.media_updated_at;
  }
  return out;
}

std::map<std::string, std::string> PlaylistFingerprints(const plan::Document& doc) {
  std::map<std::string, std::string> out;
  for (const auto& item : doc.Items()) {
    if (item.type != "playlist") continue;
    auto key = CursorKey(item);
    if (key.empty()) continue;
    out[key] = PlaylistSlotFingerprint(item);
  }
  return out;
}

}  // namespace internal
}  // namespace orvek::nestedplaylistcursors
