#include <atomic>
#include <future>

#include <gmock/gmock.h>

#include "deviceid/deviceid.h"
#include "deviceshub/http.h"
#include "plan/plan.h"
#include "playerapi/playerapi.h"
#include "plugincatalog/plugincatalog.h"
#include "pluginhost/pluginhost.h"
#include "server/link_fixture.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LinkRoutesTest : public CloudApiTest {
 protected:
  // Every player-API client goes to the fake cloud, whatever address the route asked for.
  Deps CloudDeps() {
    Deps deps;
    deps.clock = &clock_;
    deps.player_api = [this](std::string_view base_url, std::string token) {
      {
        std::lock_guard lock(mu_);
        asked_bases_.emplace_back(base_url);
      }
      return playerapi::New(cloud_.PlayerAPIBase(), std::move(token));
    };
    deps.sync_once = [this](const base::Context&) { ++syncs_; };
    deps.report_device = [this](const base::Context&, const config::File&) -> base::Status {
      ++reports_;
      return {};
    };
    return deps;
  }
  json Body(const httplib::Result& res) { return json::parse(res->body); }

  base::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> asked_bases_;
  std::atomic<int> syncs_ = 0, reports_ = 0;
};

constexpr const char* kPlayer = R"({"id":"p42","name":"Hall","screen_resolution":" 1920:1080 ",
  "schedule_slots":[{"id":"s1","playlist_id":"low","z":1},{"id":"s2","playlist_id":"first-top","z":3},
                    {"id":"s3","playlist_id":"second-top","z":3}]})";

TEST_F(LinkRoutesTest, BindByCodeStoresTheLinkAndAnswersThePublicView) {
  SaveConfig({.mode = "local", .player_name = "Локальный плеер", .window_position_x = 7, .window_position_y = 8});
  cloud_.AddBindCode("123456", kPlayer);
  Start(CloudDeps());
  auto res = PostJSON("/cloud/bind", R"({"projectDomain":" stage.example.com ","code":" 123456 "})");
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string token = *deviceid::Token();

  const config::File want{.mode = "cloud",
                          .player_id = "p42",
                          .token = token,
                          .player_api_base_url = "https://player-stage.example.com/v1",
                          .project_domain = "example.com",
                          .environment = "stage",
                          .player_name = "Hall",
                          .playlist_id = "first-top",
                          .screen_resolution = "1920:1080"};
  EXPECT_EQ(Body(res), json::parse(nlohmann::ordered_json(config::ToPublic(want)).dump()));
  EXPECT_TRUE(Body(res)["linked"]);
  config::File stored = want;
  stored.window_position_x = 7;
  stored.window_position_y = 8;
  EXPECT_EQ(LoadConfig(), stored);
  EXPECT_THAT(asked_bases_, ::testing::ElementsAre("https://player-stage.example.com/v1"));

  auto binds = cloud_.RequestsTo("POST", cloud_.Api("/players/device/"));
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(json::parse(binds[0].body), (json{{"code", "123456"}, {"token", token}}));
  EXPECT_FALSE(binds[0].HasHeader("Authorization"));
  for (int i = 0; i < 500 && (syncs_ == 0 || reports_ == 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(reports_, 1);
}

TEST_F(LinkRoutesTest, BindRefusals) {
  Start(CloudDeps());
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"{", 400, "invalid json"},
      {R"({"projectDomain":"example.com","code":"  "})", 400, "projectDomain and code are required"},
      {R"({"code":"1"})", 400, "projectDomain and code are required"},
      {R"({"projectDomain":"http://user@example.com","code":"1"})", 400, "Некорректный домен проекта"},
  };
  for (const auto& c : cases) {
    auto res = PostJSON("/cloud/bind", c.body);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(Body(res)["error"], c.error) << c.body;
  }
  EXPECT_EQ(cloud_.RequestCount(), 0u) << "refused before the cloud";

  auto res = PostJSON("/cloud/bind", R"({"projectDomain":"example.com","code":"999"})");
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(Body(res)["error"], "Код недоступен. Получите новый код в личном кабинете Vostrel.");
  cloud_.Script("POST", cloud_.Api("/players/device/"), {.status = 500, .body = ""});
  res = PostJSON("/cloud/bind", R"({"projectDomain":"example.com","code":"999"})");
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(Body(res)["error"], "player api error");
  EXPECT_FALSE(config::Linked(LoadConfig()));
}

TEST_F(LinkRoutesTest, BindWithTheCloudDown) {
  Deps deps = CloudDeps();
  deps.player_api = [](std::string_view, std::string token) { return playerapi::New("http://127.0.0.1:1/v1", token); };
  Start(std::move(deps));
  auto res = PostJSON("/cloud/bind", R"({"projectDomain":"example.com","code":"1"})");
  EXPECT_EQ(res->status, 502);
  EXPECT_THAT(Body(res)["error"].get<std::string>(), ::testing::StartsWith("Post \"http://127.0.0.1:1/v1/players/device/\": "));
}

TEST_F(LinkRoutesTest, UnlinkTellsTheCloudResetsCountsAndPairing) {
  std::vector<std::pair<int, int>> counts;
  int resets = 0;
  Deps deps;
  deps.set_file_counts = [&](int desired, int ready) { counts.emplace_back(desired, ready); };
  deps.pairing_status = [] { return pairing::Status{.state = "pending", .qr = "q"}; };
  deps.pairing_reset = [&] { ++resets; };
  Start(std::move(deps));

  SaveConfig({.mode = "local", .player_name = "Локальный плеер"});
  auto res = PostJSON("/cloud/unlink", "");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"local mode is enabled\"}\n");
  EXPECT_EQ(LoadConfig().player_name, "Локальный плеер");

  config::File linked = Linked();
  linked.screen_resolution = "1280:720";
  SaveConfig(linked);
  cloud_.Script("DELETE", cloud_.Api("/players/device/"), {.status = 503, .body = R"({"detail":"maintenance"})"});
  res = PostJSON("/cloud/unlink", "");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Body(res)["error"], "cloud unlink: player api: maintenance");
  EXPECT_TRUE(counts.empty());

  res = PostJSON("/cloud/unlink", "");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(Body(res)["linked"]);
  EXPECT_EQ(Body(res)["screenResolution"], "1280:720");
  EXPECT_EQ(counts, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(cloud_.RequestsTo("DELETE", cloud_.Api("/players/device/")).size(), 2u);
}

TEST_F(LinkRoutesTest, PairingRoutesWithAndWithoutARunner) {
  Start();
  EXPECT_EQ(Client()->Get("/pairing/status")->body, "{\n  \"state\": \"idle\"\n}\n");
  EXPECT_EQ(PostJSON("/pairing/retry", "")->body, "{\n  \"state\": \"idle\"\n}\n");
  auto res = Client()->Get("/pairing/bootstrap");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"player not linked\"}\n");
  Linked();
  EXPECT_EQ(Body(Client()->Get("/pairing/bootstrap")),
            (json{{"projectDomain", "example.com"}, {"environment", "prod"},
                  {"playerApiBaseUrl", cloud_.PlayerAPIBase() + "/"}, {"playerId", "p1"}, {"playerName", ""}}));
  Stop();

  pairing::Status status{.state = "failed", .error = "hub down"};
  std::mutex mu;
  Deps deps;
  deps.pairing_status = [&] {
    std::lock_guard lock(mu);
    return status;
  };
  deps.pairing_dismiss_failure = [&] {
    std::lock_guard lock(mu);
    if (status.state == "failed") status = {.state = "idle"};
  };
  Start(std::move(deps));
  EXPECT_EQ(Body(Client()->Get("/pairing/status")), (json{{"state", "failed"}, {"error", "hub down"}}));
  EXPECT_EQ(Body(PostJSON("/pairing/retry", "")), (json{{"state", "idle"}}));
}

TEST_F(LinkRoutesTest, PlayerCardFromTheCloudOrStaleFromTheConfiguration) {
  Start();
  auto res = Client()->Get("/player/info");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"player not linked\"}\n");

  config::File cfg = Linked();
  cfg.player_name = "Lobby";
  cfg.screen_resolution = " 1280:720 ";
  SaveConfig(cfg);
  cloud_.SetPlayer(R"({"id":"p1","name":"  ","description":" Big screen ","location":{"name":" Mall "},
                      "capsule":{"name":"C1"},"schedule_slots":[{"id":"a"},{"id":"b"}]})");
  res = Client()->Get("/player/info");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({
  "id": "p1",
  "name": "Lobby",
  "description": "Big screen",
  "capsuleName": "C1",
  "locationName": "Mall",
  "projectDomain": "example.com",
  "environment": "prod",
  "scheduleSlots": 2,
  "screenResolution": "1280:720"
}
)");

  cloud_.Stop();
  res = Client()->Get("/player/info");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Body(res), (json{{"stale", true}, {"id", "p1"}, {"name", "Lobby"}, {"projectDomain", "example.com"},
                             {"environment", "prod"}, {"screenResolution", "1280:720"}}));
}

TEST_F(LinkRoutesTest, PluginRoutesAreGatedAndMaskSecrets) {
  Start();
  struct Gate {
    std::function<void()> arrange;
    std::string reason;
  };
  const Gate gates[] = {
      {[&] {
         std::filesystem::remove(root_ / "config.json.last-good");  // nothing to come back from
         ASSERT_TRUE(base::WriteFileAtomic(root_ / "config.json", "{oops"));
       },
       "config unavailable"},
      {[&] { SaveConfig({.mode = "local"}); }, "local mode"},
      {[&] { SaveConfig({.player_id = "p1"}); }, "not linked"},
  };
  for (const auto& g : gates) {
    g.arrange();
    for (const char* path : {"/plugins/active", "/plugins/meter_energy"}) {
      auto res = Client()->Get(path);
      EXPECT_EQ(res->status, 403) << path;
      EXPECT_EQ(Body(res)["error"], g.reason) << path;
    }
  }

  Linked();
  EXPECT_EQ(Client()->Get("/plugins/active")->body, "[]\n");
  ASSERT_TRUE(plugins::SaveSnapshot({
      {.system_name = "meter_energy", .is_active = true,
       .config = R"({"gateway":{"host":"10.0.0.5"},"meter":{"password":"12345678"}})"},
      {.system_name = "brightness_filter", .name = "Dim", .is_active = true, .config = R"({"api_token":"s3"})"},
      {.system_name = "mediaobject_audit", .is_active = false},
  }));
  EXPECT_EQ(Body(Client()->Get("/plugins/active")),
            json::parse(R"([{"system_name":"meter_energy","name":"Учёт энергии","player_hours_only":false},
                            {"system_name":"brightness_filter","name":"Dim","player_hours_only":false}])"));
  auto res = Client()->Get("/plugins/%20%20");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Body(res)["error"], "system_name required");
  res = Client()->Get("/plugins/mediaobject_audit");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(Body(res)["error"], "plugin not found");

  const std::string mask = std::string(plugins::kSecretMask);
  EXPECT_EQ(Body(Client()->Get("/plugins/brightness_filter"))["config"], (json{{"api_token", mask}}));
  // The meter: its detail from the plug-in host when there is one.
  json plain = Body(Client()->Get("/plugins/meter_energy"));
  EXPECT_EQ(plain["config"]["meter"]["password"], mask);
  EXPECT_FALSE(plain.contains("runtime"));
  server_->SetPluginHost(std::make_shared<pluginhost::Host>());
  json detail = Body(Client()->Get("/plugins/meter_energy"));
  EXPECT_EQ(detail["system_name"], "meter_energy");
  EXPECT_EQ(detail["config"]["meter"]["password"], mask);
  EXPECT_EQ(detail["config"]["gateway"]["host"], "10.0.0.5");
  EXPECT_TRUE(detail.contains("runtime"));
}

TEST_F(LinkRoutesTest, RestartAndStopRunTheirCallbackAQuarterSecondAfterAnswering) {
  Deps deps;
  deps.clock = &clock_;
  Start(std::move(deps));
  auto res = PostJSON("/display/restart", "");
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "{\"error\":\"display supervisor unavailable\"}\n");
  res = PostJSON("/runtime/stop", "");
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "{\"error\":\"runtime stop unavailable\"}\n");

  std::promise<std::string> restarted;
  std::promise<void> stopped;
  server_->SetDisplayRestarter([&](std::string_view reason) { restarted.set_value(std::string(reason)); });
  server_->SetRuntimeStop([&] { stopped.set_value(); });
  res = PostJSON("/display/restart", "");
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(PostJSON("/runtime/stop", "")->status, 202);

  auto restart = restarted.get_future();
  auto stop = stopped.get_future();
  clock_.Advance(249ms);
  EXPECT_EQ(restart.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(stop.wait_for(0ms), std::future_status::timeout);
  clock_.Advance(1ms);
  ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(restart.get(), "api-display-restart");
  EXPECT_EQ(stop.wait_for(10s), std::future_status::ready);
}

TEST_F(LinkRoutesTest, HubScreenSessionOnlyForALinkedPlayerWithTheRemoteControlOn) {
  Start(CloudDeps());
  const json off = {{"enabled", false}};
  EXPECT_EQ(Body(Client()->Get("/devices/hub-screen-session")), off) << "no configuration";

  config::File f = Linked();
  EXPECT_EQ(Body(Client()->Get("/devices/hub-screen-session")), off) << "remote control off";
  f.pult_enabled = true;
  f.environment = " STAGE ";
  f.player_id = " p 1 ";
  SaveConfig(f);
  // This test program has no build configuration beside it: a production build, deaf to the hook.
  ::setenv(deviceshub::kTestHubURLHook, "http://127.0.0.1:1", 1);
  auto res = Client()->Get("/devices/hub-screen-session");
  ::unsetenv(deviceshub::kTestHubURLHook);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({
  "enabled": true,
  "wsUrl": "wss://devices-stage.example.com/ws?role=screen\u0026session=player%3Ap+1",
  "sessionId": "player:p 1",
  "role": "screen"
}
)");

  SaveConfig({.mode = "local", .player_id = "p1", .token = "tok", .pult_enabled = true});
  EXPECT_EQ(Body(Client()->Get("/devices/hub-screen-session")), off) << "local mode";
  f.project_domain = "exa mple.com";
  SaveConfig(f);
  res = Client()->Get("/devices/hub-screen-session");
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(Body(res)["error"].get<std::string>(), ::testing::HasSubstr("invalid character"));
}

}  // namespace
}  // namespace orvek::server
