// The newspaper post cache: per widget, the last post list fetched from the cloud (posts.json) and
// the images the posts refer to, with the posts rewritten to load those images from the service
// (/media/newspaper/...) so a newspaper keeps playing without the cloud. The content reconcile
// fills it; the local API serves fresh posts through the same preparation and cached images.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "playerapi/playerapi.h"

namespace orvek::newspapercache {

// Image downloads stop at this size.
inline constexpr std::uint64_t kMaxImageBytes = 32ull << 20;

// What a fetch or preparation gives: the bytes to serve, and whether anything went wrong. The bytes
// are there also on failure (the posts as they came, when they could not be rewritten or stored).
struct Posts {
  std::string bytes;
  base::Status status;
};

// The widget's folder in the newspaper cache, named by cachegc::WidgetFolderName. Ids that can't
// name a folder there ("", ".", "/etc", ...) are refused.
base::Result<std::filesystem::path> WidgetDir(std::string_view widget_id);
// WidgetDir/posts.json.
base::Result<std::filesystem::path> PostsCachePath(std::string_view widget_id);

// The download client for post images when the caller gives none: connect and stall time-outs, no
// overall one.
const httpclient::Client& DefaultDownloadClient();

// Fetches the widget's posts from the cloud (GetNewspaperPosts, ids escaped) and prepares them
// (PrepareAndStore). A fetch error is returned as it is, with no bytes. `download` may be null.
Posts FetchAndCache(const base::Context& ctx, const httpclient::Client* download,
                    const playerapi::Client& api, std::string_view player_id, std::string_view widget_id,
                    int size);

// Downloads every post image into the widget's folder and points the posts at the local copies
// (minio_url, minioUrl, local_url, localUrl = MediaURL), then stores the posts as posts.json. A
// blank widget id stores nothing and gives the bytes back; posts without a "data" array are stored
// as they came. A failed image download is logged ("newspaper cache: download %s: %v") and leaves
// that image at its cloud address (remote_url, remoteUrl, and minio_url when that was one), where
// the page takes it from. `download` may be null.
Posts PrepareAndStore(const base::Context& ctx, const httpclient::Client* download,
                      std::string_view widget_id, std::string_view bytes);

// The widget can play: its posts are cached. Posts whose pictures are not here show them from
// their cloud address, or show without one.
bool WidgetReady(std::string_view widget_id);
// Ready, and every picture its posts download (those with an id and an address) is in the widget's
// folder: a fetch of the posts has nothing more to bring.
bool WidgetComplete(std::string_view widget_id);
// posts.json's bytes when the widget id is not blank and the file reads and is not empty.
std::optional<std::string> LoadCachedPosts(std::string_view widget_id);
std::optional<base::SysTime> PostsModTime(std::string_view widget_id);
// Removes the widget's folder with everything in it (errors ignored; a refused id does nothing).
void InvalidateWidget(std::string_view widget_id);

// The path of a cached image: the last element of the trimmed file name in the widget's folder.
// Refused (nothing): a blank or refused widget id, an empty name, ".", "..", or a name that could
// leave the folder.
std::optional<std::filesystem::path> MediaFilePath(std::string_view widget_id, std::string_view file_name);
// The cached image, downloaded again from the cloud address the cached posts give for it when it
// is missing. Nothing when it is refused, unknown, or the download fails (logged as
// "newspaper cache: redownload %s: %v").
std::optional<std::filesystem::path> EnsureMediaFile(const base::Context& ctx,
                                                     const httpclient::Client* download,
                                                     std::string_view widget_id, std::string_view file_name);

// The image file names the posts refer to, each once, in the order first seen.
std::vector<std::string> ReferencedImageFileNames(std::string_view bytes);

// "/media/newspaper/<trimmed widget id>/<file name>", each escaped as one path segment.
std::string MediaURL(std::string_view widget_id, std::string_view file_name);

namespace internal {
// The file name a media address names ("/media/newspaper/<w>/<name>" as written, else the last
// element of the URL's unescaped path), or "".
std::string FileNameFromMediaURL(std::string_view url);
}  // namespace internal

}  // namespace orvek::newspapercache
