#include "deviceshub/ws/ws.h"

#include <cctype>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "httpclient/urlescape.h"

namespace orvek::deviceshub::ws {
namespace {

using base::TrimView;

// Characters a host name may hold in an address: letters, digits and the few punctuation marks
// of names, ports and address literals. Anything else (a blank from a mistyped domain) makes the
// address unusable.
bool HostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return std::string_view("-._~:[]%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The socket address under a test hub address: its scheme made the WebSocket one, "/ws" appended.
base::Result<std::string> TestSocketBase(std::string_view test_base) {
  std::string_view rest = TrimView(test_base);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  for (auto [from, to] : {std::pair{"http://", "ws://"}, std::pair{"https://", "wss://"}}) {
    if (rest.starts_with(from)) return to + std::string(rest.substr(std::string_view(from).size())) + "/ws";
  }
  return std::unexpected(base::Error("devices hub ws: test hub address must be http or https"));
}

}  // namespace

base::Result<std::string> ConnectURL(const Hub& hub, std::string_view session, std::string_view role,
                                     std::string_view auth_token, std::string_view test_base) {
  const std::string_view s = TrimView(session);
  if (s.empty()) return std::unexpected(base::Error("devices hub ws: session required"));
  if (role != "play" && role != "screen" && role != "display" && role != "controller")
    return std::unexpected(base::Error("devices hub ws: invalid role"));

  std::string base;
  if (!TrimView(test_base).empty()) {
    auto socket = TestSocketBase(test_base);
    if (!socket) return std::unexpected(socket.error());
    base = *socket;
  } else {
    base = hub.WSURL();
    for (char c : hub.FQDN()) {
      if (!HostChar(c)) {
        return std::unexpected(base::Errorf("parse {}: invalid character {} in host name", base::Quote(base),
                                            base::Quote(std::string(1, c))));
      }
    }
  }
  std::string query;
  const std::string_view token = TrimView(auth_token);
  if (!token.empty()) query += "authToken=" + httpclient::QueryEscape(token) + "&";
  query += "role=" + httpclient::QueryEscape(role) + "&session=" + httpclient::QueryEscape(s);
  return base + "?" + query;
}

}  // namespace orvek::deviceshub::ws
