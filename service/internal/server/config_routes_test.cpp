#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "buildconfig/buildconfig.h"
#include "deviceshub/http.h"
#include "hoststats/hoststats.h"
#include "manifest/manifest.h"
#include "monitoring/monitoring.h"
#include "server/server_fixture.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(ApiTest, PlanPublicConfigurationLayoutAndManifest) {
  config::File cfg;
  cfg.player_id = "p1";
  cfg.token = "secret-bearer-token-0123456789";
  cfg.player_api_base_url = "https://player.example/v1";
  cfg.screen_resolution = "bad";
  SaveConfig(cfg);
  Start();
  auto c = Client();

  auto res = c->Get("/plan");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body),
            json::parse(R"({"version":0,"playerId":"","playlistId":"","items":null})"));

  json pub = json::parse(c->Get("/config/public")->body);
  EXPECT_TRUE(pub["linked"]);
  EXPECT_FALSE(pub.contains("token"));
  EXPECT_FALSE(pub.contains("playerApiBaseUrl"));
  EXPECT_EQ(pub["serviceVersion"].get<std::string>().empty(), false);
  EXPECT_FALSE(pub["debug"]);
  EXPECT_FALSE(pub["monitoringAvailable"]) << "a build without build-config.json is production";
  EXPECT_FALSE(pub["localAttractionAvailable"]);
  if (pub.contains("deviceId")) {
    const std::string id = pub["deviceId"];
    EXPECT_EQ(id.size(), 8u + 3u + 4u) << "first 8 and last 4 characters around an ellipsis: " << id;
  }
  for (const char* key : {"productVersion", "appsDisplayName", "stampSystemName", "allowDomainOverride"}) {
    EXPECT_TRUE(pub.contains(key)) << key;
  }

  EXPECT_EQ(c->Get("/config/window-layout")->body,
            "{\n  \"mode\": \"fullscreen\",\n  \"localMode\": false\n}\n");

  res = c->Get("/config/component-manifest");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"component manifest not ready\"}\n");
  ASSERT_TRUE(manifest::WriteComponentManifest("1.2.3"));
  res = c->Get("/config/component-manifest");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, manifest::ReadComponentManifest().value()) << "byte for byte";
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  EXPECT_EQ(c->Get("/config/monitoring")->body, "404 page not found\n");
  EXPECT_EQ(c->Put("/config/monitoring", "{}", "application/json")->body, "404 page not found\n");
  EXPECT_EQ(c->Get("/debug/hoststats")->body, "404 page not found\n");

  // A configuration that can't be read, with no good copy to come back from, is the answer's error.
  fs::remove(root_ / "config.json.last-good");
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "config.json", "{\"mode\": 5}"));
  for (const char* path : {"/config/public", "/config/window-layout"}) {
    res = c->Get(path);
    EXPECT_EQ(res->status, 500) << path;
  }
  EXPECT_EQ(c->Get("/state")->status, 200) << "the state route never fails";
}

// A non-production build: build-config.json beside the test program, as beside the service.
class NonProductionTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    build_config_ = fs::read_symlink("/proc/self/exe").parent_path() / "build-config.json";
    ASSERT_TRUE(base::WriteFileAtomic(build_config_, R"({"environment":"dev","debug":true})"));
    monitoring::internal::ResetForTest();
    hoststats::internal::ResetLatest();
    Start();
  }
  void TearDown() override {
    ApiTest::TearDown();
    fs::remove(build_config_);
    monitoring::internal::ResetForTest();
  }
  fs::path build_config_;
};

TEST_F(NonProductionTest, MonitoringHostStatisticsAndAuditDiagnostics) {
  auto c = Client();
  json pub = json::parse(c->Get("/config/public")->body);
  EXPECT_TRUE(pub["debug"]);
  EXPECT_EQ(pub["buildEnvironment"], "dev");
  EXPECT_TRUE(pub["monitoringAvailable"]);
  EXPECT_TRUE(pub["localAttractionAvailable"]);

  EXPECT_EQ(c->Get("/debug/hoststats")->body, "{\n  \"status\": \"no_sample\"\n}\n");
  EXPECT_EQ(c->Get("/debug/audit")->body, "{\n  \"pendingCount\": 0\n}\n");

  auto res = c->Put("/config/monitoring", R"({"enabled":true,"logs":{"backendEveryN":5000,"lokiEveryN":-3}})",
                    "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  json saved = json::parse(res->body);
  EXPECT_EQ(saved["logs"]["backendEveryN"], 1000) << "answered as normalised";
  EXPECT_EQ(saved["logs"]["lokiEveryN"], 0);
  EXPECT_EQ(json::parse(c->Get("/config/monitoring")->body), saved);
  res = c->Put("/config/monitoring", R"({"enabled":"yes"})", "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid json\"}\n");
}

TEST_F(NonProductionTest, TheRemoteControlSocketFollowsTheTestHub) {
  SaveConfig({.player_id = "p1", .token = "tok", .environment = "stage", .pult_enabled = true});
  auto session = [&] { return json::parse(Client()->Get("/devices/hub-screen-session")->body); };
  ::setenv(deviceshub::kTestHubURLHook, " http://127.0.0.1:5000/ ", 1);
  const json hooked = session();
  ::setenv(deviceshub::kTestHubURLHook, "https://127.0.0.1:5001", 1);
  const json secure = session();
  ::unsetenv(deviceshub::kTestHubURLHook);
  EXPECT_EQ(hooked["wsUrl"], "ws://127.0.0.1:5000/ws?role=screen&session=player%3Ap1");
  EXPECT_EQ(secure["wsUrl"], "wss://127.0.0.1:5001/ws?role=screen&session=player%3Ap1");
  EXPECT_EQ(session()["wsUrl"], "wss://devices-stage." + std::string(buildconfig::DefaultProjectDomain()) +
                                    "/ws?role=screen&session=player%3Ap1")
      << "without the hook, the hub the configuration names";
}

}  // namespace
}  // namespace orvek::server
