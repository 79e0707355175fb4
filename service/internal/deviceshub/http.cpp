#include "deviceshub/http.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "buildconfig/buildconfig.h"

namespace orvek::deviceshub {
namespace {

httpclient::Client DefaultClient() {
  return httpclient::Client(httpclient::Options{.timeout = kHubTimeout, .connect_timeout = kHubTimeout});
}

}  // namespace

std::string HTTP::BaseURL() const {
  std::string base(base::TrimView(override_base_url));
  if (base.empty()) base = hub.HTTPSBase();
  while (base.ends_with('/')) base.pop_back();
  return base;
}

base::Result<RawReply> HTTP::GetRaw(const base::Context& ctx, std::string_view path) const {
  return Exchange(ctx, "GET", path, std::nullopt);
}

base::Result<int> HTTP::PostJSON(const base::Context& ctx, std::string_view path,
                                 const nlohmann::json& request, nlohmann::json* reply) const {
  auto got = Exchange(ctx, "POST", path, base::DumpCompact(request));
  if (!got) return std::unexpected(got.error());
  if (got->status < 200 || got->status > 299) {
    return std::unexpected(base::Errorf("devices hub HTTP {}: {}", got->status, base::TrimView(got->body))
                               .WithHttpStatus(got->status));
  }
  if (reply && !got->body.empty()) {
    auto parsed = base::ParseJson(got->body);
    if (!parsed) return std::unexpected(parsed.error());
    *reply = std::move(*parsed);
  }
  return got->status;
}

base::Result<RawReply> HTTP::Exchange(const base::Context& ctx, std::string_view method,
                                      std::string_view path, std::optional<std::string> body) const {
  httpclient::Request req{.method = std::string(method), .url = BaseURL() + std::string(path)};
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  RawReply out;
  bool cut = false;
  req.on_reply_head = [&](int status, const std::vector<httpclient::Header>&) {
    out.status = status;
    return true;
  };
  req.body_sink = [&](std::string_view chunk) {
    const std::size_t room = kMaxReplyBytes - out.body.size();
    out.body.append(chunk.substr(0, room));
    if (chunk.size() < room) return true;
    // What is beyond the cap is never read.
    cut = true;
    return false;
  };
  if (!ca_file.empty()) {
    req.customize = [file = ca_file](CURL* h) {
      curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    };
  }
  auto res = client ? client->Do(ctx, req) : DefaultClient().Do(ctx, req);
  if (!res && !cut) return std::unexpected(res.error());
  if (res) out.status = res->status;
  return out;
}

HTTP HTTPForBuildConfig() {
  return HTTP{.hub = FromBuildConfig(),
              .client = DefaultClient(),
              .override_base_url = buildconfig::TestHook(kTestHubURLHook),
              .ca_file = buildconfig::TestHook(kTestCAFileHook)};
}

}  // namespace orvek::deviceshub
