#include "playerapi/playerapi.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_stream.h"
#include "base/text.h"
#include "httpclient/urlescape.h"

namespace orvek::playerapi {
namespace {

using base::TrimView;
using namespace std::chrono_literals;
using httpclient::EscapePathSegment;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

const httpclient::Client& DefaultHTTP() {
  static const httpclient::Client client;
  return client;
}

base::Error StatusError(const Reply& reply) {
  return APIError{reply.status, ParseAPIErrorBody(reply.body)}.ToError();
}

// A decoding operation: 2xx decodes the body, anything else is an APIError.
template <class T, class Decoder>
base::Result<T> DecodeReply(base::Result<Reply> reply, Decoder&& decode) {
  if (!reply) return std::unexpected(reply.error());
  if (!Is2xx(reply->status)) return std::unexpected(StatusError(*reply));
  return decode(reply->body);
}

base::Status NoReply(base::Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (!Is2xx(reply->status)) return std::unexpected(StatusError(*reply));
  return {};
}

}  // namespace

Client New(std::string_view base_url, std::string token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return Client{.base_url = std::string(base_url),
                .token = std::move(token),
                .http = std::make_shared<const httpclient::Client>(httpclient::Options{.timeout = 60s})};
}

std::string PlayerPath(std::string_view player_id, std::string_view suffix) {
  return fmt::format("/players/{}/{}", EscapePathSegment(TrimView(player_id)), suffix);
}

base::Result<Reply> Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body, const CallOptions& options) const {
  Cooldown& cd = cooldown ? *cooldown : ProcessCooldown();
  if (auto refusal = cd.Refusal()) return std::unexpected(*refusal);

  httpclient::Request req{.method = std::string(method),
                          .url = base_url + std::string(path),
                          .timeout = options.timeout,
                          .max_body_bytes = options.max_reply_bytes};
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
  }
  if (options.with_token && !token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  // A body that breaks off still tells the status; what came of it is used.
  req.partial_body_ok = true;

  const httpclient::Client& transport = http ? *http : DefaultHTTP();
  auto res = transport.Do(ctx, req);
  if (!res) return std::unexpected(res.error());

  if (res->status == 429) {
    cd.NoteRateLimited(ParseRetryAfter(res->HeaderValue("Retry-After")));
  } else if (Is2xx(res->status)) {
    cd.NoteSuccess();
  }
  // A caller that gave up is told so: what came of the body before it did is no reply to decode.
  if (res->read_error && ctx.Err()) return std::unexpected(*res->read_error);
  return Reply{res->status, std::move(res->body)};
}

base::Result<Player> Client::Connect(const base::Context& ctx, std::string_view code,
                                     std::string_view device_token) const {
  const nlohmann::json body = {{"code", code}, {"token", device_token}};
  return DecodeReply<Player>(
      Do(ctx, "POST", "/players/device/", base::DumpCompact(body),
         {.with_token = false, .max_reply_bytes = kMaxPlayerReplyBytes}),
      DecodePlayer);
}

base::Status Client::Disconnect(const base::Context& ctx) const {
  auto reply = Do(ctx, "DELETE", "/players/device/", std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200 || reply->status == 204 || reply->status == 401) return {};
  return std::unexpected(StatusError(*reply));
}

base::Result<Player> Client::GetPlayer(const base::Context& ctx, std::string_view player_id) const {
  return DecodeReply<Player>(
      Do(ctx, "GET", fmt::format("/players/{}/", EscapePathSegment(player_id)), std::nullopt,
         {.max_reply_bytes = kMaxPlayerReplyBytes}),
      DecodePlayer);
}

base::Result<Playlist> Client::GetPlaylist(const base::Context& ctx, std::string_view player_id,
                                           std::string_view playlist_id,
                                           const std::function<void(MediaObject&&)>& each) const {
  std::string path = fmt::format("/playlists/{}/", EscapePathSegment(player_id));
  if (const auto id = TrimView(playlist_id); !id.empty())
    path += "?playlist_id=" + httpclient::QueryEscape(id);
  return DecodeReply<Playlist>(Do(ctx, "GET", path, std::nullopt, {.max_reply_bytes = kMaxPlaylistReplyBytes}),
                               [&](std::string_view body) { return DecodePlaylist(body, each); });
}

base::Result<std::string> Client::GetNewspaperPosts(const base::Context& ctx, std::string_view player_id,
                                                    std::string_view widget_id, int size) const {
  std::string path =
      fmt::format("/newspaper/{}/posts/{}/?", EscapePathSegment(player_id), EscapePathSegment(widget_id));
  if (size > 0) path += fmt::format("size={}", size);
  return DecodeReply<std::string>(Do(ctx, "GET", path, std::nullopt, {.max_reply_bytes = kMaxNewspaperReplyBytes}),
                                  [](std::string& body) -> base::Result<std::string> {
                                    if (auto st = base::CheckJson(body); !st) return std::unexpected(st.error());
                                    return std::move(body);
                                  });
}

base::Status Client::PostOnAir(const base::Context& ctx, std::string_view player_id,
                               std::string_view media_object_id, std::string_view media_type) const {
  const nlohmann::json body = {{"media_object_id", TrimView(media_object_id)},
                               {"media_type", TrimView(media_type)}};
  return NoReply(Do(ctx, "POST", PlayerPath(player_id, "on-air/"), base::DumpCompact(body), {.timeout = 5s}));
}

base::Status Client::PostSlotAttemptEnd(const base::Context& ctx, std::string_view player_id,
                                        std::string_view outcome) const {
  const nlohmann::json body = {{"outcome", TrimView(outcome)}};
  return NoReply(Do(ctx, "POST", PlayerPath(player_id, "slot/attempt/end/"), base::DumpCompact(body)));
}

base::Result<std::vector<ActivePlugin>> Client::GetPlugins(const base::Context& ctx,
                                                           std::string_view player_id) const {
  return DecodeReply<std::vector<ActivePlugin>>(
      Do(ctx, "GET", fmt::format("/players/{}/plugins/", EscapePathSegment(player_id)), std::nullopt),
      DecodePlugins);
}

base::Result<std::optional<PlayerTask>> Client::GetPendingTask(const base::Context& ctx,
                                                               std::string_view player_id) const {
  auto reply =
      Do(ctx, "GET", fmt::format("/players/{}/tasks/pending/", EscapePathSegment(player_id)), std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 204) return std::optional<PlayerTask>();
  if (!Is2xx(reply->status)) return std::unexpected(StatusError(*reply));
  auto task = DecodePlayerTask(reply->body);
  if (!task) return std::unexpected(task.error());
  return std::optional<PlayerTask>(std::move(*task));
}

base::Result<TaskAckResponse> Client::AckTask(const base::Context& ctx, std::string_view player_id,
                                              std::string_view task_id, std::string_view result,
                                              const nlohmann::json& detail) const {
  const nlohmann::json body = {{"detail", detail}, {"result", result}};
  const std::string path =
      fmt::format("/players/{}/tasks/{}/ack/", EscapePathSegment(player_id), EscapePathSegment(task_id));
  return DecodeReply<TaskAckResponse>(Do(ctx, "POST", path, base::DumpCompact(body)), DecodeTaskAck);
}

base::Status Client::PostJSON(const base::Context& ctx, std::string_view path,
                              const nlohmann::json& value) const {
  return NoReply(Do(ctx, "POST", path, base::DumpCompact(value)));
}

base::Status Client::PostJSON(const base::Context& ctx, std::string_view path,
                              const nlohmann::ordered_json& value) const {
  return NoReply(Do(ctx, "POST", path, base::DumpCompact(value)));
}

}  // namespace orvek::playerapi
