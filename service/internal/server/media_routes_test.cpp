#include <gmock/gmock.h>

#include "base/atomic_file.h"
#include "nestedplaylistcursors/cursors.h"
#include "paths/paths.h"
#include "server/server_fixture.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MediaRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(paths::EnsureLayout());
    Start();
  }
  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    return Client()->Get(path, headers);
  }
};

TEST_F(MediaRoutesTest, ServesTheLastElementFromTheMediaCacheWithRanges) {
  ASSERT_TRUE(base::WriteFileAtomic(paths::CacheDir() / "clip.mp4", "0123456789"));
  for (const char* path : {"/media/clip.mp4", "/media/sub/clip.mp4", "/media/a/b/clip.mp4/"}) {
    auto res = Get(path);
    ASSERT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, "0123456789");
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  }
  auto res = Get("/media/sub/clip.mp4", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "2345");
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 2-5/10");
  res = Get("/media/clip.mp4", {{"If-Modified-Since", res->get_header_value("Last-Modified")}});
  EXPECT_EQ(res->status, 304);
  EXPECT_EQ(Client()->Head("/media/clip.mp4")->get_header_value("Content-Length"), "10");
}

TEST_F(MediaRoutesTest, NamesThatCouldLeaveTheCacheGetThePlainNotFound) {
  ASSERT_TRUE(base::WriteFileAtomic(paths::CacheDir() / "a..b.mp4", "x"));
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "secret.txt", "x"));
  fs::create_directories(paths::CacheDir() / "folder");
  for (const char* path : {"/media/a..b.mp4", "/media/", "/media/x%00.mp4", "/media/%2F..%2Fsecret.txt",
                           "/media/%2Fetc%2Fpasswd", "/media/..%5Csecret.txt", "/media/folder", "/media/missing.mp4"}) {
    auto res = Get(path);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "") << path;
  }
}

TEST_F(MediaRoutesTest, CursorsAreReadAndSetOneAtATime) {
  EXPECT_EQ(Get("/state/nested-playlist-cursors")->body, "{}\n");
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"mediaObjectId":"pl1","index":-1})", "index must be >= 0"},
      {R"({"mediaObjectId":"  ","index":1})", "mediaObjectId required"},
      {R"({"mediaObjectId":"pl1","index":1.5})", "invalid json"},
      {R"({"mediaObjectId":"pl1","index":1} trailing)", "invalid json"},
      {R"({"mediaObjectId":"pl1","pad":")" + std::string(5000, 'x') + R"(","index":1})", "invalid json"},
      {"", "invalid json"},
  };
  for (const auto& c : cases) {
    auto res = Client()->Put("/state/nested-playlist-cursors", c.body, "application/json");
    EXPECT_EQ(res->status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(json::parse(res->body)["error"], c.error) << c.body.substr(0, 60);
  }
  auto res = Client()->Put("/state/nested-playlist-cursors", R"({"mediaObjectId":" pl1 ","index":3})", "application/json");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\n  \"status\": \"ok\"\n}\n");
  EXPECT_EQ(json::parse(Get("/state/nested-playlist-cursors")->body), (json{{"pl1", {{"index", 3}}}}));
  EXPECT_EQ(nestedplaylistcursors::Load()->at("pl1").index, 3);
}

}  // namespace
}  // namespace orvek::server
