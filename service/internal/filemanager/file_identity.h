// What tells one version of a file from another without reading it.
#pragma once

#include <filesystem>
#include <optional>

namespace orvek::filemanager::internal {

// The file's device, inode, size and times: a file renamed into its place (how state files and
// downloads are replaced) is another inode, and a change in place moves its size or times.
struct FileIdentity {
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` (symbolic links followed); nothing when it can't be examined.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

}  // namespace orvek::filemanager::internal
