// The devices hub's WebSocket address for one session and role: where remote-control screens,
// displays and controllers meet.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "deviceshub/deviceshub.h"

namespace orvek::deviceshub::ws {

// The hub's WSURL with the query values `authToken` (the trimmed token, only when not blank),
// `role` and `session` (trimmed), sorted by name and query-escaped. Errors: "devices hub ws:
// session required" for a blank session, "devices hub ws: invalid role" for a role other than
// exactly "play", "screen", "display" or "controller", and a hub address that doesn't parse.
base::Result<std::string> ConnectURL(const Hub& hub, std::string_view session, std::string_view role,
                                     std::string_view auth_token);

}  // namespace orvek::deviceshub::ws
