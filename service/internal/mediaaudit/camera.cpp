#include "mediaaudit/camera.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "httpclient/httpclient.h"

namespace orvek::mediaaudit {
namespace {

using base::Lower;
using base::Upper;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// The camera address as it goes out (http or https only, no user information) and its request
// target (path and query, "/" for none): the `uri` a Digest answer must name.
struct CameraURL {
  std::string url;
  std::string target;
};

base::Result<CameraURL> PrepareURL(std::string_view raw) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected(base::Error("camera url: out of memory"));
  const std::string text(raw);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(base::Errorf("camera url: {}", curl_url_strerror(rc)));
  CurlString scheme;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0);
  const std::string s = scheme.p ? Lower(scheme.p) : std::string();
  if (s != "http" && s != "https")
    return std::unexpected(base::Errorf("camera url: unsupported scheme {}", base::Quote(s)));
  // Credentials in the address would go out as Basic on the first request, in clear, before the
  // camera has asked for anything.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  CurlString full, path, query;
  if (curl_url_get(u.get(), CURLUPART_URL, &full.p, 0) != CURLUE_OK || !full.p)
    return std::unexpected(base::Error("camera url: cannot be rebuilt"));
  curl_url_get(u.get(), CURLUPART_PATH, &path.p, 0);
  const bool has_query = curl_url_get(u.get(), CURLUPART_QUERY, &query.p, 0) == CURLUE_OK && query.p;
  CameraURL out{.url = full.p, .target = path.p && *path.p ? path.p : "/"};
  if (has_query) out.target += std::string("?") + query.p;
  return out;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// `v` in double quotes, its double quotes escaped.
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool IsBasicChallenge(std::string_view header) {
  const std::string h = Lower(base::TrimView(header));
  return h.starts_with("basic") && (h.size() == 5 || h[5] == ' ' || h[5] == '\t' || h[5] == ',');
}

struct CameraReply {
  int status = 0;
  std::vector<httpclient::Header> headers;
  std::string body;
};

// One GET; the body of a 2xx answer is kept (more than kMaxCameraBytes fails), any other is read
// and dropped (up to the same amount; the rest is not waited for).
base::Result<CameraReply> Get(const base::Context& ctx, const httpclient::Client& client,
                              const std::string& url, const std::string& authorization,
                              std::chrono::milliseconds timeout) {
  CameraReply reply;
  bool head_seen = false, too_large = false, dropped_rest = false;
  std::size_t discarded = 0;
  httpclient::Request req{.method = "GET", .url = url, .timeout = timeout};
  if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
  req.on_reply_head = [&](int status, const std::vector<httpclient::Header>& headers) {
    head_seen = true;
    reply.status = status;
    reply.headers = headers;
    return true;
  };
  req.body_sink = [&](std::string_view chunk) {
    if (Is2xx(reply.status)) {
      if (reply.body.size() + chunk.size() > kMaxCameraBytes) {
        too_large = true;
        return false;
      }
      reply.body.append(chunk);
      return true;
    }
    discarded += chunk.size();
    if (discarded > kMaxCameraBytes) dropped_rest = true;
    return !dropped_rest;
  };
  req.partial_body_ok = true;
  auto res = client.Do(ctx, req);
  if (too_large) return std::unexpected(base::Errorf("camera response too large (>{})", kMaxCameraBytes));
  if (!res) {
    if (head_seen && dropped_rest) return reply;
    return std::unexpected(res.error());
  }
  // A photo cut short is no photo; and a fetch its caller gave up is canceled, whatever status came.
  if (res->read_error && (Is2xx(res->status) || ctx.Err())) return std::unexpected(*res->read_error);
  if (!head_seen) {
    reply.status = res->status;
    reply.headers = res->headers;
  }
  return reply;
}

base::Result<std::string> ReadJPEG(CameraReply reply) {
  if (!LooksLikeJPEG(reply.body)) return std::unexpected(base::Error("camera response is not JPEG"));
  return std::move(reply.body);
}

base::Error HTTPError(int status) { return base::Errorf("camera HTTP {}", status).WithHttpStatus(status); }

}  // namespace

bool CameraGate::TryBegin() {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  if (released_at_ && clock_.Steady() - *released_at_ < kCameraRest) return false;
  busy_ = true;
  return true;
}

void CameraGate::Release() {
  std::lock_guard lock(mu_);
  busy_ = false;
  released_at_ = clock_.Steady();
}

void CameraGate::SetOwe(bool owe) {
  std::lock_guard lock(mu_);
  owe_ = owe;
}

bool CameraGate::HasOwe() {
  std::lock_guard lock(mu_);
  return owe_;
}

bool LooksLikeJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF;
}

base::Result<std::string> FetchCameraJPEG(const base::Context& ctx, std::string_view raw_url,
                                          std::string_view username, std::string_view password,
                                          const CameraOptions& options) {
  auto url = PrepareURL(raw_url);
  if (!url) return std::unexpected(url.error());
  // No redirects: a camera's credentials are for the camera alone.
  const httpclient::Client client({.timeout = options.timeout, .follow_redirects = false});

  auto first = Get(ctx, client, url->url, {}, options.timeout);
  if (!first) return std::unexpected(first.error());
  if (Is2xx(first->status)) return ReadJPEG(std::move(*first));
  const bool has_credentials = !username.empty() || !password.empty();
  if (!has_credentials || (first->status != 401 && first->status != 403))
    return std::unexpected(HTTPError(first->status));

  std::string authorization;
  const std::string header = WWWAuthenticate(first->headers);
  if (base::TrimView(header).empty() || IsBasicChallenge(header)) {
    // Basic only where the camera asked for it, or named no scheme at all.
    authorization = "Basic " + Base64(fmt::format("{}:{}", username, password));
  } else {
    auto challenge = ParseDigestChallenge(header);
    if (!challenge) {
      // A Digest challenge that can't be answered never turns into Basic; any other scheme is one
      // this client can't answer.
      if (Lower(header).find("digest") != std::string::npos)
        return std::unexpected(base::Wrap("digest auth", challenge.error()));
      return std::unexpected(HTTPError(first->status));
    }
    auto value = DigestAuthorization("GET", url->url, username, password, *challenge);
    if (!value) return std::unexpected(base::Wrap("digest auth", value.error()));
    authorization = std::move(*value);
  }

  auto second = Get(ctx, client, url->url, authorization, options.timeout);
  if (!second) return std::unexpected(second.error());
  if (Is2xx(second->status)) return ReadJPEG(std::move(*second));
  return std::unexpected(HTTPError(second->status));
}

std::map<std::string, std::string> ParseAuthParams(std::string_view s) {
  std::map<std::string, std::string> params;
  while (true) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
    if (s.empty()) break;
    const auto eq = s.find('=');
    if (eq == std::string_view::npos || eq == 0) break;
    const std::string name = Lower(base::TrimView(s.substr(0, eq)));
    std::string_view rest = s.substr(eq + 1);
    // Blanks may stand around "=".
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string value;
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      const bool closed = i < rest.size();
      const std::string_view raw = rest.substr(1, closed ? i - 1 : std::string_view::npos);
      for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size() && raw[k + 1] == '"') {
          value += '"';
          ++k;
        } else {
          value += raw[k];
        }
      }
      params[name] = std::move(value);
      if (!closed) break;
      s = rest.substr(i + 1);
      continue;
    }
    const auto comma = rest.find(',');
    value = std::string(base::TrimView(rest.substr(0, comma)));
    params[name] = std::move(value);
    if (comma == std::string_view::npos) break;
    s = rest.substr(comma);
  }
  return params;
}

base::Result<DigestChallenge> ParseDigestChallenge(std::string_view header) {
  const std::string_view h = base::TrimView(header);
  if (h.empty()) return std::unexpected(base::Error("empty WWW-Authenticate"));
  const auto at = Lower(h).find("digest ");
  if (at == std::string::npos) return std::unexpected(base::Error("not a Digest challenge"));
  auto params = ParseAuthParams(base::TrimView(h.substr(at + 7)));
  DigestChallenge c{.realm = params["realm"], .nonce = params["nonce"], .opaque = params["opaque"]};
  if (const std::string& alg = params["algorithm"]; !alg.empty()) c.algorithm = alg;
  if (const std::string& qop = params["qop"]; !qop.empty()) {
    std::vector<std::string_view> pieces;
    std::string_view rest = qop;
    while (true) {
      const auto comma = rest.find(',');
      pieces.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    for (std::string_view p : pieces) {
      const std::string l = Lower(base::TrimView(p));
      if (l == "auth" || l == "auth-int") {
        c.qop = l;
        break;
      }
    }
    if (c.qop.empty()) c.qop = std::string(base::TrimView(pieces.front()));
  }
  if (c.realm.empty() || c.nonce.empty())
    return std::unexpected(base::Error("digest challenge missing realm/nonce"));
  return c;
}

base::Result<std::string> DigestAuthorization(std::string_view method, std::string_view url,
                                              std::string_view username, std::string_view password,
                                              const DigestChallenge& c, std::string cnonce) {
  auto target = PrepareURL(url);
  if (!target) return std::unexpected(target.error());
  const std::string uri = target->target;
  const std::string alg = Upper(c.algorithm);
  if (alg != "MD5" && alg != "MD5-SESS")
    return std::unexpected(base::Errorf("unsupported digest algorithm {}", base::Quote(c.algorithm)));
  if (cnonce.empty()) cnonce = RandomHex(8);
  std::string ha1 = MD5Hex(fmt::format("{}:{}:{}", username, c.realm, password));
  if (alg == "MD5-SESS") ha1 = MD5Hex(fmt::format("{}:{}:{}", ha1, c.nonce, cnonce));
  const std::string qop = Lower(c.qop);
  const std::string ha2 = qop == "auth-int" ? MD5Hex(fmt::format("{}:{}:{}", method, uri, MD5Hex("")))
                                            : MD5Hex(fmt::format("{}:{}", method, uri));
  const bool with_qop = qop == "auth" || qop == "auth-int";
  const std::string response =
      with_qop ? MD5Hex(fmt::format("{}:{}:00000001:{}:{}:{}", ha1, c.nonce, cnonce, qop, ha2))
               : MD5Hex(fmt::format("{}:{}:{}", ha1, c.nonce, ha2));
  std::string out =
      fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}", Quoted(username),
                  Quoted(c.realm), Quoted(c.nonce), Quoted(uri), Quoted(response));
  if (!c.opaque.empty()) out += ", opaque=" + Quoted(c.opaque);
  out += ", algorithm=" + (c.algorithm.empty() ? std::string("MD5") : c.algorithm);
  if (with_qop) out += fmt::format(", qop={}, nc=00000001, cnonce={}", qop, Quoted(cnonce));
  return out;
}

std::string WWWAuthenticate(const std::vector<httpclient::Header>& headers) {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (Lower(h.name) == "www-authenticate") values.push_back(h.value);
  }
  for (std::string_view v : values) {
    if (Lower(v).find("digest ") != std::string::npos) return std::string(v);
  }
  return values.empty() ? std::string() : std::string(values.front());
}

std::string MD5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    // Not worth failing a photo over: a client nonce needs to be unpredictable, and this source is
    // the kernel's.
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace orvek::mediaaudit
