// Joining names that come from the cloud or from a request onto a folder, so that no name can
// reach outside it.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace orvek::base {

// Checks one path element: not empty, not "." or "..", no "/" or "\", no NUL byte.
// Error: unsafe path element "<name>": <why>.
Status CheckPathElement(std::string_view name);

// `dir` joined with each element in turn, each checked with CheckPathElement; the result is also
// checked to lie inside `dir` (lexically). An empty list gives `dir` itself.
Result<std::filesystem::path> SafeJoin(const std::filesystem::path& dir,
                                       std::initializer_list<std::string_view> elements);

}  // namespace orvek::base
