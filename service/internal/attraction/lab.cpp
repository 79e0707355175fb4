#include "attraction/lab.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "attraction/package.h"
#include "base/json.h"
#include "base/log.h"
#include "base/loopback.h"
#include "base/quote.h"
#include "base/text.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

namespace orvek::attraction {
namespace {

using namespace std::chrono_literals;
using base::Lower;
using base::Trim;

constexpr auto kLabTimeout = 10s;

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? Trim(v) : std::string();
}

struct ParsedURL {
  std::string scheme;
  std::string host;
};

std::optional<ParsedURL> ParseURL(const std::string& url, std::string& error) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    error = Lower(curl_url_strerror(rc));
    return std::nullopt;
  }
  ParsedURL out;
  for (auto [part, dest] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, 0) == CURLUE_OK && value) {
      *dest = Lower(value);
      curl_free(value);
    }
  }
  return out;
}

const httpclient::Client& LabClient() {
  // A redirect is passed back as the lab's answer, never followed with the secret.
  static const httpclient::Client client(
      httpclient::Options{.timeout = kLabTimeout, .follow_redirects = false});
  return client;
}

}  // namespace

std::string SlotOutcome(std::string_view report) {
  auto parsed = base::ParseJson(report);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("outcome");
  if (it == parsed->end() || !it->is_string()) return {};
  const std::string outcome = Lower(Trim(it->get<std::string>()));
  if (outcome == "win" || outcome == "victory") return "win";
  if (outcome == "lose" || outcome == "defeat") return "lose";
  if (outcome == "timeout") return "timeout";
  return {};
}

bool LabSecretAllowed(const std::string& url) {
  std::string error;
  auto parsed = ParseURL(url, error);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && base::IsLoopbackHost(parsed->host);
}

base::Result<LabReply> SendAttemptToLab(const base::Context& ctx, std::string report) {
  std::string base = Env("ATTRACTION_LAB_URL");
  if (base.empty()) {
    auto cfg = config::Load();
    if (!cfg) return std::unexpected(cfg.error());
    base = LabHTTPSBaseFromConfig(*cfg);
  }
  while (base.ends_with('/')) base.pop_back();
  const std::string target = base + "/api/attempts";
  std::string parse_error;
  if (!ParseURL(target, parse_error))
    return std::unexpected(base::Errorf("parse {}: {}", base::Quote(target), parse_error));

  std::string secret = Env("ATTRACTION_INTERNAL_SECRET");
  if (!secret.empty() && !LabSecretAllowed(target)) {
    // The secret would travel in the clear to another machine.
    base::Logf("attraction: lab secret withheld: {} is neither https nor loopback",
               base::EscapeControl(httpclient::RedactURL(target)));
    secret.clear();
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = target;
  req.headers = {{"Content-Type", "application/json"}, {"X-Attraction-Internal-Secret", secret}};
  req.body = std::move(report);
  LabReply out;
  req.body_sink = [&out](std::string_view chunk) {
    if (out.body.size() < kMaxAttemptBytes)
      out.body.append(chunk.substr(0, kMaxAttemptBytes - out.body.size()));
    return true;
  };
  req.partial_body_ok = true;
  auto reply = LabClient().Do(ctx, req);
  if (!reply) return std::unexpected(base::Error("lab unreachable").WithHttpStatus(502));
  out.status = reply->status;
  return out;
}

}  // namespace orvek::attraction
