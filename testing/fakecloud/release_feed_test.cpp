#include "fakecloud/release_feed.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "httpclient/httpclient.h"

namespace orvek::fakecloud {
namespace {

using namespace std::chrono_literals;

// GET of `path` on virtual host `host` (sent as the Host header to 127.0.0.1).
httpclient::Response Get(const ReleaseFeed& feed, std::string host, std::string path,
                         std::vector<httpclient::Header> headers = {}) {
  httpclient::Client client({.timeout = 10s});
  httpclient::Request req{.url = feed.URL("127.0.0.1", path), .headers = std::move(headers)};
  req.headers.push_back({"Host", host});
  auto res = client.Do(base::Background(), req);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  return res ? *res : httpclient::Response{};
}

TEST(ReleaseFeedTest, VirtualHostsAuthenticationAndJournal) {
  ReleaseFeed feed;
  ASSERT_TRUE(feed.Start());
  feed.Publish("releases.example.test", "linux", "1.2.3", "pkg.zip", "zip bytes");
  feed.AddFile("*", "/player/canary/latest.yml", "version: 9\n");
  feed.RequireBasicAuth("releases-dev.example.test", "u", "p");
  feed.AddFile("releases-dev.example.test", "/player/linux/latest.yml", "version: 2\n");

  auto latest = Get(feed, "releases.example.test", "/player/linux/latest.yml");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body,
            ReleaseFeed::LatestYml("1.2.3", "pkg.zip", ReleaseFeed::Sha512Base64("zip bytes"), 9));
  EXPECT_EQ(Get(feed, "releases.example.test", "/player/linux/pkg.zip").body, "zip bytes");
  EXPECT_EQ(Get(feed, "releases-stage.example.test", "/player/linux/pkg.zip").status, 404);
  EXPECT_EQ(Get(feed, "anything.test", "/player/canary/latest.yml").body, "version: 9\n");
  EXPECT_EQ(Get(feed, "releases-dev.example.test:443", "/player/linux/latest.yml").status, 401);
  EXPECT_EQ(
      Get(feed, "releases-dev.example.test", "/player/linux/latest.yml", {{"Authorization", "Basic dTpw"}})
          .body,
      "version: 2\n");

  const auto journal = feed.Requests();
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[4].host, "releases-dev.example.test") << "the port is not part of the host";
  EXPECT_EQ(journal[4].status, 401);
  EXPECT_EQ(journal[5].authorization, "Basic dTpw");
}

TEST(ReleaseFeedTest, MisbehavingPackages) {
  ReleaseFeed feed;
  ASSERT_TRUE(feed.Start());
  std::string content(100000, 'a');
  feed.AddFile("h", "/p", content);

  feed.SetBehaviour("h", "/p", {.short_by = 1});
  EXPECT_EQ(Get(feed, "h", "/p").body, content.substr(1));
  feed.SetBehaviour("h", "/p", {.corrupt = true});
  auto corrupt = Get(feed, "h", "/p").body;
  ASSERT_EQ(corrupt.size(), content.size());
  EXPECT_NE(corrupt, content);
  feed.SetBehaviour("h", "/p", {.redirect_to = "https://elsewhere.test/p"});
  auto moved = Get(feed, "h", "/p");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.HeaderValue("Location"), "https://elsewhere.test/p");
  feed.SetBehaviour("h", "/p", {.status = 503});
  EXPECT_EQ(Get(feed, "h", "/p").status, 503);
}

TEST(ReleaseFeedTest, LargePackagesStreamFromDisk) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "orvek-release-feed-test.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 3000; ++i) out << "0123456789";
  }
  ReleaseFeed feed;
  ASSERT_TRUE(feed.Start());
  feed.AddDiskFile("h", "/big.zip", file);
  auto res = Get(feed, "h", "/big.zip", {{"Range", "bytes=29990-"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, "0123456789");
  EXPECT_EQ(ReleaseFeed::Sha512Base64OfFile(file),
            ReleaseFeed::Sha512Base64(std::string(Get(feed, "h", "/big.zip").body)));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace orvek::fakecloud
