// The cloud link end to end against a cloud that misbehaves or changes: the service program (a
// non-production copy, so the test hooks point it at loopback peers) against a fake player API that
// streams a reply without end, a release feed whose canary download takes as long as the test holds
// it, and an unlink and a new link with a plug-in catalogue that holds a secret.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/release_feed.h"
#include "nonprod_setup.h"
#include "service_process.h"
#include "support/data_root.h"
#include "support/free_port.h"
#include "tlscert/tlscert.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class CloudLinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_.ok());
    ASSERT_TRUE(cloud_.Start());
    cloud_.SetToken("tok-1");
    cloud_.SetPlayer(R"({"id": "p-1", "name": "Hall", "schedule_slots": []})");
    ASSERT_TRUE(config::Save({.mode = "cloud",
                              .player_id = "p-1",
                              .token = "tok-1",
                              .player_api_base_url = cloud_.PlayerAPIBase(),
                              .project_domain = "example.test",
                              .environment = "dev",
                              .player_name = "Hall"}));
  }

  // Starts the program with the setup's environment, `overrides` ("NAME=value") replacing
  // variables of the same name.
  void StartService(std::vector<std::string> overrides = {}) {
    port_ = FreeLoopbackPort();
    service_ = setup_.Start(root_.dir(), root_.data(), port_, std::move(overrides));
    ASSERT_EQ(Health(port_), "ok") << service_->Err();
  }

  void Stop() {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0) << service_->Err();
  }

  // A GET of the local API: its status and its body as JSON (null when it isn't JSON).
  std::pair<int, json> Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(path);
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  TempDataRoot root_{"cloud-link-e2e", "data"};
  NonProdSetup setup_{ORVEK_SERVICE_BIN, root_.dir()};
  fakecloud::FakeCloud* hub_ = setup_.hub();
  fakecloud::FakeCloud cloud_;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
};

// A player record that never ends is read up to its cap and refused with an error that says so;
// the cycle goes on without it, and the service's memory stays near its cap.
TEST_F(CloudLinkEndToEnd, AnEndlessReplyIsRefusedAtItsCap) {
  const std::string record = cloud_.Api("/players/p-1/");
  cloud_.AddHandler(record, [record](const fakecloud::RecordedRequest& r) -> std::optional<fakecloud::Reply> {
    if (r.method != "GET" || r.path != record) return std::nullopt;
    // About 13 MB a second, so a player that reads without a cap still can't take the machine.
    return fakecloud::Reply{.body = std::string(64 * 1024, ' '), .endless = true, .pace = 5ms};
  });
  StartService();
  const std::string refused = "sync: player settings: Get \"" + cloud_.PlayerAPIBase() +
                              "/players/p-1/\": reply body too large (over 4194304 bytes)";
  ASSERT_TRUE(Eventually([&] { return ServiceLog(root_.data()).find(refused) != std::string::npos; }, 30s)) << ServiceLog(root_.data());
  ASSERT_TRUE(Eventually([&] { return !cloud_.SyncReports().empty(); }, 30s)) << ServiceLog(root_.data());
  // Every endless reply the service began it also gave up.
  ASSERT_TRUE(Eventually([&] {
    return cloud_.EndlessRepliesEnded() >= 2 &&
           cloud_.EndlessRepliesEnded() == static_cast<int>(cloud_.RequestsTo("GET", record).size());
  }, 30s));

  const long peak = service_->PeakResidentKiB();
  std::printf("endless player record: %d replies refused, service peak resident memory %ld KiB (%.1f MB)\n",
              cloud_.EndlessRepliesEnded(), peak, static_cast<double>(peak) * 1024 / 1e6);
  RecordProperty("service_peak_resident_kib", std::to_string(peak));
  Stop();
}

// A canary download that takes longer than the cycle that claimed it may run goes on under the
// task's own bound: the cycle takes its plug-in list and reports meanwhile, no later cycle claims
// another task, and the outcome is acknowledged once the download ends.
TEST_F(CloudLinkEndToEnd, ALongCanaryDownloadRunsOnAndIsAcknowledged) {
  const std::string host = "releases-dev.example.test";
  fs::create_directories(root_.dir() / "feed");
  const auto feed_tls = orvek::testing::MakeSelfSigned(root_.dir() / "feed", {"*.example.test"});
  fakecloud::ReleaseFeed feed({.tls_cert = feed_tls.cert.string(), .tls_key = feed_tls.key.string()});
  ASSERT_TRUE(feed.Start());
  // The download comes through only when the test lets it, and then fails its check, so nothing
  // is installed.
  feed.Publish(host, "canary", "99.0.0", "orvek-player-99.0.0.zip", std::string(1 << 20, 'z'));
  feed.SetBehaviour(host, "/player/canary/orvek-player-99.0.0.zip", {.corrupt = true, .hold = true});
  // The devices hub's certificate and the feed's, both trusted.
  const fs::path bundle = root_.dir() / "ca-bundle.pem";
  std::ofstream(bundle) << base::ReadFile(root_.dir() / "cert.pem").value_or("")
                        << base::ReadFile(feed_tls.cert).value_or("");
  cloud_.PushTask(R"({"id": "t-canary", "kind": "update.canary"})");
  StartService({"ORVEK_TEST_CA_FILE=" + bundle.string(),
                "ORVEK_TEST_CONNECT_TO=" + host + ":443:127.0.0.1:" + std::to_string(feed.port())});

  ASSERT_TRUE(Eventually([&] { return !cloud_.SyncReports().empty(); })) << ServiceLog(root_.data());
  // The report came from the cycle that claimed the task.
  std::size_t claims = 0;
  for (const auto& r : cloud_.Requests()) {
    if (r.method == "POST" && r.path == cloud_.Api("/players/p-1/sync-report/")) break;
    if (r.method == "GET" && r.path == cloud_.Api("/players/p-1/tasks/pending/")) ++claims;
  }
  EXPECT_EQ(claims, 1u) << ServiceLog(root_.data());
  EXPECT_TRUE(cloud_.Acks().empty());
  // The start-up burst, whose bound the claiming cycle had, is over once the scheduler runs.
  ASSERT_TRUE(Eventually([&] {
    const json jobs = Get("/debug/jobs").second;
    if (!jobs.is_array()) return false;
    for (const auto& j : jobs)
      if (j.value("name", "") == "brightness_filter.tick" && j.contains("lastRunAt")) return true;
    return false;
  })) << ServiceLog(root_.data());

  feed.Release();
  ASSERT_TRUE(Eventually([&] { return !cloud_.Acks().empty(); })) << ServiceLog(root_.data());
  ASSERT_EQ(cloud_.Acks().size(), 1u);
  EXPECT_EQ(cloud_.Acks()[0].task_id, "t-canary");
  const json ack = json::parse(cloud_.Acks()[0].body);
  EXPECT_EQ(ack["result"], "failed") << ack.dump();
  EXPECT_EQ(ack["detail"]["message"], "sha512 mismatch") << ack.dump();
  EXPECT_EQ(ack["detail"]["feed_version"], "99.0.0") << ack.dump();
  Stop();
}

// An unlink removes the plug-in catalogue with its secrets, and a link to another player starts
// without the earlier player's plug-ins, also when that player's first cycle never reaches its
// plug-in step.
TEST_F(CloudLinkEndToEnd, AnUnlinkAndANewLinkLeaveNothingOfTheEarlierPlugins) {
  cloud_.SetPlugins(R"([{"system_name": "meter_energy", "name": "Meter", "is_active": true,
                         "config": {"meter": {"password": "site-1-secret"}}}])");
  StartService();
  const fs::path state = root_.data() / "state";
  auto secret_on_disk = [&] {
    for (const auto& e : fs::directory_iterator(state)) {
      if (e.is_regular_file() && base::ReadFile(e.path()).value_or("").find("site-1-secret") != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(secret_on_disk)) << ServiceLog(root_.data());
  ASSERT_TRUE(Eventually([&] { return Get("/plugins/active").second.size() == 1; })) << ServiceLog(root_.data());

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(70, 0);
  auto unlinked = client.Post("/cloud/unlink", "", "application/json");
  ASSERT_TRUE(unlinked);
  ASSERT_EQ(unlinked->status, 200) << unlinked->body;
  EXPECT_FALSE(secret_on_disk()) << "the earlier player's plug-in secret stayed on disk";

  // Linked again, as another player whose playlist step fails.
  ASSERT_TRUE(hub_->WaitForPairingSessions(1, 30s)) << ServiceLog(root_.data());
  cloud_.SetToken("tok-2");
  cloud_.SetPlayer(R"({"id": "p-2", "name": "Foyer", "schedule_slots": []})");
  const std::string playlist = cloud_.Api("/playlists/p-2/");
  cloud_.AddHandler(playlist, [](const fakecloud::RecordedRequest&) -> std::optional<fakecloud::Reply> {
    return fakecloud::Reply{.status = 500, .body = R"({"detail": "db down"})"};
  });
  ASSERT_TRUE(hub_->CompletePairing("latest", json({{"project_domain", "example.test"},
                                                    {"environment", "dev"},
                                                    {"player_api_base_url", cloud_.PlayerAPIBase()},
                                                    {"player_id", "p-2"},
                                                    {"player_name", "Foyer"},
                                                    {"player_token", "tok-2"}})
                                                  .dump()));
  ASSERT_TRUE(Eventually([&] { return !cloud_.RequestsTo("GET", playlist).empty(); })) << ServiceLog(root_.data());
  EXPECT_EQ(config::Load().value_or(config::File{}).player_id, "p-2");
  EXPECT_EQ(Get("/plugins/active"), std::pair(200, json::array()));
  EXPECT_EQ(Get("/plugins/meter_energy").first, 404);
  EXPECT_FALSE(secret_on_disk());
  Stop();
}

}  // namespace
}  // namespace orvek::cli
