// The display's signs of life: its heartbeat and remote-control hub report, and the liveness
// answers the supervisor and the sync runner ask for. Ages are measured on the steady clock, so a
// change of the wall clock neither revives nor kills the display.
#include "server/http.h"
#include "server/server.h"

namespace orvek::server {

bool Server::DisplayHeartbeatAlive(std::chrono::nanoseconds max_age) {
  std::lock_guard lock(mu_);
  if (!last_heartbeat_) return false;
  return clock().Steady() - *last_heartbeat_ < max_age;
}

bool Server::DisplayAlive(std::chrono::nanoseconds max_age) {
  if (DisplayHung()) return false;
  return DisplayHeartbeatAlive(max_age);
}

std::optional<bool> Server::HubScreenWsOpenReport(std::chrono::nanoseconds max_age) {
  std::lock_guard lock(mu_);
  if (!last_pult_status_ || clock().Steady() - *last_pult_status_ > max_age) return std::nullopt;
  return last_pult_hub_ws_open_;
}

void Server::SetDisplayRestarter(std::function<void(std::string_view reason)> fn) {
  std::lock_guard lock(mu_);
  display_restarter_ = std::move(fn);
}

void Server::SetRuntimeStop(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  runtime_stop_ = std::move(fn);
}

void Server::HandleDisplayHeartbeat(Call& call) {
  // The body (a process id) is not used, and a malformed one still counts as a heartbeat.
  std::string ignored;
  call.ReadBody(ignored, kMaxJsonBody);
  {
    std::lock_guard lock(mu_);
    last_heartbeat_ = clock().Steady();
  }
  WriteEmpty(call.res, 204);
}

void Server::HandleDisplayPultStatus(Call& call) {
  auto body = ReadJSON(call);
  bool open = false;
  try {
    if (!body || !body->is_object()) throw std::invalid_argument("not an object");
    if (auto it = body->find("hubScreenWsOpen"); it != body->end() && !it->is_null()) open = it->get<bool>();
  } catch (const std::exception&) {
    return WriteError(call.res, 400, "invalid json");
  }
  {
    std::lock_guard lock(mu_);
    last_pult_hub_ws_open_ = open;
    last_pult_status_ = clock().Steady();
  }
  WriteEmpty(call.res, 204);
}

}  // namespace orvek::server
