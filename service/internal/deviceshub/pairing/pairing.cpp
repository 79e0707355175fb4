#include "deviceshub/pairing/pairing.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/urlescape.h"

namespace orvek::deviceshub::pairing {
namespace {

// Decodes the reply's text members: absent or null is empty, any other type fails the whole reply.
// A JSON null reply is an empty record.
base::Status DecodeTexts(const nlohmann::json& j,
                         std::initializer_list<std::pair<const char*, std::string*>> members) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return std::unexpected(base::Errorf("decode reply: want a JSON object, got {}", j.type_name()));
  for (const auto& [key, out] : members) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return std::unexpected(base::Errorf("decode reply: {}: want a string, got {}", key, it->type_name()));
    *out = it->get<std::string>();
  }
  return {};
}

// The hub's own text with the secret taken out, should it echo the request back.
std::string Redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

base::Error Redact(const base::Error& err, std::string_view secret) {
  if (secret.empty() || err.message().find(secret) == std::string::npos) return err;
  return base::Error(Redact(err.message(), secret)).WithKind(err.kind()).WithHttpStatus(err.http_status());
}

}  // namespace

base::Result<Session> Client::CreateSession(const base::Context& ctx, std::string_view device_token) const {
  nlohmann::json reply;
  auto status =
      http.PostJSON(ctx, "/api/pairing/sessions", {{"device_token", std::string(device_token)}}, &reply);
  // The device token is the bearer token of a player bound by code.
  if (!status) return std::unexpected(Redact(status.error(), device_token));
  if (*status != 201) return std::unexpected(base::Errorf("pairing create HTTP {}", *status));
  Session s;
  if (auto st = DecodeTexts(reply, {{"session_id", &s.id}, {"pairing_secret", &s.secret}}); !st)
    return std::unexpected(st.error());
  if (s.id.empty() || s.secret.empty())
    return std::unexpected(base::Error("pairing create: missing session fields"));
  return s;
}

base::Result<Poll> Client::PollSession(const base::Context& ctx, std::string_view session_id,
                                       std::string_view secret) const {
  auto res = http.GetRaw(ctx, "/api/pairing/sessions/" + httpclient::EscapePathSegment(session_id) +
                                  "?k=" + httpclient::QueryEscape(secret));
  if (!res) return std::unexpected(Redact(res.error(), secret));
  if (res->status == 404) return Poll{.status = "expired"};
  if (res->status != 200) {
    return std::unexpected(
        base::Errorf("pairing poll HTTP {}: {}", res->status, Redact(base::Trim(res->body), secret))
            .WithHttpStatus(res->status));
  }
  auto parsed = base::ParseJson(res->body);
  if (!parsed) return std::unexpected(Redact(parsed.error(), secret));
  std::string status;
  Completed c;
  if (auto st = DecodeTexts(*parsed, {{"status", &status},
                                      {"project_domain", &c.project_domain},
                                      {"environment", &c.environment},
                                      {"player_api_base_url", &c.player_api_base_url},
                                      {"player_id", &c.player_id},
                                      {"player_name", &c.player_name},
                                      {"player_token", &c.player_token}});
      !st)
    return std::unexpected(st.error());
  Poll poll{.status = base::Trim(status)};
  if (poll.status.empty()) poll.status = "pending";
  if (poll.status == "completed") poll.completed = std::move(c);
  return poll;
}

}  // namespace orvek::deviceshub::pairing
