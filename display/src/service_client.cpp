#include "service_client.h"

#include <fmt/format.h>

#include "http_client.h"

namespace orvek::display {

std::optional<WindowLayout> HttpServiceClient::fetch_window_layout() {
  auto r = http_send({.method = "GET", .url = base_ + "/config/window-layout"});
  if (!r || r->status >= 400) return std::nullopt;
  return parse_window_layout(r->body);
}

ServiceClient::PostResult HttpServiceClient::post_window_position(Point p) {
  auto r = http_send({.method = "POST",
                      .url = base_ + "/display/window-position",
                      .headers = {"Content-Type: application/json"},
                      .body = fmt::format(R"({{"x":{},"y":{}}})", p.x, p.y),
                      .read_body = false});
  if (!r) return {};
  return {true, r->status};
}

ServiceClient::PostResult HttpServiceClient::post_display_restart() {
  auto r = http_send({.method = "POST", .url = base_ + "/display/restart", .read_body = false});
  if (!r) return {};
  return {true, r->status};
}

}  // namespace orvek::display
