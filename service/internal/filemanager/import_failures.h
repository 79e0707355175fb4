// Attraction package files that failed to install. Unpacking a package can write gigabytes, and a
// package that fails fails the same way every time, so the same file is not unpacked again: a new
// download, or another size or time of the file, is. Kept in memory only: a restart tries each
// failed package once more, which is also when a new version of the service may install it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "cachegc/gc.h"
#include "filemanager/file_identity.h"

namespace orvek::filemanager::internal {

// Requires: used by one reconcile pass at a time.
class ImportFailures {
 public:
  // The error the file at `package` failed with, while it is still that same file.
  std::optional<base::Error> Find(const std::filesystem::path& package) const;
  // Records that the file now at `package` failed with `error` (nothing when it can't be examined).
  void Record(const std::filesystem::path& package, const base::Error& error);
  void Forget(const std::filesystem::path& package);
  // Keeps only the records of package files named in `names` (the items still in the playlist).
  void Retain(const cachegc::KeepSet& names);

 private:
  struct Failure {
    FileIdentity file;
    base::Error error;
  };
  std::map<std::filesystem::path, Failure> failures_;
};

}  // namespace orvek::filemanager::internal
