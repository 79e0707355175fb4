// The stream proxy: fetches one remote HTTPS resource (an HLS playlist, a segment, a key) for the
// display and hands it back from the loopback address, rewriting playlists so that everything they
// name is fetched through the proxy too. The local editor checks stream addresses with ValidateURL.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvek::streamproxy {

inline constexpr std::string_view kPlaylistContentType = "application/vnd.apple.mpegurl";
inline constexpr std::string_view kProxyPath = "/stream/fetch?url=";
inline constexpr std::string_view kDefaultServiceHost = "127.0.0.1:4700";
// A body above this size is refused, never cut.
inline constexpr std::size_t kMaxBodyBytes = 16777216;

struct URL {
  std::string text;  // the normalised form
  std::string host;
};

// Errors: "empty url"; "invalid url: <why>"; "only https streams are allowed" (any other scheme,
// or none); "invalid url host".
base::Result<URL> ValidateURL(std::string_view text);

struct Fetched {
  std::string body;
  std::string content_type;
};

// Fetches the address: libcurl first (30 s, up to 10 redirects, https only), and when that fails
// for any reason, the curl program (same limits) decides the outcome. Errors: the address check's;
// "upstream HTTP <status>" for a final status outside 2xx; "upstream body too large" above
// kMaxBodyBytes; "curl not found: <why>"; "curl: <curl's output>". Blocks up to about a minute;
// ends early when `ctx` ends.
base::Result<Fetched> Fetch(const base::Context& ctx, std::string_view address);

// True when the content type (trimmed, any case) contains "mpegurl" or "m3u8", or else the address
// (trimmed, any case) ends with ".m3u8".
bool IsM3U8(std::string_view content_type, std::string_view address);

// `base` without blanks and trailing "/", then "/stream/fetch?url=" and the query-escaped target.
std::string ProxyURL(std::string_view base, std::string_view target);

// Rewrites every URI line and the first URI="..." attribute of every tag line so that https
// addresses (relative ones resolved against `playlist_url`) go through the proxy at `base`. Lines
// that don't resolve to an https address stay as they are; the body is returned unchanged when the
// playlist address doesn't parse or has no scheme.
std::string RewriteHLSPlaylist(std::string_view playlist_url, std::string_view body, std::string_view base);

// By the end of the lower-cased address: ".m3u8", ".ts", ".mp4", else "application/octet-stream".
std::string GuessContentType(std::string_view address);

namespace internal {
// Test seams: the CA bundle both fetch paths trust instead of the system's (empty: the system's), and the
// name or path of the curl program (empty: "curl" from PATH).
struct Options {
  std::filesystem::path ca_file;
  std::string curl_program;
  bool skip_builtin = false;  // go straight to the curl program
};
void SetOptions(Options options);
Options GetOptions();

// The final status and content type of a curl header dump (-D), redirects and interim replies
// skipped.
struct HeaderDump {
  int status = 0;
  std::string content_type;  // empty when the final reply has none
};
HeaderDump ParseHeaderDump(std::string_view text);
}  // namespace internal

}  // namespace orvek::streamproxy
