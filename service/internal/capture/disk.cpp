#include "capture/disk.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json.h"
#include "base/loopback.h"
#include "base/text.h"
#include "httpclient/urlescape.h"

namespace orvek::capture {
namespace {

using namespace std::chrono_literals;

// A cached token is used while it expires more than this from now; a new one is held this much
// short of its stated life.
constexpr auto kTokenMargin = 60s;
constexpr auto kTokenFallbackLife = 3540s;
constexpr auto kMaxTokenLife = std::chrono::seconds(366LL * 24 * 3600);
constexpr std::size_t kMaxReplyBytes = 1 << 20;

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSlashes(std::string_view s) {
  const auto b = s.find_first_not_of("/\\");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of("/\\") - b + 1));
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

DiskError Transport(base::Error err) { return DiskError{std::move(err), true}; }
DiskError Answer(base::Error err) { return DiskError{std::move(err), false}; }

// Whether `url` may receive the bytes: https, or http to a loopback host when allowed.
bool UploadAddressAllowed(std::string_view url, bool allow_loopback_http) {
  const std::string lower = LowerASCII(url);
  if (lower.starts_with("https://")) return true;
  if (!allow_loopback_http || !lower.starts_with("http://")) return false;
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Credentials in an address are refused outright rather than parsed around.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return base::IsLoopbackHost(host);
}

// A reply that is not the JSON expected. The parser's own message quotes the text it stopped at,
// which may be part of a token or an upload address, so it is never passed on.
DiskError BadReply(std::string_view what) {
  return Answer(base::Errorf("{}: reply is not valid JSON", what));
}

// The client's error names the address ('<Method> "<address>": <reason>'); an upload address is a
// credential of its own, so only the reason is kept, with the error's kind.
base::Error WithoutAddress(const base::Error& err, std::string_view href) {
  const std::string message = err.message();
  const std::string named = httpclient::RedactURL(href);
  std::string reason = "request failed";
  if (const auto at = message.find(named); at != std::string::npos) {
    if (const auto end = message.find("\": ", at + named.size()); end != std::string::npos)
      reason = message.substr(end + 3);
  }
  if (reason.find(named) != std::string::npos) reason = "request failed";
  return base::Error(fmt::format("yandex upload put: {}", reason)).WithKind(err.kind());
}

}  // namespace

DiskOptions DiskOptionsFor(const buildconfig::File& build) {
  DiskOptions out;
  const std::string oauth = buildconfig::internal::TestHookFor(build, kTestOAuthURLHook);
  const std::string disk = buildconfig::internal::TestHookFor(build, kTestDiskURLHook);
  if (!oauth.empty()) out.oauth_base = oauth;
  if (!disk.empty()) out.disk_base = disk;
  out.allow_loopback_http = !oauth.empty() || !disk.empty();
  return out;
}

std::string CleanRootPath(std::string_view path) {
  std::string p = TrimSlashes(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::string NormalizeDiskPath(std::string_view path) {
  std::string p = CleanRootPath(path);
  for (auto at = p.find("//"); at != std::string::npos; at = p.find("//")) p.erase(at, 1);
  return "/" + p;
}

bool IsYandexRetryable(std::string_view error_text) {
  for (std::string_view status : {" 423:", " 429:", " 503:"}) {
    if (error_text.find(status) != std::string_view::npos) return true;
  }
  const std::string lower = LowerASCII(error_text);
  return lower.find("locked") != std::string::npos || lower.find("too many requests") != std::string::npos;
}

std::string QuoteBody(std::string_view body) {
  std::string_view t = base::TrimView(body);
  if (t.size() <= kMaxQuotedBody) return std::string(t);
  std::size_t cut = kMaxQuotedBody;
  // Back off continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut));
}

DiskClient::DiskClient(DiskOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      http_(httpclient::Options{.timeout = options_.request_timeout,
                                .connect_timeout = options_.connect_timeout,
                                .max_body_bytes = kMaxReplyBytes}) {
  options_.oauth_base = TrimTrailingSlashes(base::TrimView(options_.oauth_base));
  options_.disk_base = TrimTrailingSlashes(base::TrimView(options_.disk_base));
}

bool DiskClient::Wait(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  return options_.wait ? options_.wait(ctx, d) : clock_.SleepFor(ctx, d);
}

std::expected<std::string, DiskError> DiskClient::YandexAccessToken(const base::Context& ctx,
                                                                    std::string_view client_id,
                                                                    std::string_view client_secret,
                                                                    std::string_view refresh_token) {
  auto lock = base::LockWhileLive(token_mu_, ctx);
  if (!lock) return std::unexpected(Transport(ctx.Err().value_or(base::CanceledError())));
  if (!access_token_.empty() && expires_at_ - clock_.Steady() > kTokenMargin) return access_token_;

  using httpclient::QueryEscape;
  httpclient::Request req{.method = "POST",
                          .url = options_.oauth_base + "/token",
                          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                          .body = "client_id=" + QueryEscape(client_id) +
                                  "&client_secret=" + QueryEscape(client_secret) +
                                  "&grant_type=refresh_token&refresh_token=" + QueryEscape(refresh_token)};
  auto res = http_.Do(ctx, req);
  if (!res) return std::unexpected(Transport(res.error()));
  if (!Is2xx(res->status))
    return std::unexpected(Answer(
        base::Errorf("yandex oauth {}: {}", res->status, QuoteBody(res->body)).WithHttpStatus(res->status)));

  std::string token;
  std::int64_t expires_in = 0;
  auto parsed = base::ParseJson(res->body);
  if (!parsed) return std::unexpected(BadReply("yandex oauth"));
  try {
    base::ReadMember(*parsed, "access_token", token);
    base::ReadMember(*parsed, "expires_in", expires_in);
  } catch (const std::exception&) {
    return std::unexpected(BadReply("yandex oauth"));
  }
  if (token.empty()) return std::unexpected(Answer(base::Error("yandex oauth: access_token missing")));

  const auto now = clock_.Steady();
  access_token_ = token;
  // Bounded so that no stated life overflows the clock.
  expires_in = std::min<std::int64_t>(expires_in, kMaxTokenLife.count());
  expires_at_ = expires_in > kTokenMargin.count() ? now + std::chrono::seconds(expires_in) - kTokenMargin
                                                  : now + kTokenFallbackLife;
  return token;
}

DiskStatus DiskClient::PutDiskFolder(const base::Context& ctx, std::string_view token,
                                     std::string_view folder) {
  httpclient::Request req{.method = "PUT",
                          .url = options_.disk_base + "/v1/disk/resources?path=" +
                                 httpclient::QueryEscape(NormalizeDiskPath(folder)),
                          .headers = {{"Authorization", "OAuth " + std::string(token)}}};
  auto res = http_.Do(ctx, req);
  if (!res) return std::unexpected(Transport(res.error()));
  if (Is2xx(res->status) || res->status == 409) return {};
  return std::unexpected(Answer(
      base::Errorf("yandex mkdir {}: {}", res->status, QuoteBody(res->body)).WithHttpStatus(res->status)));
}

DiskStatus DiskClient::EnsureYandexDiskPath(const base::Context& ctx, std::string_view token,
                                            std::string_view folder) {
  const std::string path = TrimSlashes(NormalizeDiskPath(folder));
  if (path.empty()) return {};
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    if (auto st = PutDiskFolder(ctx, token, "/" + path.substr(0, end)); !st) return st;
  }
  return {};
}

DiskStatus DiskClient::UploadToYandexDiskOnce(const base::Context& ctx, std::string_view token,
                                              std::string_view disk_path, std::string_view bytes) {
  const std::string target = NormalizeDiskPath(disk_path);
  const auto slash = target.rfind('/');
  const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
  if (auto st = EnsureYandexDiskPath(ctx, token, folder); !st) return st;

  const std::string auth = "OAuth " + std::string(token);
  auto meta = http_.Do(ctx, {.url = options_.disk_base + "/v1/disk/resources/upload?overwrite=true&path=" +
                                    httpclient::QueryEscape(target),
                             .headers = {{"Authorization", auth}}});
  if (!meta) return std::unexpected(Transport(meta.error()));
  if (!Is2xx(meta->status)) {
    return std::unexpected(
        Answer(base::Errorf("yandex upload meta {}: {}", meta->status, QuoteBody(meta->body))
                   .WithHttpStatus(meta->status)));
  }
  std::string href;
  auto parsed = base::ParseJson(meta->body);
  if (!parsed) return std::unexpected(BadReply("yandex upload"));
  try {
    base::ReadMember(*parsed, "href", href);
  } catch (const std::exception&) {
    return std::unexpected(BadReply("yandex upload"));
  }
  if (href.empty()) return std::unexpected(Answer(base::Error("yandex upload: href missing")));
  // The address comes from the remote answer: the bytes go only over https (loopback http in tests).
  if (!UploadAddressAllowed(href, options_.allow_loopback_http))
    return std::unexpected(Answer(base::Error("yandex upload: href not https")));

  httpclient::Request put{.method = "PUT",
                          .url = href,
                          .headers = {{"Content-Type", "application/octet-stream"}},
                          .body = std::string(bytes),
                          .timeout = options_.upload_timeout};
  auto res = http_.Do(ctx, put);
  if (!res) return std::unexpected(Transport(WithoutAddress(res.error(), href)));
  if (Is2xx(res->status)) return {};
  return std::unexpected(Answer(base::Errorf("yandex upload put {}: {}", res->status, QuoteBody(res->body))
                                    .WithHttpStatus(res->status)));
}

DiskStatus DiskClient::UploadToYandexDisk(const base::Context& ctx, std::string_view token,
                                          std::string_view disk_path, std::string_view bytes) {
  auto lock = base::LockWhileLive(upload_mu_, ctx);
  if (!lock) return std::unexpected(Transport(ctx.Err().value_or(base::CanceledError())));
  if (last_success_) {
    const auto since = clock_.Steady() - *last_success_;
    if (since < kUploadSpacing && !Wait(ctx, kUploadSpacing - since))
      return std::unexpected(Transport(ctx.Err().value_or(base::CanceledError())));
  }
  DiskStatus last;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    if (attempt > 1 && !Wait(ctx, std::chrono::seconds((attempt - 1) * (attempt - 1))))
      return std::unexpected(Transport(ctx.Err().value_or(base::CanceledError())));
    last = UploadToYandexDiskOnce(ctx, token, disk_path, bytes);
    if (last) {
      last_success_ = clock_.Steady();
      return {};
    }
    if (last.error().transport || !IsYandexRetryable(last.error().error.message())) return last;
  }
  return last;
}

}  // namespace orvek::capture
