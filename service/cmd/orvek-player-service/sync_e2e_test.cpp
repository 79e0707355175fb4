// The sync cycle end to end: the service program (a non-production copy, so the devices hub can be
// a fake one) with a linked configuration against the fake player API and media storage.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "config/config.h"
#include "linked_service.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class SyncEndToEnd : public LinkedService {
 protected:
  SyncEndToEnd() : LinkedService("sync-e2e") {}

  fakecloud::FakeCloud* hub_ = setup_.hub();
};

// A linked player fetches its playlist, the content store downloads it and the plan holds the
// ready items; the cloud's task and plug-in list are taken and the health report posted.
TEST_F(SyncEndToEnd, ALinkedPlayerDownloadsAndPlansItsPlaylist) {
  media_.AddFile("/m/a.png", "picture a");
  media_.AddFile("/m/v.mp4", std::string(200000, 'v'));
  cloud_.SetPlaylist(
      "PL",
      json({{"id", "PL"},
            {"media_objects",
             {{{"id", "mo-a"},
               {"type", "image"},
               {"duration", 5},
               {"media", {{"id", "a"}, {"minio_url", media_.URL("/m/a.png")}, {"mime_type", "image/png"}}}},
              {{"id", "mo-v"},
               {"type", "video"},
               {"media", {{"id", "v"}, {"minio_url", media_.URL("/m/v.mp4")}, {"mime_type", "video/mp4"}}}},
              {{"id", "mo-bad"}, {"type", "carousel"}}}}})
          .dump());
  cloud_.SetPlugins(
      R"([{"system_name": "meter_energy", "name": "Meter", "is_active": false, "config": {"port": 4059}}])");
  cloud_.PushTask(
      R"({"id": "t-1", "kind": "ingest.upload", "payload": {"packages": ["meter.energy", "reboot"]}})");
  StartService();

  const fs::path plan = root_.data() / "state" / "plan.json";
  json doc;
  ASSERT_TRUE(Eventually([&] {
    doc = json::parse(base::ReadFile(plan).value_or(""), nullptr, false);
    return doc.is_object() && doc["items"].is_array() && doc["items"].size() == 2;
  })) << ServiceLog();
  EXPECT_EQ(doc["playerId"], "p-1");
  EXPECT_EQ(doc["playlistId"], "PL");
  for (const auto& item : doc["items"]) {
    const std::string path = item.value("localPath", "");
    EXPECT_TRUE(fs::is_regular_file(path)) << item.dump();
  }
  EXPECT_EQ(doc["items"][0]["mediaObjectId"], "mo-a");
  EXPECT_EQ(base::ReadFile(doc["items"][0].value("localPath", "")).value_or(""), "picture a");

  // The playlist was asked for by the schedule's active playlist.
  bool asked = false;
  for (const auto& r : cloud_.RequestsTo("GET", cloud_.Api("/playlists/p-1/")))
    asked |= r.query == "playlist_id=PL";
  EXPECT_TRUE(asked);
  // The task: no flusher for the meter in this build, so nothing was sent.
  ASSERT_TRUE(Eventually([&] { return !cloud_.Acks().empty(); }, 10s));
  EXPECT_EQ(json::parse(cloud_.Acks()[0].body), json({{"detail", json::object()}, {"result", "ignored"}}));
  struct stat st {};
  ASSERT_EQ(::stat((root_.data() / "state" / "plugins.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Eventually([&] { return !cloud_.SyncReports().empty(); }, 10s));
  const json report = json::parse(cloud_.SyncReports()[0]);
  EXPECT_EQ(report["health"]["linked"], true);
  EXPECT_EQ(report["errors"], json::array());

  // The state route shows the cycle's contact and no malfunction.
  httplib::Client client("127.0.0.1", port_);
  auto state = client.Get("/state");
  ASSERT_TRUE(state);
  const json s = json::parse(state->body, nullptr, false);
  EXPECT_TRUE(s["lastApiContact"].is_string()) << state->body;
  EXPECT_TRUE(s["malfunction"].is_null()) << state->body;
  Stop();
}

// A token the cloud rejects during the start-up cycle unlinks the player once and starts pairing.
TEST_F(SyncEndToEnd, ARejectedTokenUnlinksAndStartsPairing) {
  cloud_.SetToken("another");
  StartService();
  ASSERT_TRUE(Eventually([&] { return !config::Linked(config::Load().value_or(config::File{})); }))
      << ServiceLog();
  ASSERT_TRUE(hub_->WaitForPairingSessions(1, 20s)) << ServiceLog();
  Stop();
  const std::string log = ServiceLog();
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("sync: remote cloud unlink — local credentials cleared, pairing started"), 1u) << log;
  EXPECT_EQ(count("sync: device token rejected by cloud (Invalid token.)"), 1u) << log;
  EXPECT_TRUE(cloud_.SyncReports().empty());
  EXPECT_EQ(log.find("tok-e2e"), std::string::npos) << "the token was logged";
}

}  // namespace
}  // namespace orvek::cli
