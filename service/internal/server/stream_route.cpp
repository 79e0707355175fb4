// GET /stream/fetch: one remote resource through the proxy, playlists rewritten to come back here.
#include "base/text.h"
#include "server/http.h"
#include "server/server.h"
#include "streamproxy/streamproxy.h"

namespace orvek::server {
namespace {

using base::TrimView;

// The address the display reached this service under: scheme from X-Forwarded-Proto (first
// element) or the connection, host from the Host header.
std::string RequestServiceBase(const Call& call) {
  std::string scheme = call.req.ssl ? "https" : "http";
  const std::string forwarded = call.Header("X-Forwarded-Proto");
  if (!TrimView(forwarded).empty())
    scheme = std::string(TrimView(std::string_view(forwarded).substr(0, forwarded.find(','))));
  std::string host(TrimView(call.Header("Host")));
  if (host.empty()) host = std::string(streamproxy::kDefaultServiceHost);
  return scheme + "://" + host;
}

}  // namespace

void Server::HandleStreamFetch(Call& call) {
  if (call.method() != "GET") return WriteError(call.res, 405, "method not allowed");
  const std::string url = call.Query("url");
  auto fetched = streamproxy::Fetch(call.ctx, url);
  if (!fetched) return WriteError(call.res, 502, fetched.error().message());
  std::string type = std::move(fetched->content_type);
  std::string body = std::move(fetched->body);
  if (streamproxy::IsM3U8(type, url)) {
    body = streamproxy::RewriteHLSPlaylist(url, body, RequestServiceBase(call));
    type = std::string(streamproxy::kPlaylistContentType);
  }
  call.res.status = 200;
  call.res.set_header("Cache-Control", "no-cache");
  call.res.set_content(body, type);
}

}  // namespace orvek::server
