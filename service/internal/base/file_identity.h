// Which version of a file is on disk. Writers replace a state file by renaming a new one over it,
// so every version has an identity of its own, and the same identity before and after a read
// means the bytes read are that version's.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace orvek::base {

struct FileIdentity {
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity IdentityOf(const struct stat& st);
// Nothing when the file can't be looked at.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

}  // namespace orvek::base
