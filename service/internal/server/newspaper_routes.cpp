// Newspaper routes: a widget's posts from the cloud, prepared so their pictures load from this
// service, with the cached posts standing in while the cloud can't be reached; and the pictures
// themselves, fetched again on demand when the cache lost one.
#include <charconv>
#include <climits>
#include <filesystem>

#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "config/config.h"
#include "newspapercache/cache.h"
#include "playerapi/playerapi.h"
#include "server/http.h"
#include "server/router.h"
#include "server/server.h"
#include "server/static_files.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultPageSize = 10;

using base::Trim;

// The page size a caller asked for: a whole number above zero, else the default. Sizes beyond the
// range of int are taken as the largest one.
int PageSize(const std::string& raw) {
  const std::string trimmed = Trim(raw);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefaultPageSize;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return kDefaultPageSize;
  if (ec == std::errc::result_out_of_range) return negative ? kDefaultPageSize : INT_MAX;
  if (ec != std::errc() || negative || value <= 0) return kDefaultPageSize;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The last element of `path` once cleaned ("a/b.jpg/" gives "b.jpg", "" gives ".").
std::string PostFileName(std::string_view path) {
  std::string clean = fs::path(std::string(path)).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) return ".";
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

void WritePosts(Call& call, std::string bytes) {
  call.res.status = 200;
  call.res.set_content(std::move(bytes), "application/json");
}

}  // namespace

void Server::HandleNewspaperPosts(Call& call) {
  const std::string widget = Trim(call.Var("widgetId"));
  if (widget.empty()) return WriteError(call.res, 400, "widgetId required");
  auto cfg = config::Load();
  if (!cfg) return WriteError(call.res, 500, cfg.error().message());
  if (!config::Linked(*cfg)) return WriteError(call.res, 503, "player not linked");

  const int size = PageSize(call.Query("size"));
  auto fetched = PlayerAPI(cfg->player_api_base_url, cfg->token).GetNewspaperPosts(call.ctx, cfg->player_id, widget, size);
  if (!fetched) {
    // Stale posts keep a newspaper playing; the header tells the caller where they came from.
    if (auto cached = newspapercache::LoadCachedPosts(widget)) {
      call.res.set_header("X-Orvek-Posts-Source", "cache");
      return WritePosts(call, std::move(*cached));
    }
    if (auto api = playerapi::AsAPIError(fetched.error())) return WriteError(call.res, 502, api->message);
    return WriteError(call.res, 502, fetched.error().message());
  }

  auto prepared = newspapercache::PrepareAndStore(call.ctx, nullptr, widget, *fetched);
  if (!prepared.status) {
    // The error may carry the widget id from the request.
    base::Logf("newspaper posts cache: {}", base::EscapeControl(prepared.status.error().message()));
    return WritePosts(call, std::move(*fetched));
  }
  WritePosts(call, std::move(prepared.bytes));
}

void Server::HandleNewspaperMedia(Call& call) {
  constexpr std::string_view kMount = "/media/newspaper/";
  const std::string raw = call.req.target.substr(0, call.req.target.find('?'));
  std::string decoded;
  if (!Router::Unescape(raw, decoded) || !decoded.starts_with(kMount)) return WriteNotFound(call.res);
  const std::string_view rest = std::string_view(decoded).substr(kMount.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return WriteNotFound(call.res);
  const std::string widget = Trim(rest.substr(0, slash));
  const std::string file = PostFileName(Trim(rest.substr(slash + 1)));

  auto path = newspapercache::MediaFilePath(widget, file);
  if (!path) return WriteNotFound(call.res);
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    // A picture the cache lost is fetched again from the address the cached posts give for it;
    // the download has connect and stall time-outs and a size cap.
    path = newspapercache::EnsureMediaFile(call.ctx, nullptr, widget, file);
    if (!path) return WriteNotFound(call.res);
  }
  ServeFileOrError(call, *path);
}

}  // namespace orvek::server
