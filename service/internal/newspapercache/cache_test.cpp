#include "newspapercache/cache.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/mime.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/media_server.h"
#include "telemetry/testing.h"

namespace orvek::newspapercache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class NewspaperCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "cache" / "newspaper");
    ASSERT_TRUE(media_.Start());
    media_.AddFile("/img/1.png", "png one");
    media_.AddFile("/img/2", "jpeg two");
  }
  void TearDown() override { media_.Stop(); }
  fs::path Cache() const { return data_ / "cache" / "newspaper"; }
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      out.insert(fs::relative(e.path(), root_).string());
    return out;
  }
  Posts Prepare(std::string_view widget, const json& posts) {
    return PrepareAndStore(base::Background(), &client_, widget, posts.dump());
  }

  telemetry::testing::DataRoot data_root_{"newspaper", "data"};
  const fs::path root_ = data_root_.dir();
  const fs::path data_ = data_root_.data();
  fakecloud::MediaServer media_;
  httpclient::Client client_{httpclient::Options{.connect_timeout = 5s, .stall_timeout = 5s}};
};

TEST_F(NewspaperCacheTest, PostsPointAtLocalCopiesOfTheirImages) {
  const json posts = {
      {"data",
       {{{"post",
          {{"title", "first"},
           {"media_list",
            {{{"id", "m1"},
              {"mime_type", "image/png"},
              {"minio_url", "/relative/path"},
              {"remote_url", media_.URL("/img/1.png")}},
             {{"id", 2}, {"mimeType", ""}, {"minioUrl", media_.URL("/img/2")}},
             {{"minio_url", media_.URL("/img/no-id")}},
             {{"id", "gone"}, {"remoteUrl", media_.URL("/img/404")}},
             "not an object"}}}}},
        {{"post",
          {{"mediaList",
            {{{"id", "dead"}, {"minio_url", "posts/dead.png"}, {"remote_url", "http://127.0.0.1:1/dead.png"}},
             {{"id", "bad"}, {"minioUrl", "http://[::1/broken.png"}}}}}}},
        {{"post", {{"title", "no media"}}}},
        "not a post"}},
      {"meta", {{"page", 1}}}};
  auto out = Prepare(" w1 ", posts);
  ASSERT_TRUE(out.status) << out.status.error().message();
  const json got = json::parse(out.bytes);
  const json& list = got["data"][0]["post"]["media_list"];
  ASSERT_EQ(list.size(), 4u) << "non-object entries are dropped";
  for (const char* key : {"minio_url", "minioUrl", "local_url", "localUrl"}) {
    EXPECT_EQ(list[0][key], "/media/newspaper/w1/m1.png") << key;
    EXPECT_EQ(list[1][key], "/media/newspaper/w1/2.jpg") << key;
  }
  EXPECT_EQ(list[0]["remote_url"], media_.URL("/img/1.png"));
  EXPECT_EQ(list[2], (json{{"minio_url", media_.URL("/img/no-id")},
                           {"remote_url", media_.URL("/img/no-id")},
                           {"remoteUrl", media_.URL("/img/no-id")}}));
  // A failed image keeps its cloud address, where the page takes it from, and no local one.
  EXPECT_EQ(list[3]["remoteUrl"], media_.URL("/img/404"));
  EXPECT_FALSE(list[3].contains("local_url"));
  const json& failed = got["data"][1]["post"]["mediaList"];
  EXPECT_EQ(
      failed[0],
      (json{{"id", "dead"}, {"minio_url", "posts/dead.png"}, {"remote_url", "http://127.0.0.1:1/dead.png"}}));
  EXPECT_EQ(failed[1]["remote_url"], "http://[::1/broken.png");
  EXPECT_FALSE(failed[1].contains("local_url"));
  EXPECT_EQ(got["data"][2]["post"]["mediaList"], json::array());
  EXPECT_EQ(out.bytes, got.dump()) << "stored compact with sorted keys";

  EXPECT_EQ(*base::ReadFile(Cache() / "w1" / "m1.png"), "png one");
  EXPECT_EQ(*base::ReadFile(Cache() / "w1" / "2.jpg"), "jpeg two");
  EXPECT_EQ(*LoadCachedPosts("w1"), out.bytes);
  EXPECT_EQ(ReferencedImageFileNames(out.bytes),
            (std::vector<std::string>{"m1.png", "2.jpg", "no-id", "gone.jpg", "dead.png", "broken.png"}));
  // The posts play while pictures are missing; the failed downloads left nothing half-written.
  EXPECT_TRUE(WidgetReady("w1"));
  EXPECT_FALSE(WidgetComplete("w1"));
  for (const auto& p : Tree()) EXPECT_FALSE(p.ends_with(".part")) << p;

  // The next fetch brings what arrived since. An image without an id is never downloaded, so
  // nothing waits for it.
  media_.AddFile("/img/404", "late");
  media_.AddFile("/img/dead.png", "revived");
  media_.AddFile("/img/broken.png", "mended");
  json later = posts;
  later["data"][1]["post"]["mediaList"] = {{{"id", "dead"}, {"remote_url", media_.URL("/img/dead.png")}},
                                           {{"id", "bad"}, {"minioUrl", media_.URL("/img/broken.png")}}};
  EXPECT_FALSE(WidgetComplete("w1"));
  ASSERT_TRUE(Prepare("w1", later).status);
  EXPECT_TRUE(fs::exists(Cache() / "w1" / "gone.jpg"));
  EXPECT_EQ(*base::ReadFile(Cache() / "w1" / "dead.jpg"), "revived");
  EXPECT_TRUE(WidgetComplete("w1"));
}

// The posts are prepared one element at a time, and stored as the whole object written compact
// with sorted keys would be, whatever stands around the list.
TEST_F(NewspaperCacheTest, PostsAreStoredAsTheWholeObjectWrittenCompact) {
  const std::string text = "\xEF\xBB\xBF" R"({"z": 1, "a": [1, {"b": 2.50}], "data": [{"post": {"k": "\u00e4"}}, 3],
      "\u00e4": "x", "data0": null, "dat": {}})";
  json want = json::parse(text);
  want["data"][0]["post"]["mediaList"] = json::array();
  auto out = PrepareAndStore(base::Background(), &client_, "w2", text);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.bytes, want.dump());
  EXPECT_EQ(*LoadCachedPosts("w2"), want.dump());
  // Not JSON, or too deep: nothing stored.
  for (const std::string& bad : {std::string(R"({"data": [{"post": {}}] x)"), R"({"data": [)" + std::string(100, '[')}) {
    EXPECT_FALSE(PrepareAndStore(base::Background(), &client_, "w3", bad).status);
    EXPECT_FALSE(LoadCachedPosts("w3"));
  }
}

// Of a post only what the cache reads or rewrites is built; everything else (members out of order
// or repeated, an element or a post that is no object, a media list that is no list and the one
// left alone) is stored as the whole tree would be written, and an id that is a container names
// its picture by its compact text, as before.
TEST_F(NewspaperCacheTest, WhatThePostsKeepAsTheyCameIsStoredAsTheirTreeWouldBe) {
  const std::string text = R"({"y": {"b": [1], "a": {"d": 0, "c": 1}}, "data": [
      [{"y": 1, "x": [2, {"q": 1, "p": 0}]}],
      {"b": {"d": 1, "c": [{"f": 0, "e": 1, "f": 2}]}, "post": [{"y": 0, "x": 1}]},
      {"post": {"layout": {"b": [{"z": 1, "a": 2}], "a": 1}, "media_list": {"y": 1, "x": 2},
                "mediaList": [{"n": {"b": 1, "a": [0]}, "a": "no address"}, [1], "s"]}},
      {"post": {"media_list": [{"n": {"b": 1, "a": [0]}, "id": {"y": 1, "x": [2]}}], "mediaList": {"b": 0, "a": 1}}}],
      "a": [{"b": 1, "a": 0}]})";
  json want = json::parse(text);
  // The media list read is the list of objects that stood in the other one.
  want["data"][2]["post"]["media_list"] = json::array({want["data"][2]["post"]["mediaList"][0]});
  auto out = PrepareAndStore(base::Background(), &client_, "w2", text);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.bytes, want.dump());
  EXPECT_EQ(*LoadCachedPosts("w2"), want.dump());
  EXPECT_EQ(ReferencedImageFileNames(out.bytes), std::vector<std::string>{R"({"x":[2],"y":1}.jpg)"});
  EXPECT_TRUE(WidgetComplete("w2"));
}

TEST_F(NewspaperCacheTest, ReadyWithAllImagesAndRefetchOnDemand) {
  const json posts = {
      {"data",
       {{{"post",
          {{"mediaList",
            {{{"id", "m1"}, {"minioUrl", media_.URL("/img/1.png")}, {"mimeType", "image/png"}}}}}}}}}};
  ASSERT_TRUE(Prepare("w", posts).status);
  EXPECT_TRUE(WidgetReady("w"));
  const std::size_t hits = media_.HitCount("/img/1.png");
  ASSERT_TRUE(Prepare("w", posts).status);
  EXPECT_EQ(media_.HitCount("/img/1.png"), hits) << "an image with an unchanged name is fetched once";

  fs::remove(Cache() / "w" / "m1.png");
  EXPECT_TRUE(WidgetReady("w"));
  EXPECT_FALSE(WidgetComplete("w"));
  auto path = EnsureMediaFile(base::Background(), &client_, "w", "m1.png");
  ASSERT_TRUE(path);
  EXPECT_EQ(*base::ReadFile(*path), "png one");
  EXPECT_TRUE(WidgetComplete("w"));
  EXPECT_FALSE(EnsureMediaFile(base::Background(), &client_, "w", ".."));
  EXPECT_FALSE(EnsureMediaFile(base::Background(), &client_, "w", "unknown.png"));
}

TEST_F(NewspaperCacheTest, PostsWithoutDataAreStoredAsTheyCame) {
  const std::string raw = "{ \"error\" :  \"nothing\" }";
  auto out = PrepareAndStore(base::Background(), &client_, "w", raw);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.bytes, raw);
  EXPECT_EQ(*base::ReadFile(Cache() / "w" / "posts.json"), raw);
  EXPECT_TRUE(WidgetReady("w"));

  auto blank = PrepareAndStore(base::Background(), &client_, "  ", "{\"data\":[]}");
  ASSERT_TRUE(blank.status);
  EXPECT_EQ(blank.bytes, "{\"data\":[]}");

  auto bad = PrepareAndStore(base::Background(), &client_, "w", "not json");
  EXPECT_FALSE(bad.status);
  EXPECT_EQ(bad.bytes, "not json");
}

TEST_F(NewspaperCacheTest, HostileWidgetAndImageIdsStayInsideTheCache) {
  ASSERT_TRUE(Prepare("keep", {{"data", json::array()}}).status);
  fs::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc" / "passwd") << "x";
  const json posts = {
      {"data",
       {{{"post",
          {{"media_list", {{{"id", "../../../escape"}, {"minio_url", media_.URL("/img/1.png")}}}}}}}}}};
  for (const std::string& widget :
       std::vector<std::string>{".", "/etc", (root_ / "etc").string(), "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(widget);
    EXPECT_FALSE(Prepare(widget, posts).status);
    InvalidateWidget(widget);
    EXPECT_FALSE(WidgetReady(widget));
    EXPECT_FALSE(MediaFilePath(widget, "posts.json"));
  }
  EXPECT_TRUE(fs::exists(root_ / "etc" / "passwd"));
  EXPECT_TRUE(fs::exists(Cache() / "keep" / "posts.json")) << "an odd widget id emptied the cache";

  // An image whose id carries a path is left at its cloud address.
  auto out = Prepare("w", posts);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(json::parse(out.bytes)["data"][0]["post"]["media_list"][0]["minio_url"],
            media_.URL("/img/1.png"));
  EXPECT_TRUE(WidgetComplete("w")) << "nothing waits for an image that is never downloaded";
  for (const auto& p : Tree()) EXPECT_EQ(p.find("escape"), std::string::npos) << p;

  // Backslashes and ".." inside an id make one folder.
  ASSERT_TRUE(Prepare("..", {{"data", json::array()}}).status);
  EXPECT_TRUE(fs::exists(Cache() / "_" / "posts.json"));
  ASSERT_TRUE(Prepare("a\\b..c", {{"data", json::array()}}).status);
  EXPECT_TRUE(fs::exists(Cache() / "a_b_c" / "posts.json"));
}

TEST_F(NewspaperCacheTest, MediaFilePathTakesOnlyTheLastElement) {
  struct Case {
    const char* name;
    std::optional<fs::path> want;
  } cases[] = {
      {"../x/posts.json", fs::path("w") / "posts.json"},
      {" a.png ", fs::path("w") / "a.png"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"dir/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MediaFilePath("w", c.name);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) EXPECT_EQ(*got, Cache() / *c.want) << c.name;
  }
  EXPECT_FALSE(MediaFilePath(" ", "a.png"));
}

TEST(NewspaperNamesTest, FileNamesFromAddressesAndMimeTypes) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"/media/newspaper/w/a%20b.png", "a%20b.png"},
      {"https://cdn.example/x/y/a%20b.png?sig=1", "a b.png"},
      {"https://cdn.example/x/dir/", "dir"},
      {"relative/pic.jpg", "pic.jpg"},
      {"bare.jpg", "bare.jpg"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::FileNameFromMediaURL(c.url), c.want) << c.url;

  EXPECT_EQ(base::ExtensionFromMime(" Image/JPEG "), "jpg");
  EXPECT_EQ(base::ExtensionFromMime("image/svg+xml"), "svgxml");
  EXPECT_EQ(base::ExtensionFromMime("video/mp4"), "mp4");
  EXPECT_EQ(base::ExtensionFromMime("image"), "");
  EXPECT_EQ(base::ExtensionFromMime("a/b/c"), "");
  EXPECT_EQ(MediaURL(" w 1 ", "a b.png"), "/media/newspaper/w%201/a%20b.png");
}

TEST_F(NewspaperCacheTest, FetchEscapesTheIdsInTheCloudPath) {
  fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  cloud.SetNewspaperPosts(R"({"data":[]})");
  const auto api = playerapi::New(cloud.PlayerAPIBase(), "tok");
  auto out = FetchAndCache(base::Background(), &client_, api, "p/1", "w?x#y", 5);
  ASSERT_TRUE(out.status) << out.status.error().message();
  const auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/newspaper/p%2F1/posts/w%3Fx%23y/");
  EXPECT_EQ(reqs[0].query, "size=5");
  EXPECT_TRUE(fs::exists(Cache() / "w?x#y" / "posts.json"));

  cloud.Script("GET", "*", fakecloud::Reply{.status = 500, .body = "{}"});
  auto failed = FetchAndCache(base::Background(), &client_, api, "p", "w2", 0);
  EXPECT_FALSE(failed.status);
  EXPECT_FALSE(fs::exists(Cache() / "w2"));
}

}  // namespace
}  // namespace orvek::newspapercache
