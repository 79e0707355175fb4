// File-name extensions for downloaded media, taken from the MIME type the cloud gives.
#pragma once

#include <string>
#include <string_view>

namespace orvek::base {

// On the trimmed, lower-cased MIME type, the first that matches: containing "jpeg" or "jpg" gives
// "jpg"; "png", "webp", "mp4", "webm" give themselves; else, when it is "<type>/<subtype>" with a
// non-empty subtype, the subtype with every "+" removed ("image/svg+xml" gives "svgxml"); else "".
// The result may still hold characters a file name can't; callers check the name they build.
std::string ExtensionFromMime(std::string_view mime);

}  // namespace orvek::base
