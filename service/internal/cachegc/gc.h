// Cache pruning: removes from the media cache and the newspaper cache whatever the current content
// no longer names. Files ending in ".part" belong to downloads in progress and are never touched;
// attraction packages are pruned elsewhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace orvek::cachegc {

using KeepSet = std::unordered_set<std::string>;

// What one run removed, in the order of removal.
struct Report {
  std::vector<std::string> media;            // file names in the media cache
  std::vector<std::string> widgets;          // widget folder names
  std::vector<std::string> newspaper_files;  // "<widget folder>/<file>"

  std::size_t RemovedTotal() const { return media.size() + widgets.size() + newspaper_files.size(); }
};

// Prunes the data root's media cache and newspaper cache:
// - media cache: regular files not named in `media_keep` (sub-folders and other kinds stay);
// - newspaper cache: folders not named in `widget_keep` go whole; in a kept folder, regular files
//   whose "<folder>/<file>" key is not in `newspaper_file_keep` go (sub-folders stay).
// Widget folders are named by WidgetFolderName (widget_folder.h), and so must the keep-sets be.
// A removal failure is logged ("cache gc: remove media %s: %v" and the like) and the run goes on.
// A listing failure is logged as "cache gc: %v"; otherwise, when anything went, the cloud event log
// gets "[media:cache_gc] removed media=%d newspaper_files=%d newspaper_dirs=%d". Takes no lock: it
// relies on downloads writing through ".part" names.
Report ReconcileInventory(const KeepSet& media_keep, const KeepSet& widget_keep,
                          const KeepSet& newspaper_file_keep);

struct PruneResult {
  Report report;
  // A listing failure of a cache folder other than its absence. The media folder's ends the run
  // with an empty report; the newspaper folder's keeps what the media folder gave.
  base::Status status;
};

// The run on given folders, without the summary line.
PruneResult PruneInventoryAt(const std::filesystem::path& media_dir,
                             const std::filesystem::path& newspaper_dir, const KeepSet& media_keep,
                             const KeepSet& widget_keep, const KeepSet& newspaper_file_keep);

}  // namespace orvek::cachegc
