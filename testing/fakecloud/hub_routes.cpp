// The devices hub's pairing sessions: created for a device, polled with their secret until the test
// completes or expires them; and their control routes, with those of the screen WebSocket.
#include <random>

#include <nlohmann/json.hpp>

#include "fakecloud/fakecloud.h"
#include "fakecloud/hub_socket.h"
#include "fakecloud/replies.h"
#include "fakecloud/url_parts.h"

namespace orvek::fakecloud {
namespace {

using internal::Json;
using nlohmann::json;

std::string RandomHex(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::lock_guard lock(mu);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(gen() & 0xff);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

json SessionJson(const PairingSession& s) {
  return {{"id", s.id},
          {"secret", s.secret},
          {"device_token", s.device_token},
          {"status", s.status},
          {"fields", json::parse(s.fields.empty() ? "{}" : s.fields, nullptr, false)},
          {"polls", s.polls}};
}

json ConnectionJson(const SocketConnection& c) {
  return {{"id", c.id},
          {"query", c.query},
          {"session", c.session},
          {"role", c.role},
          {"authToken", c.auth_token},
          {"open", c.open},
          {"received", c.received},
          {"close_code", c.close_code}};
}

bool IsObjectText(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  return j.is_object();
}

}  // namespace

PairingSession* FakeCloud::FindSession(std::string_view id) {
  if (id == "latest") return pairing_.empty() ? nullptr : &pairing_.back();
  for (auto& s : pairing_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::optional<Reply> FakeCloud::HubRoutes(const RecordedRequest& req) {
  if (!req.path.starts_with("/api/pairing/sessions")) return std::nullopt;
  const auto seg = internal::Segments(req.path);
  std::lock_guard lock(mu_);

  if (seg.size() == 3 && req.method == "POST") {
    auto body = json::parse(req.body, nullptr, false);
    const json token = body.is_object() ? body.value("device_token", json()) : json();
    if (!token.is_string() || token.get<std::string>().empty())
      return Json(400, {{"detail", "device_token required"}});
    PairingSession s{.id = RandomHex(16), .secret = RandomHex(24), .device_token = token.get<std::string>()};
    pairing_.push_back(s);
    cv_.notify_all();
    return Json(201, {{"session_id", s.id}, {"pairing_secret", s.secret}});
  }
  if (seg.size() == 4 && req.method == "GET") {
    const std::string id = internal::PercentDecode(seg[3], false);
    PairingSession* s = FindSession(id);
    if (!s || id == "latest" || s->secret != internal::QueryValue(req.query, "k") || s->status == "expired")
      return Json(404, {{"detail", "Not found."}});
    ++s->polls;
    if (auto_complete_after_ > 0 && s->polls >= auto_complete_after_ && s->status == "pending") {
      s->status = "completed";
      s->fields = auto_complete_fields_;
    }
    json out = {{"status", s->status}};
    if (s->status == "completed") {
      const json fields = json::parse(s->fields.empty() ? "{}" : s->fields);
      for (const auto& [key, value] : fields.items()) out[key] = value;
    }
    return Json(200, out);
  }
  return std::nullopt;
}

std::vector<PairingSession> FakeCloud::PairingSessions() const {
  std::lock_guard lock(mu_);
  return pairing_;
}

bool FakeCloud::WaitForPairingSessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pairing_.size() >= n; });
}

bool FakeCloud::CompletePairing(std::string_view session_id, std::string fields) {
  if (!IsObjectText(fields)) return false;
  std::lock_guard lock(mu_);
  PairingSession* s = FindSession(session_id);
  if (!s) return false;
  s->status = "completed";
  s->fields = std::move(fields);
  return true;
}

bool FakeCloud::ExpirePairing(std::string_view session_id) { return SetPairingStatus(session_id, "expired"); }

bool FakeCloud::SetPairingStatus(std::string_view session_id, std::string status) {
  std::lock_guard lock(mu_);
  PairingSession* s = FindSession(session_id);
  if (!s) return false;
  s->status = std::move(status);
  return true;
}

void FakeCloud::AutoCompletePairing(int after_polls, std::string fields) {
  std::lock_guard lock(mu_);
  auto_complete_after_ = after_polls;
  auto_complete_fields_ = IsObjectText(fields) ? std::move(fields) : "{}";
}

// Under /__control/hub: the pairing sessions and the screen WebSocket.
std::optional<Reply> FakeCloud::HubControlRoutes(const RecordedRequest& req, std::string_view route) {
  const std::string& m = req.method;
  auto body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  const auto seg = internal::Segments(route);  // "hub", ...
  auto ok = [](const json& j = {{"ok", true}}) { return Json(200, j); };
  auto not_found = [] { return Json(404, {{"error", "no such session"}}); };

  if (seg.size() == 2 && seg[1] == "sessions" && m == "GET") {
    json out = json::array();
    for (const auto& s : PairingSessions()) out.push_back(SessionJson(s));
    return ok(out);
  }
  if (seg.size() == 4 && seg[1] == "sessions" && m == "POST") {
    const std::string id = internal::PercentDecode(seg[2], false);
    if (seg[3] == "complete") {
      if (!body.is_object()) return Json(400, {{"error", "fields must be a JSON object"}});
      return CompletePairing(id, body.dump()) ? ok() : not_found();
    }
    if (seg[3] == "expire") return ExpirePairing(id) ? ok() : not_found();
    if (seg[3] == "status") {
      if (!body.is_object() || !body.value("status", json()).is_string())
        return Json(400, {{"error", "status required"}});
      return SetPairingStatus(id, body["status"].get<std::string>()) ? ok() : not_found();
    }
    return std::nullopt;
  }
  if (seg.size() == 2 && seg[1] == "auto-complete" && m == "PUT") {
    if (!body.is_object()) return Json(400, {{"error", "invalid json"}});
    const json fields = body.value("fields", json::object());
    AutoCompletePairing(body.value("after_polls", 0), fields.is_object() ? fields.dump() : "{}");
    return ok();
  }

  if (seg.size() >= 2 && seg[1] == "ws") {
    HubSocket* ws = hub_socket();
    if (!ws) return Json(404, {{"error", "no hub websocket (this fake cloud was started without one)"}});
    const std::string what = seg.size() >= 3 ? seg[2] : "";
    if (what.empty() && m == "GET") return ok({{"url", ws->URL()}, {"port", ws->port()}});
    if (what == "connections" && m == "GET") {
      json out = json::array();
      for (const auto& c : ws->Connections()) out.push_back(ConnectionJson(c));
      return ok(out);
    }
    if (!body.is_object()) return Json(400, {{"error", "invalid json"}});
    const int id = body.value("connection", 0);
    if (what == "push" && m == "POST") {
      // "message": a JSON value sent as its text; "text": sent as it stands (junk included).
      std::string text;
      if (auto it = body.find("message"); it != body.end()) {
        text = it->dump();
      } else if (auto t = body.find("text"); t != body.end() && t->is_string()) {
        text = t->get<std::string>();
      } else {
        return Json(400, {{"error", "message or text required"}});
      }
      return ok({{"sent", ws->Push(std::move(text), id)}});
    }
    if (what == "close" && m == "POST")
      return ok({{"closed", ws->Close(body.value("code", 1000), body.value("reason", std::string()), id)}});
    if (what == "pings" && m == "PUT") {
      ws->SetAnswerPings(body.value("answer", true));
      return ok();
    }
  }
  return std::nullopt;
}

}  // namespace orvek::fakecloud
