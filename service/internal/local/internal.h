// Helpers shared by the local editor's files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace orvek::local {

using base::Trim;

namespace internal {

// A fresh row id: a version 4 UUID from the system's random source, lower-case.
std::string NewMediaObjectID();

// The trimmed path cleaned and made absolute against the working folder; nothing when that fails.
std::optional<std::filesystem::path> AbsoluteCleanPath(std::string_view path);

// A path named by a request, trimmed and cleaned: "invalid path" (blank, a NUL) or "path must be
// absolute" otherwise.
base::Result<std::filesystem::path> RequestedPath(std::string_view path);
// The size of the file at a requested path, as this service sees it: "file not found" (also when a
// folder on the way is a file), "path is a directory" or "cannot read file" otherwise. Whether the
// operator may read it is decided when it is opened.
base::Result<std::uint64_t> CheckRequestedFile(const std::filesystem::path& path);

// A regular file opened read-only; the descriptor is closed with the object.
class OpenedFile {
 public:
  OpenedFile(int fd, std::uint64_t size, mode_t mode) : fd_(fd), size_(size), mode_(mode) {}
  OpenedFile(OpenedFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(other.size_), mode_(other.mode_) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  mode_t mode() const { return mode_; }  // type and permission bits

 private:
  int fd_;
  std::uint64_t size_;
  mode_t mode_;
};

// Opens a regular file named by a request, read-only, with the rights of the user signed in at the
// screen when the service runs as root (else its own); symbolic links on the way are followed with
// those rights only. Errors "file not found" (also when a folder on the way is a file), "cannot
// read file", "path is a directory", "not a regular file", and usersession::kNoFileUser when a
// root service has nobody to act for.
base::Result<OpenedFile> OpenRegularFileWithSessionRights(const std::filesystem::path& path);

}  // namespace internal
}  // namespace orvek::local
