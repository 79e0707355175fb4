// The service's only client of the cloud player API. A Client is built per operation (or a short
// run of them) from the player configuration; every request goes through one core that consults
// and feeds the process-wide rate-limit cooldown, sends the bearer token when there is one, and
// turns replies outside 2xx into APIError. No operation retries or logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "playerapi/apierror.h"
#include "playerapi/cooldown.h"
#include "playerapi/logentry.h"
#include "playerapi/records.h"

namespace orvek::playerapi {

// The longest reply each operation takes into memory; a longer one is an error (the transport's
// "reply body too large (over N bytes)") and nothing of it is used. Error bodies, tasks, plug-in
// lists and acknowledgements are small; a player record carries its schedule, a playlist its media
// objects and a newspaper page its posts.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr std::size_t kMaxPlayerReplyBytes = 4 << 20;
inline constexpr std::size_t kMaxPlaylistReplyBytes = 8 << 20;
inline constexpr std::size_t kMaxNewspaperReplyBytes = 8 << 20;

// The status and body of a reply that came.
struct Reply {
  int status = 0;
  std::string body;
};

// How the request core sends one request.
struct CallOptions {
  bool with_token = true;                // false: no Authorization header whatever the client holds
  std::chrono::milliseconds timeout{0};  // above zero: the whole exchange's bound
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

struct Client {
  std::string base_url;  // never ends in "/"
  std::string token;     // empty: no Authorization header
  // Absent: a shared client without a time-out (replies are capped all the same).
  std::shared_ptr<const httpclient::Client> http;
  // Absent: the process-wide cooldown.
  Cooldown* cooldown = nullptr;

  // POST /players/device/ with {"code","token"} (the device token); never an Authorization header.
  base::Result<Player> Connect(const base::Context& ctx, std::string_view code,
                               std::string_view device_token) const;
  // DELETE /players/device/. 200, 204 and 401 are success: a player whose token the cloud no
  // longer takes can still unbind.
  base::Status Disconnect(const base::Context& ctx) const;
  // GET /players/{player id}/.
  base::Result<Player> GetPlayer(const base::Context& ctx, std::string_view player_id) const;
  // GET /playlists/{player id}/, with ?playlist_id= when the trimmed playlist id is not empty.
  // With `each`, the top-level media objects go to it as they are decoded (see DecodePlaylist).
  base::Result<Playlist> GetPlaylist(const base::Context& ctx, std::string_view player_id,
                                     std::string_view playlist_id,
                                     const std::function<void(MediaObject&&)>& each = nullptr) const;
  // GET /newspaper/{player id}/posts/{widget id}/? with "size=N" when size > 0. The body must be
  // JSON; it is returned as it came.
  base::Result<std::string> GetNewspaperPosts(const base::Context& ctx, std::string_view player_id,
                                              std::string_view widget_id, int size) const;
  // POST /players/{trimmed id}/on-air/ with {"media_object_id","media_type"} (trimmed); the whole
  // exchange has 5 s.
  base::Status PostOnAir(const base::Context& ctx, std::string_view player_id,
                         std::string_view media_object_id, std::string_view media_type) const;
  // POST /players/{trimmed id}/slot/attempt/end/ with {"outcome"} (trimmed).
  base::Status PostSlotAttemptEnd(const base::Context& ctx, std::string_view player_id,
                                  std::string_view outcome) const;
  // GET /players/{player id}/plugins/. A JSON null is an empty list.
  base::Result<std::vector<ActivePlugin>> GetPlugins(const base::Context& ctx,
                                                     std::string_view player_id) const;
  // GET /players/{player id}/tasks/pending/. 204: no task (nothing, no error).
  base::Result<std::optional<PlayerTask>> GetPendingTask(const base::Context& ctx,
                                                         std::string_view player_id) const;
  // POST /players/{player id}/tasks/{task id}/ack/ with {"detail": detail, "result": result}.
  base::Result<TaskAckResponse> AckTask(const base::Context& ctx, std::string_view player_id,
                                        std::string_view task_id, std::string_view result,
                                        const nlohmann::json& detail) const;
  // POSTs `value` as compact JSON to the base URL followed by `path` as given (ids in it must be
  // escaped by the caller, see PlayerPath). Any 2xx is success; the body is not read.
  base::Status PostJSON(const base::Context& ctx, std::string_view path, const nlohmann::json& value) const;
  base::Status PostJSON(const base::Context& ctx, std::string_view path,
                        const nlohmann::ordered_json& value) const;

  // The request core: refusal during a cooldown (APIError 429, nothing sent); else sends `method`
  // on base_url + path with the bearer token (unless the options say otherwise) and, when `body` is
  // given, Content-Type application/json; feeds the cooldown from the reply (429 with Retry-After,
  // 2xx). Transport failures, a reply longer than the options' cap among them, are returned
  // unchanged and leave the cooldown alone. Any status is a Reply.
  base::Result<Reply> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body, const CallOptions& options = {}) const;
};

// A Client for `base_url` (every trailing "/" removed, nothing else) and `token`, with a fresh HTTP
// client whose overall time-out is 60 s.
Client New(std::string_view base_url, std::string token);

// "/players/" + the player id (trimmed, escaped as one segment) + "/" + `suffix`, e.g.
// PlayerPath(id, "device-info/") for the device report and PlayerPath(id, "sync-report/").
std::string PlayerPath(std::string_view player_id, std::string_view suffix);

}  // namespace orvek::playerapi
