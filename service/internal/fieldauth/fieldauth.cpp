#include "fieldauth/fieldauth.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "config/config.h"
#include "fieldstamp/fieldstamp.h"

namespace orvek::fieldauth {
namespace {

using base::Lower;

std::string NormalizedDomain(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return Lower(s);
}

internal::Inputs RealInputs() {
  internal::Inputs in{.build = buildconfig::Load(), .embedded = buildconfig::EmbeddedReleasesAuth()};
  if (auto cfg = config::Load()) {
    if (auto d = NormalizedDomain(cfg->project_domain); !d.empty()) in.project_domains.push_back(d);
  }
  if (auto d = NormalizedDomain(fieldstamp::Load().project_domain); !d.empty())
    in.project_domains.push_back(d);
  return in;
}

}  // namespace

std::optional<buildconfig::FieldAuth> CredentialsFor(std::string_view url) {
  return internal::Decide(url, RealInputs());
}

void ApplyBasicAuth(CURL* request, std::string_view url) {
  internal::ApplyBasicAuth(request, url, RealInputs());
}

bool IsProjectURL(std::string_view url, const std::vector<std::string>& domains) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || Lower(url.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Only plain host names: user information, IP literals, escapes and odd bytes are where URL
  // parsers disagree about the host, so none of them gets credentials.
  std::string_view host = authority.substr(0, authority.find(':'));
  if (authority.find(':') != std::string_view::npos) {
    std::string_view port = authority.substr(authority.find(':') + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; })) {
    return false;
  }
  std::string h = Lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (const std::string& d : domains) {
    if (d.empty()) continue;
    if (h == d) return true;
    if (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

namespace internal {

std::optional<buildconfig::FieldAuth> Decide(std::string_view url, const Inputs& in) {
  buildconfig::FieldAuth creds;
  if (!in.embedded.user.empty() && !in.embedded.password.empty()) {
    creds = in.embedded;
  } else if (in.build.releases_auth) {
    creds = *in.build.releases_auth;
  } else {
    return std::nullopt;
  }
  if (creds.user.empty() || creds.password.empty()) return std::nullopt;
  if (!in.build.IsNonProd() && in.embedded.user.empty()) return std::nullopt;
  if (!IsProjectURL(url, in.project_domains)) return std::nullopt;
  return creds;
}

void ApplyBasicAuth(CURL* request, std::string_view url, const Inputs& inputs) {
  auto creds = Decide(url, inputs);
  if (!creds) return;
  curl_easy_setopt(request, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(request, CURLOPT_USERNAME, creds->user.c_str());
  curl_easy_setopt(request, CURLOPT_PASSWORD, creds->password.c_str());
  curl_easy_setopt(request, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

}  // namespace internal
}  // namespace orvek::fieldauth
