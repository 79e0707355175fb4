#include <gmock/gmock.h>

#include "attraction/package.h"
#include "attraction/zip_for_test.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "deviceshub/deviceshub.h"
#include "local/local.h"
#include "paths/paths.h"
#include "server/link_fixture.h"
#include "support/free_port.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// A package with scripts main.js (the entry) and lib/util.js (not named), assets bg.mp4 and
// logo.png.
fs::path WritePackage(const fs::path& at, const std::string& id) {
  fs::create_directories(at.parent_path());
  EXPECT_TRUE(attraction::testing::WriteZip(at, attraction::testing::ValidEntries(attraction::testing::ManifestJSON(id))));
  return at;
}

class AttractionRoutesTest : public CloudApiTest {
 protected:
  void SetUp() override {
    CloudApiTest::SetUp();
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(lab_.Start());
    lab_.AddHandler("/lab/", [](const fakecloud::RecordedRequest&) {
      return fakecloud::Reply{.status = 201, .body = R"({"saved":true})"};
    });
    ::setenv("ATTRACTION_LAB_URL", (" " + lab_.BaseURL() + "/lab// ").c_str(), 1);
    ::setenv("ATTRACTION_INTERNAL_SECRET", " s3cret ", 1);
  }
  void TearDown() override {
    CloudApiTest::TearDown();
    lab_.Stop();
    ::unsetenv("ATTRACTION_LAB_URL");
    ::unsetenv("ATTRACTION_INTERNAL_SECRET");
  }

  // Installs the package of `id` as the local editor does.
  void Install(const std::string& id) {
    auto row = local::ImportAttractionPackage(WritePackage(root_ / "in" / "game.attraction", id), "game.attraction");
    ASSERT_TRUE(row) << row.error().message();
  }
  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    return Client()->Get(path, headers);
  }
  static std::string ErrorOf(const httplib::Result& res) { return json::parse(res->body).value("error", ""); }

  std::vector<fakecloud::RecordedRequest> LabRequests() const { return lab_.RequestsTo("POST", "/lab/api/attempts"); }
  std::vector<fakecloud::RecordedRequest> SlotReports() const {
    return cloud_.RequestsTo("POST", cloud_.Api("/players/p1/slot/attempt/end/"));
  }

  fakecloud::FakeCloud lab_;
};

TEST_F(AttractionRoutesTest, TheManifestIsCompletedWithThePlayersHubOnEveryRequest) {
  SaveConfig({.mode = "local"});
  Install("Game 2.0!");
  Start();
  auto res = Get("/attraction/%20Game%202.0!%20/manifest");
  ASSERT_EQ(res->status, 200) << res->body;
  json m = json::parse(res->body);
  EXPECT_EQ(m["id"], "Game 2.0!");
  EXPECT_EQ(m["hub"]["sessionId"], deviceshub::EnsureInstallSessionID().value());
  EXPECT_THAT(m["hub"]["url"].get<std::string>(), ::testing::StartsWith("wss://devices-dev."));

  // Linked since: the player's own session and the hub of its environment and domain.
  Linked();
  m = json::parse(Get("/attraction/Game%202.0!/manifest")->body);
  EXPECT_EQ(m["hub"],
            (json{{"url", "wss://devices.example.com/ws"},
                  {"sessionId", "player:p1"},
                  {"controllerUrl", "https://devices.example.com/controller?session=player%3Ap1"}}));
  // The installed file is left as it was.
  EXPECT_THAT(*base::ReadFile(paths::AttractionsDir() / "Game-2-0" / "manifest.json"), HasSubstr("devices-dev."));

  EXPECT_EQ(Get("/attraction/%20/manifest")->status, 400);
  EXPECT_EQ(ErrorOf(Get("/attraction/%20/manifest")), "id required");
}

TEST_F(AttractionRoutesTest, AssetsAreServedOnlyFromTheAssetsFolderOfAnInstalledPackage) {
  Linked();
  Install("game");
  Start();
  for (const char* path : {"/attraction/game/assets/assets/logo.png", "/attraction/game/assets/assets%5Clogo.png",
                           "/attraction/game/assets/assets/logo.png%20"}) {
    auto res = Get(path);
    ASSERT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, "png bytes") << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png") << path;
  }
  auto res = Get("/attraction/game/assets/assets/bg.mp4", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "video");

  struct Case {
    const char* path;
    int status;
    const char* error;  // "" for the plain not-found answer
  };
  const Case cases[] = {
      {"/attraction/game/assets/logo.png", 400, "invalid path"},
      {"/attraction/game/assets/assets/a..b.png", 400, "invalid path"},
      {"/attraction/game/assets/assets%5C..%5Cmanifest.json", 400, "invalid path"},
      {"/attraction/game/assets/%2Fassets/logo.png", 400, "invalid path"},
      {"/attraction/game/assets/script/main.js", 400, "invalid path"},
      {"/attraction/game/assets/%20", 400, "path required"},
      {"/attraction/%20/assets/assets/logo.png", 400, "path required"},
      {"/attraction/other/assets/assets/logo.png", 404, "attraction not found"},
      {"/attraction/game/assets/assets/none.png", 404, ""},
      {"/attraction/game/assets/assets/x%00.png", 404, ""},
      {"/attraction/game/assets/assets", 400, "invalid path"},
  };
  for (const auto& c : cases) {
    res = Get(c.path);
    EXPECT_EQ(res->status, c.status) << c.path;
    if (*c.error) {
      EXPECT_EQ(ErrorOf(res), c.error) << c.path;
    } else {
      EXPECT_EQ(res->body, "404 page not found\n") << c.path;
    }
  }
}

TEST_F(AttractionRoutesTest, OnlyTheScriptsTheManifestNamesAreServed) {
  Linked();
  Install("game");
  ASSERT_TRUE(base::WriteFileAtomic(paths::AttractionsDir() / "game" / "script" / "data.json", "{}"));
  Start();
  auto res = Get("/attraction/game/script/main.js");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "play();");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(Get("/attraction/game/script/%20main.js%20")->status, 200);

  struct Case {
    const char* path;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"/attraction/game/script/script/main.js", 404, "script not found"},  // the route expects main.js
      {"/attraction/game/script/lib/util.js", 404, "script not found"},     // in the package, not named
      {"/attraction/game/script/data.json", 404, "script not found"},
      {"/attraction/game/script/a..js", 400, "invalid path"},
      {"/attraction/game/script/%2Fmain.js", 400, "invalid path"},
      {"/attraction/game/script/%20", 400, "path required"},
      {"/attraction/nope/script/main.js", 404, "attraction not found"},
  };
  for (const auto& c : cases) {
    res = Get(c.path);
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(res), c.error) << c.path;
  }
}

TEST_F(AttractionRoutesTest, IdsAreFolderNamesInsideTheAttractionsCache) {
  Linked();
  // A manifest that an id could reach only by leaving the cache.
  fs::create_directories(paths::CacheDir().parent_path() / "evil");
  Install("game");
  fs::copy(paths::AttractionsDir() / "game", paths::CacheDir().parent_path() / "evil",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  Start();
  for (const char* id : {"..%5Cevil", "%2E%2E%2Fevil", "...", "a%5Cb"}) {
    for (const std::string tail : {"/manifest", "/assets/assets/logo.png", "/script/main.js"}) {
      const std::string path = std::string("/attraction/") + id + tail;
      auto res = Get(path);
      EXPECT_EQ(res->status, 404) << path;
      EXPECT_EQ(ErrorOf(res), "attraction not found") << path;
    }
  }
  // "/game" names the folder "game", inside the cache.
  EXPECT_EQ(paths::AttractionDir(attraction::SanitizeID("/game")).value(), paths::AttractionsDir() / "game");
}

TEST_F(AttractionRoutesTest, LogLinesCarryTheAttractionId) {
  Start();
  base::LogCapture log;
  struct Case {
    const char* body;
    int status;
    const char* line;  // the service log line, or the error
  };
  const Case cases[] = {
      {R"({"level":"warn","message":" hit ","event":"ignored","attractionId":" g1 "})", 204,
       "attraction WARN: [media:attraction] id=g1 hit"},
      {R"({"event":"start"})", 204, "attraction INFO: [media:attraction] start"},
      {R"({"attractionId":"g1"})", 204, "attraction INFO: [media:attraction] id=g1"},
      {R"({"message":"a\nforged line"})", 204, "attraction INFO: [media:attraction] a\\nforged line"},
      {R"({"message":"  ","event":" "})", 400, "message or event required"},
      {R"({"message":5})", 400, "invalid json"},
      {"not json", 400, "invalid json"},
  };
  for (const auto& c : cases) {
    auto res = PostJSON("/attraction/log", c.body);
    ASSERT_EQ(res->status, c.status) << c.body;
    if (c.status == 204) {
      telemetry::WaitIdle();
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    } else {
      EXPECT_EQ(ErrorOf(res), c.line) << c.body;
    }
  }
}

TEST_F(AttractionRoutesTest, AttemptsGoToTheLabCutAt64KiBWithTheSecret) {
  Start();
  const std::string big = R"({"outcome":"win","pad":")" + std::string(70000, 'x') + R"("})";
  auto res = PostJSON("/attraction/attempt", big);
  ASSERT_EQ(res->status, 201) << res->body;
  EXPECT_EQ(res->body, R"({"saved":true})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  ASSERT_EQ(LabRequests().size(), 1u);
  const auto sent = LabRequests()[0];
  EXPECT_EQ(sent.body, big.substr(0, 65536));
  EXPECT_EQ(sent.Header("X-Attraction-Internal-Secret"), "s3cret");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");

  // The lab's answer is passed on as it is, up to 64 KiB of it; redirects are not followed.
  lab_.Script("POST", "/lab/api/attempts", {.status = 422, .body = std::string(100000, 'e')});
  res = PostJSON("/attraction/attempt", "{}");
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, std::string(65536, 'e'));
  lab_.Script("POST", "/lab/api/attempts",
              {.status = 307, .body = "{}", .headers = {{"Location", lab_.BaseURL() + "/lab/elsewhere"}}});
  res = PostJSON("/attraction/attempt", "{}");
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(lab_.RequestCount(), 3u) << "the redirect was not followed";

  // Without a secret setting the header goes out empty.
  ::unsetenv("ATTRACTION_INTERNAL_SECRET");
  // (The fake lab doesn't record headers without a value.)
  ASSERT_EQ(PostJSON("/attraction/attempt", "{}")->status, 201);
  EXPECT_EQ(LabRequests().back().Header("X-Attraction-Internal-Secret"), "");

  // A lab that doesn't answer.
  ::setenv("ATTRACTION_LAB_URL", ("http://127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str(), 1);
  res = PostJSON("/attraction/attempt", "{}");
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "{\"error\":\"lab unreachable\"}\n");
}

TEST_F(AttractionRoutesTest, TheCloudHearsTheOutcomeBeforeTheLab) {
  Linked();
  Start();
  struct Case {
    std::string body;
    std::string reported;  // "" for nothing
  };
  const Case cases[] = {
      {R"({"outcome":" Victory "})", "win"}, {R"({"outcome":"defeat"})", "lose"},
      {R"({"outcome":"TIMEOUT"})", "timeout"}, {R"({"outcome":"draw"})", ""},
      {R"({"outcome":1})", ""},               {"[1]", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    cloud_.ClearJournal();
    lab_.ClearJournal();
    auto res = PostJSON("/attraction/attempt", c.body);
    EXPECT_EQ(res->status, 201) << c.body;
    ASSERT_EQ(LabRequests().size(), 1u) << "every attempt reaches the lab: " << c.body;
    if (c.reported.empty()) {
      EXPECT_EQ(SlotReports().size(), 0u) << c.body;
      continue;
    }
    ASSERT_EQ(SlotReports().size(), 1u) << c.body;
    EXPECT_EQ(json::parse(SlotReports()[0].body), (json{{"outcome", c.reported}}));
    EXPECT_EQ(SlotReports()[0].Header("Authorization"), "Bearer tok");
    EXPECT_LE(SlotReports()[0].at, LabRequests()[0].at);
  }

  // A failing report is logged and the attempt still goes to the lab.
  base::LogCapture log;
  cloud_.Script("POST", cloud_.Api("/players/p1/slot/attempt/end/"), {.status = 500, .body = R"({"detail":"down"})"});
  EXPECT_EQ(PostJSON("/attraction/attempt", R"({"outcome":"win"})")->status, 201);
  EXPECT_TRUE(log.Contains("attraction: slot attempt end: down"));

  // Unlinked: nothing is reported.
  SaveConfig({.mode = "local"});
  cloud_.ClearJournal();
  EXPECT_EQ(PostJSON("/attraction/attempt", R"({"outcome":"win"})")->status, 201);
  EXPECT_EQ(cloud_.RequestCount(), 0u);
}

// The local-mode imports, in a non-production build: build-config.json beside this test program,
// which no other test program shares.
class LocalAttractionTest : public AttractionRoutesTest {
 protected:
  void SetUp() override {
    AttractionRoutesTest::SetUp();
    build_config_ = fs::read_symlink("/proc/self/exe").parent_path() / "build-config.json";
    local::internal::SetIdentityForTest([] { return local::internal::Identity{}; });
  }
  void TearDown() override {
    local::internal::SetIdentityForTest(nullptr);
    AttractionRoutesTest::TearDown();
    fs::remove(build_config_);
  }
  void NonProduction() { ASSERT_TRUE(base::WriteFileAtomic(build_config_, R"({"environment":"dev"})")); }
  httplib::Result Upload(const std::string& content, const std::string& filename, const std::string& field = "file") {
    httplib::MultipartFormDataItems items = {{"note", "x", "", ""}, {field, content, filename, "application/zip"}};
    return Client()->Post("/local/attraction", items);
  }

  fs::path build_config_;
};

TEST_F(LocalAttractionTest, RefusedOutsideLocalModeAndInProductionBuilds) {
  Linked();
  Start();
  const std::string package = *base::ReadFile(WritePackage(root_ / "in" / "g.attraction", "g"));
  EXPECT_EQ(ErrorOf(Upload(package, "g.attraction")), "local mode is not enabled");
  EXPECT_EQ(ErrorOf(PostJSON("/local/attraction-path", "{}")), "local mode is not enabled");
  SaveConfig({.mode = " local "});
  auto res = Upload(package, "g.attraction");
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(ErrorOf(res), "local attraction upload is not available on prod builds");
  res = PostJSON("/local/attraction-path", "not json");
  EXPECT_EQ(res->status, 403);
  EXPECT_TRUE(fs::is_empty(paths::AttractionsDir()));
}

TEST_F(LocalAttractionTest, AnUploadedPackageIsInstalledAndNothingOfTheUploadStays) {
  NonProduction();
  SaveConfig({.mode = "local"});
  Start();
  const std::string package = *base::ReadFile(WritePackage(root_ / "in" / "g.attraction", "Game 1"));
  auto res = Upload(package, "C:\\Users\\op\\My Game.attraction");
  ASSERT_EQ(res->status, 200) << res->body;
  json row = json::parse(res->body);
  EXPECT_EQ(row["type"], "attraction");
  EXPECT_EQ(row["filename"], "My Game.attraction");
  EXPECT_EQ(row["attractionId"], "Game 1");
  EXPECT_EQ(row["durationSec"], 45);
  EXPECT_TRUE(fs::exists(paths::AttractionsDir() / "Game-1" / "manifest.json"));
  EXPECT_EQ(Get("/attraction/Game%201/script/main.js")->body, "play();");

  res = Upload(package, "   ");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["filename"], "package.attraction");

  struct Case {
    std::string content, filename, field;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {package, "g.attraction", "other", 400, "file required"},
      {"not a zip", "g.attraction", "file", 400, "invalid attraction package (not zip): Not a zip archive"},
  };
  for (const auto& c : cases) {
    res = Upload(c.content, c.filename, c.field);
    EXPECT_EQ(res->status, c.status) << c.error;
    EXPECT_EQ(ErrorOf(res), c.error);
  }
  res = Client()->Post("/local/attraction", "--x\r\nbroken", "multipart/form-data; boundary=x");
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(ErrorOf(res), "file too large");
  // The uploads left nothing in the media cache.
  EXPECT_TRUE(fs::is_empty(paths::CacheDir()));
}

TEST_F(LocalAttractionTest, APackageByPathIsInstalledAndItsFolderRemembered) {
  NonProduction();
  SaveConfig({.mode = "local"});
  Start();
  const fs::path package = WritePackage(root_ / "picked" / "Game.ATTRACTION", "g2");
  auto res = PostJSON("/local/attraction-path", json{{"path", " " + package.string() + " "}}.dump());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["filename"], "Game.ATTRACTION");
  EXPECT_EQ(json::parse(res->body)["attractionId"], "g2");
  EXPECT_EQ(LoadConfig().local_media_last_dir, (root_ / "picked").string());

  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":5})", "invalid json"},
      {json{{"path", (root_ / "picked" / "missing.attraction").string()}}.dump(), "file not found"},
      {json{{"path", (root_ / "picked" / "x.zip").string()}}.dump(), "expected .attraction file"},
  };
  for (const auto& [body, error] : cases) {
    res = PostJSON("/local/attraction-path", body);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(ErrorOf(res), error) << body;
  }
}

}  // namespace
}  // namespace orvek::server
