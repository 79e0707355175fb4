// Files served from disk the way a static-file server does: type by extension, Last-Modified and
// If-Modified-Since, byte ranges, and the body streamed from the open file in pieces, so a file of
// any size is never read into memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/http.h"

namespace orvek::server {

enum class ServeResult {
  kServed,      // an answer was written (200, 206, 304 or 416)
  kNotFound,    // missing, or not a regular file; nothing written
  kOpenFailed,  // exists but could not be opened; nothing written
};

// Serves the regular file at `path` for a GET or HEAD request. The file is opened once and its
// open descriptor serves the whole answer, so a file replaced meanwhile is served whole, old or new.
// With a `root`, `path` lies below it and is opened so that nothing on the way, a symbolic link
// included, leads out of it (such a path counts as missing).
ServeResult ServeFile(Call& call, const std::filesystem::path& path, const std::filesystem::path& root = {});

// ServeFile for a route: a missing file gets the plain 404 answer and one that cannot be opened a
// plain 500, either in place of whatever the response held. True when the file was served.
bool ServeFileOrError(Call& call, const std::filesystem::path& path);

// The content type for a file name by its extension (any case); empty when unknown.
std::string ContentTypeByExtension(std::string_view name);

// The display web folder under `mount` ("/display/"): every answer carries the no-cache headers;
// a folder serves its index.html (never a listing); ".../index.html" is redirected to ".../";
// nothing outside `root` can be named or reached through a symbolic link. `raw_path` is the request path as
// sent (still escaped).
void ServeFolder(Call& call, const std::filesystem::path& root, std::string_view mount,
                 std::string_view raw_path);

}  // namespace orvek::server
