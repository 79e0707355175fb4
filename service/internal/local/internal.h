// Helpers shared by the local editor's files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::local {

std::string Trim(std::string_view s);

namespace internal {

// The folder name of an attraction id in the attractions cache: the trimmed id with every
// character other than ASCII letters, digits, "-" and "_" replaced by "-", "-" stripped from both
// ends, "attraction" when nothing is left.
std::string SanitizeAttractionID(std::string_view id);
// The installed package folder of an attraction id.
base::Result<std::filesystem::path> AttractionPackageDir(std::string_view id);

}  // namespace internal
}  // namespace orvek::local
