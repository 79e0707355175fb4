#include <fstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "local/local.h"
#include "plan/plan.h"
#include "server/server_fixture.h"
#include "support/small_disk.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LocalRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    config::File linked;
    linked.player_id = "p1";
    linked.token = "secret-token";
    linked.player_api_base_url = "https://player.example/v1";
    linked.project_domain = "example";
    linked.environment = "prod";
    linked.window_position_x = 10;
    linked.window_position_y = 20;
    linked.pult_enabled = true;
    SaveConfig(linked);
    // Files named by path are opened with the service's own rights here.
    local::internal::SetIdentityForTest([] { return local::internal::Identity{}; });
    Start();
  }
  void TearDown() override {
    local::internal::SetIdentityForTest(nullptr);
    ApiTest::TearDown();
  }
  fs::path Media() const { return root_ / "cache" / "media"; }
  httplib::Result Upload(const std::string& filename, const std::string& data,
                         const std::string& field = "file") {
    httplib::MultipartFormDataItems items = {{"note", "hello", "", ""},
                                             {field, data, filename, "application/octet-stream"}};
    return Client()->Post("/local/media", items);
  }
  json Body(const httplib::Result& res) { return json::parse(res->body); }
  std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LocalRoutesTest, AnOperatorRunsThePlayerWithoutTheCloud) {
  auto c = Client();
  auto res = c->Post("/local/enable");
  ASSERT_EQ(res->status, 200) << res->body;
  json editor = Body(res);
  EXPECT_EQ(editor["mode"], "local");
  EXPECT_EQ(editor["startTime"], "08:00");
  EXPECT_EQ(editor["endTime"], "22:00");
  EXPECT_EQ(editor["items"], json::array());
  EXPECT_TRUE(editor["mediaFiles"].is_null());
  EXPECT_FALSE(editor["planOk"]);
  config::File cfg = LoadConfig();
  EXPECT_EQ(cfg.mode, "local");
  EXPECT_EQ(cfg.player_name, "Локальный плеер");
  EXPECT_EQ(cfg.playlist_id, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(cfg.token, "");
  EXPECT_EQ(cfg.player_api_base_url, "");
  EXPECT_EQ(cfg.window_position_x, std::nullopt) << "no resolution given: full screen, no stored place";
  EXPECT_TRUE(cfg.pult_enabled);
  auto plan_doc = plan::Load();
  ASSERT_TRUE(plan_doc);
  EXPECT_EQ(plan_doc->version, 4);
  EXPECT_EQ(plan_doc->items, std::vector<plan::Item>{});

  res = Upload("C:\\Users\\op\\CLIP.MP4", std::string(3000, 'v'));
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body,
            "{\n  \"filename\": \"CLIP.MP4\",\n  \"mediaType\": \"video\",\n  \"type\": \"video\"\n}\n");
  ASSERT_EQ(Upload("photo.png", "png")->status, 200);
  EXPECT_EQ(Files(Media()), (std::vector<std::string>{"CLIP.MP4", "photo.png"})) << "no temporary file left";

  res = c->Put("/local/playlist",
               R"({"items":[{"type":"video","filename":"CLIP.MP4"},
                            {"type":" image ","filename":"photo.png","name":"Фото","durationSec":5},
                            {"type":"stream","streamUrl":"https://cdn.test/live/index.m3u8"}]})",
               "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  editor = Body(res);
  ASSERT_EQ(editor["items"].size(), 3u);
  EXPECT_EQ(editor["items"][1]["name"], "Фото");
  EXPECT_EQ(editor["items"][2]["durationSec"], 60);
  EXPECT_EQ(editor["mediaFiles"], json::parse(R"(["CLIP.MP4","photo.png"])"));
  EXPECT_TRUE(editor["planOk"]);
  EXPECT_TRUE(editor["inventoryOk"]);

  res = c->Put("/local/schedule", R"({"startTime":"9:00","endTime":"18:30","screenResolution":" 1280:720 "})",
               "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  plan_doc = plan::Load();
  ASSERT_TRUE(plan_doc->schedule);
  EXPECT_EQ(plan_doc->schedule->start_time, "09:00");
  EXPECT_EQ(plan_doc->schedule->end_time, "18:30");
  EXPECT_TRUE(plan_doc->schedule->active);
  EXPECT_EQ(plan_doc->items->size(), 3u);
  EXPECT_EQ(c->Get("/config/window-layout")->body,
            "{\n  \"mode\": \"fixed\",\n  \"width\": 1280,\n  \"height\": 720,\n  \"localMode\": true\n}\n");
  config::File placed = LoadConfig();
  placed.window_position_x = 10;
  placed.window_position_y = 20;
  SaveConfig(placed);

  // Without a resolution the window goes back to full screen and forgets its place.
  ASSERT_EQ(
      c->Put("/local/schedule", R"({"startTime":"9:00","endTime":"18:30"})", "application/json")->status,
      200);
  cfg = LoadConfig();
  EXPECT_EQ(cfg.screen_resolution, "");
  EXPECT_EQ(cfg.window_position_x, std::nullopt);

  const fs::path outside = root_ / "picked" / "Лето.JPG";
  fs::create_directories(outside.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(outside, "jpeg"));
  res = c->Post("/local/media-path", json{{"path", " " + outside.string() + " "}}.dump(), "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Body(res), json({{"filename", "Лето.JPG"},
                             {"mediaType", "image"},
                             {"type", "image"},
                             {"mediaLastDir", outside.parent_path().string()}}));
  EXPECT_TRUE(fs::exists(Media() / "Лето.JPG"));

  res = c->Put("/local/media-last-dir", R"({"dir":" /srv/media/../clips/ "})", "application/json");
  EXPECT_EQ(res->body, "{\n  \"mediaLastDir\": \"/srv/clips\"\n}\n");
  EXPECT_EQ(LoadConfig().local_media_last_dir, "/srv/clips");

  res = c->Post("/local/disable");
  ASSERT_EQ(res->status, 200) << res->body;
  json pub = Body(res);
  EXPECT_FALSE(pub["localMode"]);
  EXPECT_FALSE(pub["linked"]);
  EXPECT_FALSE(pub.contains("serviceVersion"));
  EXPECT_FALSE(pub.contains("productVersion"));
  cfg = LoadConfig();
  EXPECT_EQ(cfg.mode, "");
  EXPECT_EQ(cfg.player_name, "");
  EXPECT_EQ(cfg.local_media_last_dir, "");
  EXPECT_TRUE(Files(Media()).empty());
  EXPECT_EQ(plan::Load()->items, std::vector<plan::Item>{});
  EXPECT_EQ(c->Put("/local/schedule", "{}", "application/json")->status, 400);
  editor = Body(c->Get("/local/editor"));
  EXPECT_EQ(editor["items"], json::array());
  EXPECT_EQ(editor["mediaFiles"], json::array());
}

TEST_F(LocalRoutesTest, EveryEditingRouteNeedsLocalMode) {
  auto c = Client();
  const std::pair<const char*, const char*> routes[] = {
      {"PUT", "/local/schedule"},    {"PUT", "/local/playlist"},       {"POST", "/local/media"},
      {"POST", "/local/media-path"}, {"PUT", "/local/media-last-dir"}, {"POST", "/local/disable"},
  };
  for (const auto& [method, path] : routes) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = "{}";
    req.set_header("Content-Type", "application/json");
    auto res = c->send(req);
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body, "{\"error\":\"local mode is not enabled\"}\n") << path;
  }
  EXPECT_EQ(c->Get("/local/editor")->status, 200);
  EXPECT_EQ(LoadConfig().token, "secret-token");
}

TEST_F(LocalRoutesTest, RefusedUploadsAndRequests) {
  auto c = Client();
  ASSERT_EQ(c->Post("/local/enable", R"({"startTime":"07:00"})", "application/json")->status, 200);
  const std::tuple<std::string, std::string, std::string> uploads[] = {
      {"notes.txt", "file", "unsupported file type"},
      {".", "file", "invalid filename"},
      {" / ", "file", "invalid filename"},
      {"clip.mp4", "other", "file field required"},
  };
  for (const auto& [name, field, error] : uploads) {
    auto res = Upload(name, "data", field);
    EXPECT_EQ(res->status, 400) << name;
    EXPECT_EQ(Body(res)["error"], error) << name;
  }
  auto res = c->Post("/local/media", "just text", "text/plain");
  EXPECT_EQ(Body(res)["error"], "invalid multipart form");
  res = c->Post("/local/media",
                "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\nabc",
                "multipart/form-data; boundary=b");
  EXPECT_EQ(Body(res)["error"], "invalid multipart form");
  EXPECT_TRUE(Files(Media()).empty()) << "a broken upload leaves nothing behind";

  res = c->Put("/local/playlist", R"({"items":[]})", "application/json");
  EXPECT_EQ(Body(res)["error"], "playlist must contain at least one item");
  res = c->Put("/local/playlist", R"({"items":[{"type":"image","filename":"missing.jpg"}]})",
               "application/json");
  EXPECT_EQ(Body(res)["error"], "item 0: file not found: missing.jpg");
  res = c->Put("/local/playlist", R"({"items":[{"type":"image","filename":5}]})", "application/json");
  EXPECT_EQ(Body(res)["error"], "invalid json");
  res = c->Put("/local/schedule", R"({"startTime":"08:00","endTime":"20:00","screenResolution":"1920x1080"})",
               "application/json");
  EXPECT_EQ(Body(res)["error"], "invalid screen resolution");
  EXPECT_EQ(LoadConfig().start_time, "07:00") << "nothing saved";
  res = c->Put("/local/media-last-dir", R"({"dir":"  "})", "application/json");
  EXPECT_EQ(Body(res)["error"], "dir required");
  res = c->Post("/local/media-path", R"({"path":"/no/such/file.mp4"})", "application/json");
  EXPECT_EQ(Body(res)["error"], "file not found");
  EXPECT_EQ(LoadConfig().local_media_last_dir, "");
}

// What an operator gets wrong is answered with the reason, and nothing of it is stored.
TEST_F(LocalRoutesTest, MistakesAreRefusedWithTheirReasonAndNothingIsSaved) {
  auto c = Client();
  ASSERT_EQ(
      c->Post("/local/enable", R"({"startTime":"07:00","endTime":"21:00"})", "application/json")->status,
      200);
  fs::create_directories(Media());
  ASSERT_TRUE(base::WriteFileAtomic(Media() / "a.jpg", "jpeg"));
  ASSERT_EQ(
      c->Put("/local/playlist", R"({"items":[{"type":"image","filename":"a.jpg"}]})", "application/json")
          ->status,
      200);
  const config::File cfg_before = LoadConfig();
  const plan::Document plan_before = *plan::Load();

  const fs::path picked = root_ / "picked";
  fs::create_directories(picked / "folder.mp4");
  ASSERT_TRUE(base::WriteFileAtomic(picked / "clip.mp4", "video"));
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string error;
  } cases[] = {
      {"PUT", "/local/schedule", R"({"startTime":"25:99","endTime":"22:00"})", "invalid startTime"},
      {"PUT", "/local/schedule", R"({"startTime":"08:00","endTime":"8 pm"})", "invalid endTime"},
      {"PUT", "/local/schedule", "{}", "invalid startTime"},
      {"PUT", "/local/media-last-dir", json{{"dir", std::string("/srv/a\0b", 8)}}.dump(), "invalid dir"},
      {"PUT", "/local/playlist", R"({"items":[{"type":"image","filename":"a.jpg","durationSec":1e308}]})",
       "item 0: durationSec must be at most 86400"},
      {"POST", "/local/media-path", R"({"path":"picked/clip.mp4"})", "path must be absolute"},
  };
  for (const auto& c2 : cases) {
    httplib::Request req;
    req.method = c2.method;
    req.path = c2.path;
    req.body = c2.body;
    req.set_header("Content-Type", "application/json");
    auto res = c->send(req);
    ASSERT_TRUE(res) << c2.body;
    EXPECT_EQ(res->status, 400) << c2.body;
    EXPECT_EQ(Body(res)["error"], c2.error) << c2.body;
  }
  EXPECT_EQ(LoadConfig(), cfg_before);
  EXPECT_EQ(*plan::Load(), plan_before);

  // With no user signed in at the screen (a root service), what can be told without opening the
  // file is still told; only the file itself can't be read.
  local::internal::SetIdentityForTest([]() -> base::Result<local::internal::Identity> {
    return std::unexpected(base::Error("no active console session"));
  });
  const std::pair<fs::path, std::string> by_path[] = {
      {picked / "missing.mp4", "file not found"},
      {picked / "folder.mp4", "path is a directory"},
      {picked / "clip.mp4", "cannot read file"},
  };
  for (const auto& [path, error] : by_path) {
    auto res = c->Post("/local/media-path", json{{"path", path.string()}}.dump(), "application/json");
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(Body(res)["error"], error) << path;
  }
  EXPECT_EQ(LoadConfig(), cfg_before);
  EXPECT_EQ(Files(Media()), std::vector<std::string>{"a.jpg"});
}

// A full disk is told as such, not as a failed upload without a reason.
TEST_F(LocalRoutesTest, AFullDiskIsToldAndLeavesNothing) {
  auto c = Client();
  ASSERT_EQ(c->Post("/local/enable")->status, 200);
  fs::create_directories(Media());
  SmallDisk disk(Media(), "size=256k");
  if (disk.refused()) GTEST_SKIP() << "needs to mount a small file system (root): " << disk.error();
  ASSERT_TRUE(disk.mounted()) << "mount: " << disk.error();

  auto res = Upload("big.mp4", std::string(1 << 20, 'v'));
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Body(res)["error"], "upload failed: no space left on device");
  EXPECT_TRUE(Files(Media()).empty());
}

TEST_F(LocalRoutesTest, EnableWithABadResolutionClearsNothing) {
  fs::create_directories(Media());
  ASSERT_TRUE(base::WriteFileAtomic(Media() / "cloud.mp4", "cloud media"));
  plan::Document doc;
  doc.version = 4;
  doc.player_id = "p1";
  doc.playlist_id = "pl1";
  doc.items = std::vector<plan::Item>{
      plan::Item{.media_object_id = "m1", .type = "video", .local_path = (Media() / "cloud.mp4").string()}};
  ASSERT_TRUE(plan::Save(doc));
  const config::File before = LoadConfig();

  auto res = Client()->Post("/local/enable", R"({"screenResolution":"1920x1080"})", "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid screen resolution\"}\n");
  EXPECT_TRUE(fs::exists(Media() / "cloud.mp4"));
  EXPECT_EQ(*plan::Load(), doc);
  EXPECT_EQ(LoadConfig(), before);
}

// Peak resident memory of this process, in KiB.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(LocalRoutesTest, AnUploadOneByteOverTheLimitIsRefusedAndLeavesNothing) {
  const long peak_before = PeakRssKiB();
  auto c = Client();
  ASSERT_EQ(c->Post("/local/enable")->status, 200);
  const std::string head =
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.mp4\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--xyz--\r\n";
  const std::size_t data = local::kMaxImportBytes + 1;
  const std::size_t total = head.size() + data + tail.size();
  const std::string chunk(1 << 20, 'z');
  auto res = c->Post(
      "/local/media", total,
      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Header, then the file's bytes, then the closing boundary.
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        if (offset < head.size() + data) {
          std::size_t n = std::min({length, chunk.size(), head.size() + data - offset});
          return sink.write(chunk.data(), n);
        }
        return sink.write(tail.data() + (offset - head.size() - data), total - offset);
      },
      "multipart/form-data; boundary=xyz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "{\"error\":\"file too large\"}\n");
  EXPECT_TRUE(Files(Media()).empty());
  EXPECT_LT(PeakRssKiB() - peak_before, 64 * 1024) << "the upload must stream to disk";
}

}  // namespace
}  // namespace orvek::server
