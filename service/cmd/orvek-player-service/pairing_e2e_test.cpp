// QR pairing end to end: the service program, made a non-production build by a build-config.json
// beside a copy of it, pairs at the fake devices hub (HTTPS with a test certificate, reached through
// the test hooks), links to the fake player API, and unlinks again.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "config/config.h"
#include "fakecloud/fakecloud.h"
#include "filemanager/desired.h"
#include "nonprod_setup.h"
#include "service_process.h"
#include "support/data_root.h"
#include "support/free_port.h"

namespace orvek::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class PairingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_.ok());
    ASSERT_TRUE(cloud_.Start());
    cloud_.SetToken("tok-e2e");
    // The cloud's record agrees with the stored screen settings, so the sync cycles keep them.
    cloud_.SetPlayer(R"({"id":"p-7","name":"Hall","screen_resolution":"1280:720","window_position_x":10,
                         "window_position_y":20,"pult_enabled":false,"schedule_slots":[]})");
  }

  void StartService() {
    port_ = FreeLoopbackPort();
    service_ = setup_.Start(root_.dir(), root_.data(), port_);
    ASSERT_EQ(Health(port_), "ok") << service_->Err();
  }

  // An answer of the local API, kept for the secrets check.
  json Call(const std::string& method, const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(70, 0);
    auto res = method == "GET" ? client.Get(path) : client.Post(path, "", "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return json();
    }
    if (status) *status = res->status;
    answers_.push_back(res->body);
    return json::parse(res->body, nullptr, false);
  }

  // Follows GET /pairing/status (every 20 ms) until `done`, noting each new state.
  bool FollowStatus(const std::function<bool(const json&)>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      json s = Call("GET", "/pairing/status");
      const std::string state = s.value("state", std::string("?"));
      if (states_.empty() || states_.back() != state) states_.push_back(state);
      if (done(s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string ServiceLog() const {
    return base::ReadFile(root_.data() / "state" / "service.log").value_or("");
  }

  TempDataRoot root_{"pairing-e2e", "data"};
  NonProdSetup setup_{ORVEK_SERVICE_BIN, root_.dir()};
  fakecloud::FakeCloud* hub_ = setup_.hub();
  fakecloud::FakeCloud cloud_;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
  std::vector<std::string> answers_;
  std::vector<std::string> states_;
};

TEST_F(PairingEndToEnd, PairsLinksReportsUnlinksAndPairsAgain) {
  ASSERT_TRUE(config::Save({.screen_resolution = "1280:720",
                            .window_position_x = 10,
                            .window_position_y = 20,
                            .pult_enabled = true,
                            .local_media_last_dir = "/media/usb"}));
  StartService();

  // "" until the loop's first pass, then a session with its QR text.
  ASSERT_TRUE(FollowStatus([](const json& s) { return s.value("state", "") == "pending"; })) << ServiceLog();
  ASSERT_TRUE(hub_->WaitForPairingSessions(1));
  auto sessions = hub_->PairingSessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto first = sessions[0];
  EXPECT_EQ(
      Call("GET", "/pairing/status"),
      json({{"state", "pending"}, {"qr", R"({"k":")" + first.secret + R"(","s":")" + first.id + R"("})"}}));
  EXPECT_EQ(first.device_token.size(), 40u);

  ASSERT_TRUE(hub_->CompletePairing(first.id, json({{"project_domain", "example.test"},
                                                    {"environment", "stage"},
                                                    {"player_api_base_url", cloud_.PlayerAPIBase() + "/"},
                                                    {"player_id", "p-7"},
                                                    {"player_name", " Hall "},
                                                    {"player_token", "tok-e2e"}})
                                                  .dump()));
  ASSERT_TRUE(FollowStatus([](const json& s) { return s.value("state", "") == "idle"; })) << ServiceLog();
  // Connecting and linked last a moment; whichever were seen came in this order.
  const std::vector<std::string> order = {"", "pending", "connecting", "linked", "idle"};
  std::size_t at = 0;
  for (const auto& state : states_) {
    auto it = std::find(order.begin() + static_cast<long>(at), order.end(), state);
    ASSERT_NE(it, order.end()) << "state " << state << " out of order";
    at = static_cast<std::size_t>(it - order.begin());
  }

  const config::File want{.mode = "cloud",
                          .player_id = "p-7",
                          .token = "tok-e2e",
                          .player_api_base_url = cloud_.PlayerAPIBase() + "/",
                          .project_domain = "example.test",
                          .environment = "stage",
                          .player_name = "Hall",
                          .screen_resolution = "1280:720",
                          .window_position_x = 10,
                          .window_position_y = 20,
                          .local_media_last_dir = "/media/usb"};
  EXPECT_EQ(config::Load().value_or(config::File{}), want);
  EXPECT_EQ(Call("GET", "/pairing/bootstrap"), json({{"projectDomain", "example.test"},
                                                     {"environment", "stage"},
                                                     {"playerApiBaseUrl", cloud_.PlayerAPIBase() + "/"},
                                                     {"playerId", "p-7"},
                                                     {"playerName", "Hall"}}));

  // The new link's first cloud request and the device report, with the player's token.
  auto seen = [&](const char* method, const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : cloud_.RequestsTo(method, path)) {
        if (r.Header("Authorization") == "Bearer tok-e2e") return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(seen("GET", cloud_.Api("/players/p-7/")));
  EXPECT_TRUE(seen("POST", cloud_.Api("/players/p-7/device-info/")));

  // The cloud refuses the unbind: still linked, and the answer says why.
  cloud_.Script("DELETE", cloud_.Api("/players/device/"), {.status = 500, .body = R"({"detail":"db down"})"});
  int status = 0;
  EXPECT_EQ(Call("POST", "/cloud/unlink", &status), json({{"error", "cloud unlink: player api: db down"}}));
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(config::Linked(config::Load().value_or(config::File{})));

  // A token the cloud no longer takes unlinks.
  cloud_.Script("DELETE", cloud_.Api("/players/device/"),
                {.status = 401, .body = R"({"detail":"bad token"})"});
  Call("POST", "/cloud/unlink", &status);
  EXPECT_EQ(status, 200);
  const config::File kept{.screen_resolution = "1280:720",
                          .window_position_x = 10,
                          .window_position_y = 20,
                          .local_media_last_dir = "/media/usb"};
  EXPECT_EQ(config::Load().value_or(config::File{}), kept);
  auto desired = filemanager::LoadDesired();
  ASSERT_TRUE(desired);
  EXPECT_TRUE(desired->Items().empty());
  EXPECT_EQ(desired->player_id, "");

  // Pairing starts again at once; an expired session gives a new QR within a few seconds.
  ASSERT_TRUE(hub_->WaitForPairingSessions(2));
  ASSERT_TRUE(FollowStatus([](const json& s) { return s.value("state", "") == "pending"; }));
  const std::string second_qr = Call("GET", "/pairing/status").value("qr", "");
  ASSERT_TRUE(hub_->ExpirePairing("latest"));
  ASSERT_TRUE(FollowStatus(
      [&](const json& s) { return s.value("state", "") == "pending" && s.value("qr", "") != second_qr; }, 8s))
      << ServiceLog();
  EXPECT_EQ(hub_->PairingSessions().size(), 3u);

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0) << service_->Err();

  // No secret anywhere but in the QR text of a pending status, which exists to carry it.
  std::vector<std::string> secrets = {"tok-e2e", first.device_token};
  for (const auto& s : hub_->PairingSessions()) secrets.push_back(s.secret);
  const std::string log = ServiceLog() + service_->Out() + service_->Err();
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;
    for (const auto& answer : answers_) {
      json j = json::parse(answer, nullptr, false);
      if (j.is_object() && j.value("state", "") == "pending") j.erase("qr");
      const std::string text = j.is_discarded() ? answer : j.dump();
      EXPECT_EQ(text.find(secret), std::string::npos) << "in an answer: " << answer;
    }
  }
}

}  // namespace
}  // namespace orvek::cli
