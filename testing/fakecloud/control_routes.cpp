// The control routes under /__control/, through which a test that runs the fake as a separate
// program scripts it and reads what it received. They mirror the C++ interface.
#include <nlohmann/json.hpp>

#include "fakecloud/fakecloud.h"

namespace orvek::fakecloud {
namespace {

using nlohmann::json;

Reply Ok(const json& body = {{"ok", true}}) {
  return Reply{.status = 200, .body = body.dump(-1, ' ', false, json::error_handler_t::replace)};
}
Reply Bad(std::string_view why) { return Reply{.status = 400, .body = json{{"error", why}}.dump()}; }

json PartsJson(const std::vector<Part>& parts) {
  json out = json::array();
  for (const Part& p : parts) {
    out.push_back({{"name", p.name},
                   {"filename", p.filename},
                   {"content_type", p.content_type},
                   {"content", p.content}});
  }
  return out;
}

}  // namespace

std::optional<Reply> FakeCloud::ControlRoutes(const RecordedRequest& req) {
  const std::string_view route = std::string_view(req.path).substr(std::string_view("/__control").size());
  const std::string& m = req.method;
  auto body = json::parse(req.body, nullptr, false);

  if (route == "/hub" || route.starts_with("/hub/")) return HubControlRoutes(req, route);
  if (route == "/health" && m == "GET") return Ok();
  if (route == "/reset" && m == "POST") {
    Reset();
    return Ok();
  }
  if (route == "/requests") {
    if (m == "DELETE") {
      ClearJournal();
      return Ok();
    }
    if (m != "GET") return std::nullopt;
    json out = json::array();
    for (const auto& r : Requests()) {
      json headers = json::object();
      for (const auto& [name, value] : r.headers) headers[name] = value;
      out.push_back({{"method", r.method},
                     {"path", r.path},
                     {"query", r.query},
                     {"headers", headers},
                     {"body", r.body},
                     {"parts", PartsJson(r.parts)}});
    }
    return Ok(out);
  }
  if (route == "/script" && m == "POST") {
    if (!body.is_object()) return Bad("invalid json");
    Reply reply{.status = body.value("status", 200),
                .body = body.contains("body") && !body["body"].is_string()
                            ? body["body"].dump()
                            : body.value("body", std::string()),
                .content_type = body.value("content_type", std::string("application/json")),
                .delay = std::chrono::milliseconds(body.value("delay_ms", 0))};
    if (auto it = body.find("headers"); it != body.end() && it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        if (value.is_string()) reply.headers.emplace_back(name, value.get<std::string>());
      }
    }
    Script(body.value("method", std::string("*")), body.value("path", std::string("*")), std::move(reply),
           body.value("times", 1));
    return Ok();
  }
  if (route == "/scripts" && m == "DELETE") {
    ClearScripts();
    return Ok();
  }
  if (route == "/token" && m == "PUT") {
    if (!body.is_object()) return Bad("invalid json");
    SetToken(body.value("token", std::string()));
    return Ok();
  }
  if (route == "/player" && m == "PUT") {
    if (body.is_discarded()) return Bad("invalid json");
    SetPlayer(req.body);
    return Ok();
  }
  if (route == "/bind-codes" && m == "POST") {
    if (!body.is_object() || !body.contains("player")) return Bad("code and player are required");
    AddBindCode(body.value("code", std::string()), body["player"].dump());
    return Ok();
  }
  if ((route == "/playlist" || route.starts_with("/playlists/")) && m == "PUT") {
    if (body.is_discarded()) return Bad("invalid json");
    SetPlaylist(route == "/playlist" ? std::string()
                                     : std::string(route.substr(std::string_view("/playlists/").size())),
                req.body);
    return Ok();
  }
  if (route == "/plugins" && m == "PUT") {
    if (body.is_discarded()) return Bad("invalid json");
    SetPlugins(req.body);
    return Ok();
  }
  if (route == "/tasks" && m == "POST") {
    if (body.is_discarded()) return Bad("invalid json");
    PushTask(req.body);
    return Ok();
  }
  if (route == "/newspaper" && m == "PUT") {
    if (body.is_discarded()) return Bad("invalid json");
    SetNewspaperPosts(req.body);
    return Ok();
  }
  if (route == "/ingest" && m == "GET") {
    json out = json::array();
    for (const auto& b : IngestBatches()) {
      auto manifest = json::parse(b.manifest, nullptr, false);
      out.push_back({{"player_id", b.player_id},
                     {"manifest", manifest.is_discarded() ? json(b.manifest) : manifest},
                     {"filename", b.filename},
                     {"payload_type", b.payload_type},
                     {"payload_size", b.payload.size()},
                     {"lines", b.lines}});
    }
    return Ok(out);
  }
  if (route == "/reports" && m == "GET") {
    json out = json::array();
    for (const auto& r : SyncReports()) {
      auto parsed = json::parse(r, nullptr, false);
      out.push_back(parsed.is_discarded() ? json(r) : parsed);
    }
    return Ok(out);
  }
  if (route == "/acks" && m == "GET") {
    json out = json::array();
    for (const auto& a : Acks())
      out.push_back({{"player_id", a.player_id}, {"task_id", a.task_id}, {"body", a.body}});
    return Ok(out);
  }
  return std::nullopt;
}

}  // namespace orvek::fakecloud
