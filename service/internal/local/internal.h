// Helpers shared by the local editor's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace orvek::local {

using base::Trim;

namespace internal {

// A fresh row id: a version 4 UUID from the system's random source, lower-case.
std::string NewMediaObjectID();

// The trimmed path cleaned and made absolute against the working folder; nothing when that fails.
std::optional<std::filesystem::path> AbsoluteCleanPath(std::string_view path);

// Opens a file named by a request, read-only, with the rights of the user signed in at the screen
// when the service runs as root (else its own). Returns the descriptor; errors "file not found"
// (also when a folder on the way is a file) and "cannot read file".
base::Result<int> OpenWithSessionRights(const std::filesystem::path& path);

}  // namespace internal
}  // namespace orvek::local
