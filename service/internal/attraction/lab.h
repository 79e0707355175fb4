// The attraction page's attempt reports: the outcome they name for the cloud, and their passage to
// the attraction lab. The lab's address is ATTRACTION_LAB_URL, else the lab of the player's project
// domain and environment; its secret header value is ATTRACTION_INTERNAL_SECRET and travels only to
// an https lab or one on this machine's loopback address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvek::attraction {

// Reports and the lab's answers are small; anything beyond this is cut off.
inline constexpr std::size_t kMaxAttemptBytes = 64 * 1024;

// The outcome an attempt report names, as the cloud knows it: "win" (also "victory"), "lose" (also
// "defeat"), "timeout", any letter case; "" for anything else, also a report that is not a JSON
// object.
std::string SlotOutcome(std::string_view report);

// The lab's answer: its status and up to kMaxAttemptBytes of its body.
struct LabReply {
  int status = 0;
  std::string body;
};

// POSTs `report` as JSON to "<lab base>/api/attempts" (10 s at most; redirects are answered, never
// followed). A lab that keeps sending past the time-out still has its status and first bytes
// passed on. Errors: the player configuration's (when it names the lab); "parse <url>: <why>" for
// an address that doesn't parse; "lab unreachable" (kind kOther, HTTP status 502) when no answer
// came.
base::Result<LabReply> SendAttemptToLab(const base::Context& ctx, std::string report);

// The lab secret may go to `url`: an https address, or http on this machine's loopback interface.
bool LabSecretAllowed(const std::string& url);

}  // namespace orvek::attraction
