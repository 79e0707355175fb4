// Attraction package files that failed to install. Unpacking a package can write gigabytes, and a
// package that fails fails the same way every time, so the same file is not unpacked again: a new
// download, or another size or time of the file, is. A package that failed only for lack of disk
// space is the disk's fault, not its own: it is tried again on every pass. Kept in memory only: a
// restart tries each failed package once more, which is also when a new version of the service may
// install it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "cachegc/gc.h"
#include "base/file_identity.h"

namespace orvek::filemanager::internal {

// Requires: used by one reconcile pass at a time.
class ImportFailures {
 public:
  // The error the file at `package` failed with, while it is still that same file; nothing for a
  // failure for lack of disk space, which is tried again.
  std::optional<base::Error> Find(const std::filesystem::path& package) const;
  // Records that the file now at `package` failed with `error`. True when that is news: the same
  // file had not failed before, or had failed the other way (for lack of space, or by its own
  // fault), so each package file's failure is told once however often it is tried.
  bool Record(const std::filesystem::path& package, const base::Error& error);
  void Forget(const std::filesystem::path& package);
  // Keeps only the records of package files named in `names` (the items still in the playlist).
  void Retain(const cachegc::KeepSet& names);

 private:
  struct Failure {
    base::FileIdentity file;
    base::Error error;
  };
  static bool DiskShort(const base::Error& error) { return error.Is(base::ErrorKind::kNoSpace); }
  std::map<std::filesystem::path, Failure> failures_;
};

}  // namespace orvek::filemanager::internal
