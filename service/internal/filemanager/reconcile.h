// The steps of a content reconcile pass, for the runner and its tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cachegc/gc.h"
#include "config/config.h"
#include "filemanager/desired.h"
#include "filemanager/import_failures.h"
#include "filemanager/manager.h"
#include "httpclient/httpclient.h"
#include "plan/plan.h"
#include "playerapi/playerapi.h"

namespace orvek::filemanager::internal {

// The cache folders, worked out once per pass (each lookup of the data root costs a stat).
struct Dirs {
  std::filesystem::path media;        // paths::CacheDir()
  std::filesystem::path attractions;  // paths::AttractionsDir()

  static Dirs Current();
};

// "<trimmed media id>.<extension>", the extension being the MIME type's (base::ExtensionFromMime)
// or "bin"; "" when the media id is blank or the name could not be one plain file name of the
// cache ("../x", "/etc/passwd", a NUL, a "/" from the MIME type).
std::string MediaFileName(const DesiredItem& item);
// The media cache path of MediaFileName; "invalid media id" when there is none.
base::Result<std::filesystem::path> MediaCachePath(const DesiredItem& item,
                                                   const Dirs& dirs = Dirs::Current());
// The package file "<trimmed media id>.attraction" in the media cache; "invalid media id" when the
// media id is blank or unsafe.
base::Result<std::filesystem::path> AttractionPackagePath(const DesiredItem& item,
                                                          const Dirs& dirs = Dirs::Current());

// mediaUpdatedAt is set, the media id is not empty, and it is later than the cached stamp, or
// without a cached stamp later than the modification time of `cached_file`, or that file is
// missing.
bool MediaIsStale(const DesiredItem& item, const std::filesystem::path& cached_file);
// The cached file's size is the length its download ended with, or no length was kept (a file
// cached by an older version is taken as it is rather than fetched again).
bool CachedLengthMatches(const DesiredItem& item, const std::filesystem::path& file);
// The opposite of CachedLengthMatches, said in the service log: the file was cut, overwritten or
// lost its size to a repair, and has to be fetched again.
bool CachedLengthChanged(const DesiredItem& item, const std::filesystem::path& file);
// Keeps the size of a file cached before lengths were kept as its length, so damage from now on
// is seen; a length already kept stays.
void KeepCachedLength(DesiredItem& item, const std::filesystem::path& file);
bool MediaObjectIsStale(const DesiredItem& item);
// Record the cloud's stamp as the cached one; true when that changed the item.
bool MarkMediaCached(DesiredItem& item);
bool MarkMediaObjectCached(DesiredItem& item);

// "widgetId" trimmed, else config "widgetId", "widget_id".
std::string NewspaperWidgetID(const DesiredItem& item);
bool NewspaperNeedsRefetch(const DesiredItem& item, std::string_view widget_id);

// Whether the item's content is on disk (the plan's test); an image or video whose file lost its
// kept length is not.
bool ItemReady(const DesiredItem& item, const Dirs& dirs = Dirs::Current());
// Version 4, the list's ids and schedule, the ready top-level items numbered 0, 1, 2...; "items" is
// null when none is ready.
plan::Document BuildStrictPlan(const Desired& list, const Dirs& dirs = Dirs::Current());
// BuildStrictPlan without its items, and its items one at a time, for writing a long plan without
// holding it whole.
plan::Document StrictPlanHead(const Desired& list);
class StrictPlanItems {
 public:
  StrictPlanItems(const Desired& list, const Dirs& dirs);
  // The next ready item with its index; nothing after the last.
  std::optional<plan::Item> Next();

 private:
  const std::vector<DesiredItem>& items_;
  const Dirs& dirs_;
  std::size_t pos_ = 0;
  int index_ = 0;
};

struct KeepSets {
  cachegc::KeepSet media;
  cachegc::KeepSet widgets;          // widget folder names
  cachegc::KeepSet newspaper_files;  // "<widget folder>/<file>"
};
// What the desired items refer to, nested lists at every depth.
KeepSets KeepInventory(const Desired& list, const Dirs& dirs = Dirs::Current());

// What one pass shares with its steps.
struct Pass {
  const base::Context& ctx;
  const httpclient::Client& download;
  const playerapi::Client& api;
  const config::File& config;
  const RunnerOptions& options;
  const Dirs& dirs;
  ImportFailures& import_failures;
};

struct ItemResult {
  bool ready = false;
  bool changed = false;
};
ItemResult ReconcileDesiredItem(const Pass& pass, DesiredItem& item);

// Downloads the item's package file into `target` ("attraction package download failed" with the
// status for a reply outside 2xx) and keeps the length it ended with in the item.
base::Status DownloadPackage(const Pass& pass, DesiredItem& item, const std::filesystem::path& target);

// The package folder of an attraction id: AttractionDir of its sanitised id.
base::Result<std::filesystem::path> AttractionFolder(std::string_view attraction_id,
                                                     const Dirs& dirs = Dirs::Current());
// The trimmed id is not blank and its package folder holds manifest.json.
bool AttractionReady(std::string_view attraction_id, const Dirs& dirs = Dirs::Current());
// The attraction an item plays: its configured id when that is installed, else the one its
// package last installed whole (a newer package that failed leaves that one playing), else the
// configured id.
std::string PlayingAttractionID(const DesiredItem& item, const Dirs& dirs = Dirs::Current());
// config "sourceFile", else "<media id>.attraction", else "package.attraction".
std::string AttractionSourceName(const DesiredItem& item);
// Keeps the item's package downloaded, installed and pointed at this player's hub; records the
// attraction id, source file and duration in the item. Returns the attraction id.
base::Result<std::string> EnsureAttractionPackage(const Pass& pass, DesiredItem& item);
// Removes the attraction folders that no desired item names (names beginning with "." stay).
void ReconcileAttractionCache(const Desired& list, const Dirs& dirs = Dirs::Current());

// Removes "<name>.part" files of the media cache whose <name> is not kept: downloads keep their
// parts across passes to resume them, and a part whose item left the playlist would stay forever.
void RemoveOrphanParts(const cachegc::KeepSet& media_keep, const Dirs& dirs = Dirs::Current());

}  // namespace orvek::filemanager::internal
