// The pairing-session client of the devices hub: a session is opened for this device, then polled
// until the cloud side completes it or it expires.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "deviceshub/http.h"

namespace orvek::deviceshub::pairing {

// What a completed session hands the player, as the hub sent it (not trimmed).
struct Completed {
  std::string project_domain;
  std::string environment;
  std::string player_api_base_url;
  std::string player_id;
  std::string player_name;
  std::string player_token;

  friend bool operator==(const Completed&, const Completed&) = default;
};

struct Session {
  std::string id;
  std::string secret;
};

struct Poll {
  // The trimmed status, "pending" when the hub sent none; "expired" for a session the hub no
  // longer knows (404).
  std::string status;
  // Only for exactly "completed", even when all its members are empty.
  std::optional<Completed> completed;
};

struct Client {
  HTTP http;

  // POST /api/pairing/sessions with {"device_token"}, no Authorization header. Errors: those of
  // HTTP::PostJSON unchanged; "pairing create: missing session fields" for a 201 without a session id
  // or secret; "pairing create HTTP <status>" for another 2xx.
  base::Result<Session> CreateSession(const base::Context& ctx, std::string_view device_token) const;

  // GET /api/pairing/sessions/{session id}?k={secret}, both escaped. Errors: transport failures,
  // the decoding error of a 200 reply, "pairing poll HTTP <status>: <trimmed body>" for a status
  // other than 200 and 404. No error text holds the secret.
  base::Result<Poll> PollSession(const base::Context& ctx, std::string_view session_id,
                                 std::string_view secret) const;
};

}  // namespace orvek::deviceshub::pairing
