#include "streamproxy/streamproxy.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/temp_dir.h"
#include "tlscert/tlscert.h"

namespace orvek::streamproxy {
namespace {

namespace fs = std::filesystem;

TEST(ValidateURL, RefusesEverythingButHttpsWithAHost) {
  const std::pair<const char*, const char*> refused[] = {
      {"", "empty url"},
      {"   ", "empty url"},
      {"http://cdn.test/a.m3u8", "only https streams are allowed"},
      {"ftp://cdn.test/a", "only https streams are allowed"},
      {"cdn.test/a.m3u8", "only https streams are allowed"},
      {"https://", "invalid url host"},
      {"https:///a.m3u8", "invalid url host"},
      {"https://user@:443/a", "invalid url host"},
      {"https:cdn.test", "invalid url host"},
  };
  for (const auto& [text, want] : refused) {
    auto got = ValidateURL(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
  auto ok = ValidateURL("  HTTPS://cdn.test:8443/live/a.m3u8?token=x  ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->host, "cdn.test");
  EXPECT_EQ(ok->text, "https://cdn.test:8443/live/a.m3u8?token=x");
}

TEST(Playlist, RecognisedByTypeOrByTheVeryEndOfTheAddress) {
  EXPECT_TRUE(IsM3U8("Application/X-MpegURL", "https://x/a"));
  EXPECT_TRUE(IsM3U8(" audio/m3u8 ", "https://x/a"));
  EXPECT_TRUE(IsM3U8("text/plain", "https://x/live/INDEX.M3U8 "));
  EXPECT_FALSE(IsM3U8("text/plain", "https://x/live/index.m3u8?token=1"));
  EXPECT_EQ(GuessContentType("https://x/a.M3U8"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(GuessContentType("https://x/a.ts"), "video/mp2t");
  EXPECT_EQ(GuessContentType("https://x/a.mp4"), "video/mp4");
  EXPECT_EQ(GuessContentType("https://x/a.ts?x=1"), "application/octet-stream");
}

TEST(Playlist, ProxyAddressEscapesTheTargetAsAQueryValue) {
  EXPECT_EQ(ProxyURL(" http://127.0.0.1:4700// ", "https://cdn.test/a b.ts?x=1&y=2"),
            "http://127.0.0.1:4700/stream/fetch?url=https%3A%2F%2Fcdn.test%2Fa+b.ts%3Fx%3D1%26y%3D2");
}

TEST(Playlist, RewritesSegmentsKeysAndSubPlaylistsThroughTheProxy) {
  const std::string base = "http://127.0.0.1:4700";
  const std::string body =
      "#EXTM3U\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1.bin\",IV=0x01,KEYFORMAT=\"identity\"\r\n"
      "\r\n"
      "#EXTINF:4.0,\r\n"
      "  seg1.ts  \r\n"
      "#EXTINF:4.0,\n"
      "../other/seg2.ts\n"
      "http://plain.test/seg3.ts\n"
      "https://cdn2.test/seg4.ts\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"http://plain.test/a.m3u8\"\n"
      "#EXT-X-ENDLIST";
  const std::string got = RewriteHLSPlaylist(" https://cdn.test/live/low/index.m3u8 ", body, base);
  const std::string p = base + "/stream/fetch?url=";
  const std::string want =
      "#EXTM3U\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
      p +
      "https%3A%2F%2Fcdn.test%2Flive%2Flow%2Fkeys%2Fk1.bin\",IV=0x01,"
      "KEYFORMAT=\"identity\"\r\n"
      "\r\n"
      "#EXTINF:4.0,\r\n" +
      p +
      "https%3A%2F%2Fcdn.test%2Flive%2Flow%2Fseg1.ts\n"
      "#EXTINF:4.0,\n" +
      p +
      "https%3A%2F%2Fcdn.test%2Flive%2Fother%2Fseg2.ts\n"
      "http://plain.test/seg3.ts\n" +
      p +
      "https%3A%2F%2Fcdn2.test%2Fseg4.ts\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"http://plain.test/a.m3u8\"\n"
      "#EXT-X-ENDLIST";
  EXPECT_EQ(got, want);
}

TEST(Playlist, UnparsablePlaylistAddressLeavesTheBodyAlone) {
  EXPECT_EQ(RewriteHLSPlaylist("no-scheme/index.m3u8", "seg1.ts\n", "http://h"), "seg1.ts\n");
  EXPECT_EQ(RewriteHLSPlaylist("", "seg1.ts\n", "http://h"), "seg1.ts\n");
}

TEST(HeaderDump, TheFinalReplyCounts) {
  auto dump = internal::ParseHeaderDump(
      "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nLocation: /x\r\n\r\n"
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/2 404 \r\ncontent-length: 3\r\n\r\n");
  EXPECT_EQ(dump.status, 404);
  EXPECT_EQ(dump.content_type, "");
  dump = internal::ParseHeaderDump("HTTP/1.1 200 OK\nCONTENT-TYPE:  video/mp2t \n\n");
  EXPECT_EQ(dump.status, 200);
  EXPECT_EQ(dump.content_type, "video/mp2t");
}

// An HTTPS upstream on loopback with its own certificate, plus a plain-http twin for redirects.
class Upstream : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = testing::MakeSelfSigned(dir_.path());
    https_ = std::make_unique<httplib::SSLServer>(tls_.cert.c_str(), tls_.key.c_str());
    https_->Get("/live/index.m3u8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("#EXTM3U\nseg1.ts\n", "application/vnd.apple.mpegurl");
    });
    https_->Get("/live/seg1.ts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "video/mp2t");
    });
    https_->Get("/untyped.ts",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", ""); });
    https_->Get("/missing.m3u8", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    https_->Get("/big.ts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxBodyBytes + 1, 'b'), "video/mp2t");
    });
    https_->Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1:" + std::to_string(https_port_) + "/live/seg1.ts");
    });
    https_->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(http_port_) + "/plain.ts");
    });
    http_.Get("/plain.ts", [this](const httplib::Request&, httplib::Response& res) {
      ++plain_hits_;
      res.set_content("plain", "video/mp2t");
    });
    https_port_ = https_->bind_to_any_port("127.0.0.1");
    http_port_ = http_.bind_to_any_port("127.0.0.1");
    https_thread_ = std::thread([this] { https_->listen_after_bind(); });
    http_thread_ = std::thread([this] { http_.listen_after_bind(); });
    internal::SetOptions({.ca_file = tls_.cert});
  }
  void TearDown() override {
    internal::SetOptions({});
    https_->stop();
    http_.stop();
    https_thread_.join();
    http_thread_.join();
  }
  std::string At(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
  }

  TempDir dir_{"streamproxy"};
  testing::TlsFiles tls_;
  std::unique_ptr<httplib::SSLServer> https_;
  httplib::Server http_;
  int https_port_ = 0, http_port_ = 0;
  std::thread https_thread_, http_thread_;
  std::atomic<int> plain_hits_{0};
};

// Both fetch paths must agree on every outcome.
const bool kPaths[] = {false, true};

TEST_F(Upstream, FetchesOverHttpsOnBothPaths) {
  for (bool curl_only : kPaths) {
    internal::SetOptions({.ca_file = tls_.cert, .skip_builtin = curl_only});
    auto got = Fetch(base::Background(), At("/live/index.m3u8"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "#EXTM3U\nseg1.ts\n");
    EXPECT_EQ(got->content_type, "application/vnd.apple.mpegurl");

    got = Fetch(base::Background(), At("/to-https"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body.size(), 1000u);
    EXPECT_EQ(got->content_type, "video/mp2t") << "the redirect's own type must not count";

    got = Fetch(base::Background(), At("/untyped.ts"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->content_type, "video/mp2t");
  }
}

TEST_F(Upstream, FailuresAreReportedNeverPassedOnAsContent) {
  for (bool curl_only : kPaths) {
    internal::SetOptions({.ca_file = tls_.cert, .skip_builtin = curl_only});
    auto got = Fetch(base::Background(), At("/missing.m3u8"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "upstream HTTP 404") << curl_only;

    got = Fetch(base::Background(), At("/big.ts"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "upstream body too large") << curl_only;

    got = Fetch(base::Background(), At("/to-http"));
    ASSERT_FALSE(got) << curl_only;
    EXPECT_EQ(got.error().message().rfind("curl: ", 0), 0u) << got.error().message();
  }
  EXPECT_EQ(plain_hits_.load(), 0) << "a redirect to plain http must not be followed";
}

TEST_F(Upstream, WithoutCurlTheFallbackSaysSo) {
  internal::SetOptions({.ca_file = tls_.cert, .curl_program = "orvek-no-such-curl"});
  auto got = Fetch(base::Background(), At("/missing.m3u8"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "curl not found: exec: \"orvek-no-such-curl\": executable file not found in $PATH");
  // The built-in path alone is enough when it succeeds.
  EXPECT_TRUE(Fetch(base::Background(), At("/live/index.m3u8")));
}

TEST_F(Upstream, NoTemporaryFilesAreLeftBehind) {
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  internal::SetOptions({.ca_file = tls_.cert, .skip_builtin = true});
  EXPECT_TRUE(Fetch(base::Background(), At("/live/seg1.ts")));
  EXPECT_FALSE(Fetch(base::Background(), At("/missing.m3u8")));
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace orvek::streamproxy
