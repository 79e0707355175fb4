#include "plan/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <spanstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_stream.h"
#include "base/text.h"
#include "paths/paths.h"
#include "statejson/statejson.h"

namespace orvek::plan {
namespace {

namespace fs = std::filesystem;
using base::ReadMember;

// Every writer of plan.json in this process goes through here.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

using base::Trim;

// The document without its items, which are written and read one at a time.
nlohmann::ordered_json Head(const Document& doc) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = doc.version;
  j["playerId"] = doc.player_id;
  j["playlistId"] = doc.playlist_id;
  if (doc.schedule) j["schedule"] = *doc.schedule;
  j["items"] = nullptr;
  return j;
}

base::Status Write(const Document& doc, const base::TextSink& write) {
  return base::DumpIndentedWithList(Head(doc), doc.items, write);
}

// Decodes plan.json keeping the top-level items for which `keep` holds; an item array (even an
// empty one) gives items that are present.
base::Result<Document> DecodeWhere(std::istream& text, const std::function<bool(const Item&)>& keep) {
  try {
    std::optional<std::vector<Item>> items;
    nlohmann::json head = base::ParseWithStreamedArray(
        text, "items", [&] { items.emplace(); },
        [&](nlohmann::json&& element) {
          Item item = element.get<Item>();
          if (!keep || keep(item)) items->push_back(std::move(item));
        },
        ItemShape());
    Document doc = head.get<Document>();
    if (items) doc.items = std::move(items);
    return doc;
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}

// The identity of one version of plan.json as its writer sees it: every save makes a new inode,
// and the move into place keeps inode, size and modification time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp StampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileStamp> StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

struct Saved {
  std::mutex mu;
  std::optional<FileStamp> stamp;  // Requires: mu held.
  std::shared_ptr<const Summary> summary;
  std::string failure;  // Requires: mu held.
};

Saved& LastSaved() {
  static Saved saved;
  return saved;
}

bool ValidItem(const Item& item) {
  const auto& t = item.type;
  if (t == "image" || t == "video") return !item.local_path.empty();
  if (t == "stream") {
    return !Trim(item.stream_url).empty() || !ConfigString(item.config, "stream").empty() ||
           !Trim(item.local_path).empty();
  }
  if (t == "playlist") {
    if (item.nested_items.empty()) return false;
    for (const auto& n : item.nested_items) {
      if (n.type == "playlist" || !ValidItem(n)) return false;
    }
    return true;
  }
  if (t == "newspaper") {
    return !ConfigStringAny(item.config, {"widgetId", "widget_id"}).empty() || !Trim(item.local_path).empty();
  }
  if (t == "attraction") {
    return !ConfigStringAny(item.config, {"attractionId", "attraction_id"}).empty() ||
           !Trim(item.local_path).empty();
  }
  return false;
}

bool ValidDocument(const Document& doc, bool allow_empty_ids) {
  if (doc.version != kVersion) return false;
  if (!allow_empty_ids && (doc.player_id.empty() || doc.playlist_id.empty())) return false;
  const auto& items = doc.Items();
  if (items.empty()) return false;
  for (const auto& item : items) {
    if (!ValidItem(item)) return false;
  }
  return true;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Adds what `item` needs on disk to `files`; false when it can't be complete whatever is there.
bool InventoryItemFiles(const Item& item, std::vector<fs::path>& files) {
  if (item.type == "playlist") {
    for (const auto& n : item.nested_items) {
      if (!InventoryItemFiles(n, files)) return false;
    }
    return true;
  }
  if (item.type == "attraction") {
    fs::path dir = Trim(item.local_path);
    if (dir.empty()) {
      auto id = ConfigStringAny(item.config, {"attractionId", "attraction_id"});
      if (id.empty()) return false;
      auto resolved = paths::AttractionDir(paths::AttractionFolderName(id));
      if (!resolved) return false;
      dir = *resolved;
    }
    files.push_back(dir / "manifest.json");
    return true;
  }
  if (item.type == "image" || item.type == "video") {
    if (item.local_path.empty()) return false;
    files.emplace_back(item.local_path);
  }
  return true;
}

// The summary of a document whose items are seen one at a time.
class SummaryBuilder {
 public:
  explicit SummaryBuilder(const Document& head)
      : version_ok_(head.version == kVersion),
        ids_ok_(!head.player_id.empty() && !head.playlist_id.empty()) {}

  void Add(const Item& item) {
    ++count_;
    items_valid_ = items_valid_ && ValidItem(item);
    if (files_ && items_valid_ && !InventoryItemFiles(item, *files_)) files_.reset();
  }

  Summary Done() {
    Summary out;
    out.valid_local = version_ok_ && count_ > 0 && items_valid_;
    out.valid = out.valid_local && ids_ok_;
    if (out.valid_local && files_) {
      std::sort(files_->begin(), files_->end());
      files_->erase(std::unique(files_->begin(), files_->end()), files_->end());
      out.inventory_files = std::move(files_);
    }
    return out;
  }

 private:
  bool version_ok_, ids_ok_;
  std::size_t count_ = 0;
  bool items_valid_ = true;
  std::optional<std::vector<fs::path>> files_ = std::vector<fs::path>();
};

// The items `next` hands out as the file's elements, each also added to `summary`.
std::function<std::optional<nlohmann::ordered_json>()> ElementsOf(std::function<std::optional<Item>()> next,
                                                                  SummaryBuilder& summary) {
  return [next = std::move(next), &summary]() -> std::optional<nlohmann::ordered_json> {
    std::optional<Item> item = next();
    if (!item) return std::nullopt;
    summary.Add(*item);
    return nlohmann::ordered_json(*item);
  };
}

// Notes the file `st` describes as the plan `summary` was built from. Requires: saved.mu held.
void NoteSavedLocked(Saved& saved, const struct stat& st, SummaryBuilder& summary) {
  saved.stamp = StampOf(st);
  saved.summary = std::make_shared<const Summary>(summary.Done());
}

// Writes plan.json from `head` and the items `next` hands out (nothing after the last), "items"
// being null unless `present`. Requires: WriteMutex() held, so the file stamped is the one written.
base::Status WriteLocked(const Document& head, bool present,
                         const std::function<std::optional<Item>()>& next) {
  if (auto st = paths::EnsureLayout(); !st) return st;
  SummaryBuilder summary(head);
  Saved& saved = LastSaved();
  base::AtomicWriteOptions options{.mode = 0644};
  // The summary is in place before the new file is, so no reader finds the file without it.
  options.before_rename = [&](int fd) {
    struct stat st {};
    std::lock_guard lock(saved.mu);
    saved.stamp.reset();
    if (::fstat(fd, &st) != 0) return;
    NoteSavedLocked(saved, st, summary);
  };
  auto element = ElementsOf(next, summary);
  return base::WriteFileAtomicWith(
      paths::PlanPath(),
      [&](const base::TextSink& write) {
        return base::DumpIndentedWithElements(Head(head), present, element, write);
      },
      options);
}

// A sequence of items with its first already taken, so that whether it has any is known before
// the file is begun ("items" is null when it has none).
struct Peeked {
  bool present = false;
  std::function<std::optional<Item>()> next;
};

Peeked PeekFirst(std::function<std::optional<Item>()> next) {
  auto first = std::make_shared<std::optional<Item>>(next());
  const bool present = first->has_value();
  return {present, [first, next = std::move(next)]() -> std::optional<Item> {
            if (*first) return std::exchange(*first, std::nullopt);
            return next();
          }};
}

// WriteLocked, its outcome noted for SaveFailure.
base::Status SaveLocked(const Document& head, bool present,
                        const std::function<std::optional<Item>()>& next) {
  base::Status st = WriteLocked(head, present, next);
  Saved& saved = LastSaved();
  std::lock_guard lock(saved.mu);
  saved.failure = st ? std::string() : st.error().message();
  return st;
}

base::Status SaveLocked(const Document& doc) {
  std::size_t i = 0;
  return SaveLocked(doc, doc.items.has_value(), [&]() -> std::optional<Item> {
    if (i == doc.items->size()) return std::nullopt;
    return (*doc.items)[i++];
  });
}

}  // namespace

const std::vector<Item>& Document::Items() const {
  static const std::vector<Item> none;
  return items ? *items : none;
}

void PutSeconds(nlohmann::ordered_json& j, const char* key, double seconds) {
  // Whole values are written without a fraction, as the files have always shown them.
  if (std::trunc(seconds) == seconds && std::fabs(seconds) < 9.007199254740992e15) {
    j[key] = static_cast<long long>(seconds);
  } else {
    j[key] = seconds;
  }
}

void to_json(nlohmann::ordered_json& j, const Schedule& s) {
  j = nlohmann::ordered_json::object();
  base::PutIfNotEmpty(j, "startTime", s.start_time);
  base::PutIfNotEmpty(j, "endTime", s.end_time);
  if (s.active) j["active"] = true;
}

void from_json(const nlohmann::json& j, Schedule& s) {
  ReadMember(j, "startTime", s.start_time);
  ReadMember(j, "endTime", s.end_time);
  ReadMember(j, "active", s.active);
}

void to_json(nlohmann::ordered_json& j, const ShowRange& r) { j = {{"from", r.from}, {"to", r.to}}; }

void from_json(const nlohmann::json& j, ShowRange& r) {
  ReadMember(j, "from", r.from);
  ReadMember(j, "to", r.to);
}

void to_json(nlohmann::ordered_json& j, const AuditConfig& a) {
  j = nlohmann::ordered_json::object();
  if (a.enabled) j["enabled"] = true;
  if (a.photos_enabled) j["photosEnabled"] = *a.photos_enabled;
  if (a.photo_every_n != 0) j["photoEveryN"] = a.photo_every_n;
  if (a.capture_offset_ms != 0) j["captureOffsetMs"] = a.capture_offset_ms;
}

void from_json(const nlohmann::json& j, AuditConfig& a) {
  ReadMember(j, "enabled", a.enabled);
  if (auto it = j.find("photosEnabled"); it != j.end() && !it->is_null()) a.photos_enabled = it->get<bool>();
  ReadMember(j, "photoEveryN", a.photo_every_n);
  ReadMember(j, "captureOffsetMs", a.capture_offset_ms);
}

void to_json(nlohmann::ordered_json& j, const Item& item) {
  j = nlohmann::ordered_json::object();
  j["index"] = item.index;
  j["mediaObjectId"] = item.media_object_id;
  base::PutIfNotEmpty(j, "mediaId", item.media_id);
  j["type"] = item.type;
  j["localPath"] = item.local_path;
  if (item.duration_sec != 0) PutSeconds(j, "durationSec", item.duration_sec);
  base::PutIfNotEmpty(j, "streamUrl", item.stream_url);
  if (!item.config.empty()) j["config"] = item.config.Raw();
  if (!item.show_ranges.empty()) j["showRanges"] = item.show_ranges;
  base::PutIfNotEmpty(j, "mediaObjectUpdatedAt", item.media_object_updated_at);
  base::PutIfNotEmpty(j, "mediaUpdatedAt", item.media_updated_at);
  j["audit"] = item.audit;
  if (!item.nested_items.empty()) j["nestedItems"] = item.nested_items;
}

void from_json(const nlohmann::json& j, Item& item) {
  ReadMember(j, "index", item.index);
  ReadMember(j, "mediaObjectId", item.media_object_id);
  ReadMember(j, "mediaId", item.media_id);
  ReadMember(j, "type", item.type);
  ReadMember(j, "localPath", item.local_path);
  ReadMember(j, "durationSec", item.duration_sec);
  ReadMember(j, "streamUrl", item.stream_url);
  if (auto it = j.find("config"); it != j.end()) item.config = Config(*it);
  ReadMember(j, "showRanges", item.show_ranges);
  ReadMember(j, "mediaObjectUpdatedAt", item.media_object_updated_at);
  ReadMember(j, "mediaUpdatedAt", item.media_updated_at);
  ReadMember(j, "audit", item.audit);
  ReadMember(j, "nestedItems", item.nested_items);
}

void to_json(nlohmann::ordered_json& j, const Document& doc) {
  j = Head(doc);
  if (doc.items) j["items"] = *doc.items;
}

void from_json(const nlohmann::json& j, Document& doc) {
  ReadMember(j, "version", doc.version);
  ReadMember(j, "playerId", doc.player_id);
  ReadMember(j, "playlistId", doc.playlist_id);
  if (auto it = j.find("schedule"); it != j.end() && !it->is_null()) doc.schedule = it->get<Schedule>();
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) doc.items = it->get<std::vector<Item>>();
}

std::string Encode(const Document& doc) {
  return base::CollectText([&](const base::TextSink& write) { return Write(doc, write); });
}

base::Result<Document> Decode(std::string_view text) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  return DecodeWhere(in, nullptr);
}

base::Result<Document> Load(base::Clock& clock) {
  return statejson::LoadRecord<Document>(
      paths::PlanPath(), "plan.json", [](std::istream& text) { return DecodeWhere(text, nullptr); }, clock);
}

base::Result<Document> LoadWhere(const std::function<bool(const Item&)>& keep, base::Clock& clock) {
  return statejson::LoadRecord<Document>(
      paths::PlanPath(), "plan.json", [&](std::istream& text) { return DecodeWhere(text, keep); }, clock);
}

base::Status Save(const Document& doc) {
  std::lock_guard lock(WriteMutex());
  return SaveLocked(doc);
}

base::Status SaveEach(const Document& head, const std::function<std::optional<Item>()>& next) {
  std::lock_guard lock(WriteMutex());
  Peeked items = PeekFirst(next);
  return SaveLocked(head, items.present, items.next);
}

base::Result<bool> SaveEachIfChanged(const Document& head, const std::function<ItemSource()>& items) {
  std::lock_guard lock(WriteMutex());
  {
    Peeked planned = PeekFirst(items());
    SummaryBuilder summary(head);
    auto element = ElementsOf(planned.next, summary);
    struct stat st {};
    auto same = base::FileHolds(
        paths::PlanPath(),
        [&](const base::TextSink& write) {
          return base::DumpIndentedWithElements(Head(head), planned.present, element, write);
        },
        &st);
    if (same && *same) {
      // The file on disk is the plan this writer means: readers may take its summary as saved.
      Saved& saved = LastSaved();
      std::lock_guard saved_lock(saved.mu);
      NoteSavedLocked(saved, st, summary);
      saved.failure.clear();
      return false;
    }
  }
  Peeked planned = PeekFirst(items());
  if (auto st = SaveLocked(head, planned.present, planned.next); !st) return std::unexpected(st.error());
  return true;
}

base::Result<Document> Update(const std::function<base::Status(Document&)>& change, base::Clock& clock) {
  std::lock_guard lock(WriteMutex());
  auto doc = Load(clock);
  if (!doc) return doc;
  if (auto st = change(*doc); !st) return std::unexpected(st.error());
  if (auto st = SaveLocked(*doc); !st) return std::unexpected(st.error());
  return doc;
}

Summary Summarize(const Document& doc) {
  return Summary{.valid = Valid(doc), .valid_local = ValidLocal(doc), .inventory_files = InventoryFiles(doc)};
}

std::shared_ptr<const Summary> SavedSummary() {
  const auto now = StampOf(paths::PlanPath());
  Saved& saved = LastSaved();
  std::lock_guard lock(saved.mu);
  if (!now || saved.stamp != now) return nullptr;
  return saved.summary;
}

std::string SaveFailure() {
  Saved& saved = LastSaved();
  std::lock_guard lock(saved.mu);
  return saved.failure;
}

bool Valid(const Document& doc) { return ValidDocument(doc, false); }

bool ValidLocal(const Document& doc) { return ValidDocument(doc, true); }

std::optional<std::vector<fs::path>> InventoryFiles(const Document& doc) {
  if (!ValidDocument(doc, true)) return std::nullopt;
  std::vector<fs::path> files;
  for (const auto& item : doc.Items()) {
    if (!InventoryItemFiles(item, files)) return std::nullopt;
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

bool InventoryOK(const Document& doc) {
  auto files = InventoryFiles(doc);
  return files && std::all_of(files->begin(), files->end(), Exists);
}

std::optional<Item> FindItem(const Document& doc, std::string_view media_object_id) {
  auto id = Trim(media_object_id);
  if (id.empty()) return std::nullopt;
  for (const auto& item : doc.Items()) {
    if (item.media_object_id == id) return item;
    if (item.type == "playlist") {
      for (const auto& n : item.nested_items) {
        if (n.media_object_id == id) return n;
      }
    }
  }
  return std::nullopt;
}

std::string MediaIDForObject(const Document& doc, std::string_view media_object_id) {
  auto item = FindItem(doc, media_object_id);
  return item ? item->media_id : std::string();
}

}  // namespace orvek::plan
