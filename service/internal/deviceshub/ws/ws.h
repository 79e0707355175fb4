// The devices hub's WebSocket address for one session and role: where remote-control screens,
// displays and controllers meet.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "deviceshub/deviceshub.h"

namespace orvek::deviceshub::ws {

// The hub's WSURL with the query values `authToken` (the trimmed token, only when not blank),
// `role` and `session` (trimmed), sorted by name and query-escaped. `test_base`, when not blank,
// is the hub's address a test hook gives in place of its HTTPS one (kTestHubURLHook): the socket
// then sits at "/ws" under it, with "http" turned into "ws" and "https" into "wss" (trailing "/"
// removed), as the hub's own socket sits beside its HTTPS address. Errors: "devices hub ws:
// session required" for a blank session, "devices hub ws: invalid role" for a role other than
// exactly "play", "screen", "display" or "controller", a hub address that doesn't parse, and
// "devices hub ws: test hub address must be http or https" for a test address of another scheme.
base::Result<std::string> ConnectURL(const Hub& hub, std::string_view session, std::string_view role,
                                     std::string_view auth_token, std::string_view test_base = {});

}  // namespace orvek::deviceshub::ws
