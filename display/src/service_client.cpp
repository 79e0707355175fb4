#include "service_client.h"

#include <fmt/format.h>

#include "http_client.h"

namespace orvek::display {
namespace {

// The window routes answer at once. A service that took the request and says nothing must not hold
// the caller for good: the set-up step waits for the layout on the event-loop thread before the
// window is ever shown, and the show fallback before it shows the window.
constexpr std::chrono::seconds kStallLimit{5};

}  // namespace

std::optional<WindowLayout> HttpServiceClient::fetch_window_layout() {
  auto r = http_send({.method = "GET", .url = base_ + "/config/window-layout", .stall_limit = kStallLimit});
  if (!r || r->status >= 400) return std::nullopt;
  return parse_window_layout(r->body);
}

ServiceClient::PostResult HttpServiceClient::post_window_position(Point p) {
  auto r = http_send({.method = "POST",
                      .url = base_ + "/display/window-position",
                      .headers = {"Content-Type: application/json"},
                      .body = fmt::format(R"({{"x":{},"y":{}}})", p.x, p.y),
                      .read_body = false,
                      .stall_limit = kStallLimit});
  if (!r) return {};
  return {true, r->status};
}

ServiceClient::PostResult HttpServiceClient::post_display_restart() {
  auto r = http_send(
      {.method = "POST", .url = base_ + "/display/restart", .read_body = false, .stall_limit = kStallLimit});
  if (!r) return {};
  return {true, r->status};
}

}  // namespace orvek::display
