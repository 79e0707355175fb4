// Names of captures on the cloud disk. Their parts come from what the display reported and from
// the player's configuration, so each keeps a safe character set and is cut by characters, never
// inside one: no part can add a folder, climb out of the player's folder or break the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "capture/capture.h"

namespace orvek::capture {

// The first `max_chars` characters of `s` (UTF-8; a byte that starts no valid character counts as
// one), each kept when it is an ASCII letter, digit, ".", "_" or "-", else written as "_".
std::string SafeNamePart(std::string_view s, std::size_t max_chars);

// SafeNamePart for a whole path element: additionally never empty, "." or "..".
std::string SafePathElement(std::string_view s, std::size_t max_chars);

// `index` + 1 as the lines and names show positions (saturating, so no index overflows).
std::int64_t Ordinal(std::int64_t index);

// "HH-MM-SS_mo-<index+1>-<total>_<type>_<id>.jpg" for a media object, and
// "HH-MM-SS_post-<index+1>-<total>_newspaper_<id>_<post id>.jpg" for a newspaper post, with the
// time of `at` in UTC and the ids cut to their first 8 characters.
std::string BuildCaptureFileName(const Request& request, base::SysTime at);

// "/<root>/<player id>/<YYYY-MM-DD>/<file name>" with the date of `at` in UTC, the root with
// slashes and backslashes removed at both ends and its backslashes turned into "/", the player id
// kept to one safe folder name, and the whole normalised (NormalizeDiskPath).
std::string BuildDiskPath(std::string_view root_path, std::string_view player_id, base::SysTime at,
                          std::string_view file_name);

}  // namespace orvek::capture
