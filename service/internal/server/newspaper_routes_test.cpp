#include <set>

#include <gmock/gmock.h>

#include "base/atomic_file.h"
#include "fakecloud/media_server.h"
#include "httpclient/urlescape.h"
#include "newspapercache/cache.h"
#include "paths/paths.h"
#include "server/link_fixture.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NewspaperRoutesTest : public CloudApiTest {
 protected:
  void SetUp() override {
    CloudApiTest::SetUp();
    ASSERT_TRUE(paths::EnsureLayout());
    ASSERT_TRUE(media_.Start());
    media_.AddFile("/img/a.png", "png bytes");
  }
  void TearDown() override {
    CloudApiTest::TearDown();
    media_.Stop();
  }

  // One post with one picture on the media server.
  json Posts() const {
    return {{"data",
             {{{"post",
                {{"title", "first"},
                 {"media_list", {{{"id", "m1"}, {"mime_type", "image/png"}, {"remote_url", media_.URL("/img/a.png")}}}}}}}}}};
  }
  httplib::Result Get(const std::string& path) { return Client()->Get(path); }
  std::vector<fakecloud::RecordedRequest> PostsRequests() const {
    std::vector<fakecloud::RecordedRequest> out;
    for (const auto& r : cloud_.Requests())
      if (r.path.find("/newspaper/") != std::string::npos) out.push_back(r);
    return out;
  }

  fakecloud::MediaServer media_;
};

TEST_F(NewspaperRoutesTest, FreshPostsPointAtThisServiceAndArePlayableWithoutTheCloud) {
  Linked();
  cloud_.SetNewspaperPosts(Posts().dump());
  Start();

  auto res = Get("/newspaper/posts/w1?size=5");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(res->has_header("X-Orvek-Posts-Source"));
  const json got = json::parse(res->body);
  EXPECT_EQ(got["data"][0]["post"]["media_list"][0]["localUrl"], "/media/newspaper/w1/m1.png");
  ASSERT_EQ(PostsRequests().size(), 1u);
  EXPECT_EQ(PostsRequests()[0].path, cloud_.Api("/newspaper/p1/posts/w1/"));
  EXPECT_EQ(PostsRequests()[0].query, "size=5");
  EXPECT_EQ(PostsRequests()[0].Header("Authorization"), "Bearer tok");

  auto pic = Get("/media/newspaper/w1/m1.png");
  ASSERT_EQ(pic->status, 200);
  EXPECT_EQ(pic->body, "png bytes");
  EXPECT_EQ(pic->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(pic->get_header_value("Cache-Control"), "");
  EXPECT_EQ(Client()->Get("/media/newspaper/w1/sub/m1.png", {{"Range", "bytes=1-2"}})->body, "ng");

  // The cloud goes away: the posts come from the cache, marked as such.
  cloud_.Stop();
  res = Get("/newspaper/posts/w1");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("X-Orvek-Posts-Source"), "cache");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(res->body), got);

  // A picture the cache lost is fetched again, once.
  fs::remove(paths::NewspaperCacheDir() / "w1" / "m1.png");
  EXPECT_EQ(media_.HitCount("/img/a.png"), 1u);
  EXPECT_EQ(Get("/media/newspaper/w1/m1.png")->body, "png bytes");
  EXPECT_EQ(Get("/media/newspaper/w1/m1.png")->body, "png bytes");
  EXPECT_EQ(media_.HitCount("/img/a.png"), 2u);
}

TEST_F(NewspaperRoutesTest, PageSizeOtherThanAPositiveWholeNumberAsksForTen) {
  Linked();
  Start();
  const std::pair<const char*, const char*> cases[] = {
      {"", "size=10"},       {"?size=0", "size=10"},   {"?size=abc", "size=10"}, {"?size=-3", "size=10"},
      {"?size=2.5", "size=10"}, {"?size=%207%20", "size=7"}, {"?size=3&size=9", "size=3"},
  };
  for (const auto& [query, want] : cases) {
    cloud_.ClearJournal();
    ASSERT_EQ(Get(std::string("/newspaper/posts/w1") + query)->status, 200) << query;
    ASSERT_EQ(PostsRequests().size(), 1u) << query;
    EXPECT_EQ(PostsRequests()[0].query, want) << query;
  }
}

TEST_F(NewspaperRoutesTest, RefusalsAndCloudFailures) {
  Start();
  auto res = Get("/newspaper/posts/%20");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"], "widgetId required");
  res = Get("/newspaper/posts/w1");
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body)["error"], "player not linked");

  Linked();
  // The cloud's own error message is passed on when nothing is cached.
  cloud_.Script("GET", cloud_.Api("/newspaper/p1/posts/w2/"), {.status = 500, .body = R"({"detail":"widget gone"})"});
  res = Get("/newspaper/posts/w2");
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(json::parse(res->body)["error"], "widget gone");

  // An unreachable cloud without a cache: the transport error.
  cloud_.Stop();
  res = Get("/newspaper/posts/w2");
  EXPECT_EQ(res->status, 502);
  EXPECT_THAT(json::parse(res->body)["error"].get<std::string>(), ::testing::HasSubstr("127.0.0.1"));
}

TEST_F(NewspaperRoutesTest, WidgetIdsFromTheRequestNeverReachOutsideTheCache) {
  Linked();
  cloud_.SetNewspaperPosts(Posts().dump());
  const fs::path outside = root_ / "outside";
  Start();
  base::LogCapture log;
  struct Case {
    std::string id;  // as sent, trimmed by the route
    std::string trimmed;
    bool refused;  // can't name a folder: the posts are answered as the cloud sent them
  };
  const Case cases[] = {
      {"/" + outside.string(), "/" + outside.string(), true},
      {"../outside", "../outside", true},
      {" . ", ".", true},
      {"..\\outside", "..\\outside", false},
  };
  for (const auto& c : cases) {
    cloud_.ClearJournal();
    auto res = Get("/newspaper/posts/" + httpclient::EscapePathSegment(c.id));
    ASSERT_EQ(res->status, 200) << c.id;
    EXPECT_EQ(json::parse(res->body) == Posts(), c.refused) << c.id;
    // The id stays one segment of the cloud path.
    ASSERT_EQ(PostsRequests().size(), 1u) << c.id;
    EXPECT_EQ(PostsRequests()[0].path,
              cloud_.Api("/newspaper/p1/posts/" + httpclient::EscapePathSegment(c.trimmed) + "/"));
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(log.Count("newspaper posts cache: "), 3u) << "three ids can't name a folder";
  // The fourth became a plain folder name inside the cache.
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(paths::NewspaperCacheDir())) folders.insert(e.path().filename());
  EXPECT_EQ(folders, (std::set<std::string>{"__outside"}));
}

TEST_F(NewspaperRoutesTest, PictureNamesThatCouldLeaveTheWidgetGetThePlainNotFound) {
  Linked();
  cloud_.SetNewspaperPosts(Posts().dump());
  Start();
  ASSERT_EQ(Get("/newspaper/posts/w1")->status, 200);
  ASSERT_TRUE(base::WriteFileAtomic(paths::NewspaperCacheDir() / "secret.txt", "x"));
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "secret.txt", "x"));
  media_.ClearHits();
  for (const char* path : {"/media/newspaper/w1", "/media/newspaper/w1/",
                           "/media/newspaper/w1/..%2Fsecret.txt", "/media/newspaper/%2E%2E%2F%2E%2E/secret.txt",
                           "/media/newspaper/%2F..%2F../secret.txt", "/media/newspaper/w1/x%00.png",
                           "/media/newspaper/%20/m1.png", "/media/newspaper/w1/unknown.png",
                           "/media/newspaper/w9/m1.png"}) {
    auto res = Get(path);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
  EXPECT_EQ(media_.Hits().size(), 0u) << "nothing unknown is downloaded";
}

}  // namespace
}  // namespace orvek::server
