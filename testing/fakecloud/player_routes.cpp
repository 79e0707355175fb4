// The default behaviour of the player API: just enough state to answer each operation the way the
// cloud does.
#include <nlohmann/json.hpp>

#include "fakecloud/fakecloud.h"
#include "fakecloud/replies.h"
#include "fakecloud/url_parts.h"

namespace orvek::fakecloud {
namespace {

using internal::Json;
using internal::QueryValue;
using internal::Segments;
using nlohmann::json;

Reply NoContent() { return Reply{.status = 204, .content_type = ""}; }

}  // namespace

std::optional<Reply> FakeCloud::PlayerRoutes(const RecordedRequest& req) {
  if (!req.path.starts_with(options_.prefix + "/")) return std::nullopt;
  const auto seg = Segments(std::string_view(req.path).substr(options_.prefix.size()));
  if (seg.empty()) return std::nullopt;
  const std::string& m = req.method;

  std::unique_lock lock(mu_);
  auto authorized = [&] { return token_.empty() || req.Header("Authorization") == "Bearer " + token_; };

  // Binding by code carries no bearer token.
  if (seg.size() == 2 && seg[0] == "players" && seg[1] == "device") {
    if (m == "POST") {
      auto body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return Json(400, {{"detail", "invalid body"}});
      auto it = bind_codes_.find(body.value("code", ""));
      if (it == bind_codes_.end()) return Json(404, {{"detail", "Код недоступен"}});
      return Reply{.status = 200, .body = it->second};
    }
    if (m == "DELETE") return authorized() ? NoContent() : Json(401, {{"detail", "Invalid token."}});
    return std::nullopt;
  }
  if (!authorized()) return Json(401, {{"detail", "Invalid token."}});

  if (seg[0] == "players" && seg.size() >= 2) {
    const std::string& id = seg[1];
    if (seg.size() == 2 && m == "GET") {
      if (!player_json_.empty()) return Reply{.status = 200, .body = player_json_};
      return Json(200, {{"id", id}, {"name", "Fake player"}, {"schedule_slots", json::array()}});
    }
    if (seg.size() == 3 && seg[2] == "plugins" && m == "GET")
      return Reply{.status = 200, .body = plugins_json_};
    if (seg.size() == 4 && seg[2] == "tasks" && seg[3] == "pending" && m == "GET") {
      if (tasks_.empty()) return NoContent();
      Reply r{.status = 200, .body = tasks_.front()};
      tasks_.pop_front();
      return r;
    }
    if (seg.size() == 5 && seg[2] == "tasks" && seg[4] == "ack" && m == "POST") {
      acks_.push_back({id, seg[3], req.body});
      auto body = json::parse(req.body, nullptr, false);
      json result = body.is_object() && body.contains("result") ? body["result"] : json();
      return Json(200, {{"id", seg[3]}, {"status", "acked"}, {"ack_result", result}});
    }
    if (m == "POST" && seg.size() == 3 && seg[2] == "sync-report") {
      reports_.push_back(req.body);
      return NoContent();
    }
    if (m == "POST" &&
        ((seg.size() == 3 && (seg[2] == "on-air" || seg[2] == "device-info" || seg[2] == "sync-report")) ||
         (seg.size() == 5 && seg[2] == "slot" && seg[3] == "attempt" && seg[4] == "end"))) {
      return NoContent();
    }
    return std::nullopt;
  }
  if (seg[0] == "playlists" && seg.size() == 2 && m == "GET") {
    auto it = playlists_.find(QueryValue(req.query, "playlist_id"));
    if (it == playlists_.end()) it = playlists_.find("");
    if (it != playlists_.end()) return Reply{.status = 200, .body = it->second};
    return Json(200, {{"id", ""}, {"name", ""}, {"media_objects", json::array()}});
  }
  if (seg[0] == "newspaper" && seg.size() == 4 && seg[2] == "posts" && m == "GET") {
    return Reply{.status = 200, .body = newspaper_json_};
  }
  if (seg[0] == "ingest" && seg.size() == 2 && m == "POST") {
    IngestBatch batch;
    batch.player_id = seg[1];
    batch.parts = req.parts;
    bool has_manifest = false, has_payload = false;
    for (const Part& p : req.parts) {
      if (p.name == "manifest" && !has_manifest) {
        has_manifest = true;
        batch.manifest = p.content;
      } else if (p.name == "payload" && !has_payload) {
        has_payload = true;
        batch.filename = p.filename;
        batch.payload_type = p.content_type;
        batch.payload = p.content;
      }
    }
    if (!has_manifest || !has_payload) return Json(400, {{"detail", "manifest and payload are required"}});
    if (auto decoded = Gunzip(batch.payload)) {
      batch.decoded = std::move(*decoded);
      std::size_t i = 0;
      while (i < batch.decoded.size()) {
        auto end = batch.decoded.find('\n', i);
        if (end == std::string::npos) end = batch.decoded.size();
        if (end > i) batch.lines.push_back(batch.decoded.substr(i, end - i));
        i = end + 1;
      }
    }
    ingest_.push_back(std::move(batch));
    return Json(200, {{"status", "accepted"}});
  }
  return std::nullopt;
}

}  // namespace orvek::fakecloud
