#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "server/server_fixture.h"
#include "streamproxy/streamproxy.h"
#include "tlscert/tlscert.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The API in front of an HTTPS stream origin with a certificate of its own.
class StreamRouteTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tls_ = testing::MakeSelfSigned(root_);
    origin_ = std::make_unique<httplib::SSLServer>(tls_.cert.c_str(), tls_.key.c_str());
    origin_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    origin_->Get("/live/index.m3u8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXTINF:4,\nseg "
          "1.ts\nhttp://plain.test/s2.ts\n",
          "application/x-mpegURL");
    });
    origin_->Get("/live/seg 1.ts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("TSDATA", "video/mp2t");
    });
    origin_->Get("/missing.ts", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    origin_->Get("/slow.ts", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      res.set_content("late", "video/mp2t");
    });
    // Sends a byte now and then until its reader goes away.
    origin_->Get("/dribble.ts", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("video/mp2t", [this](std::size_t, httplib::DataSink& sink) {
        if (!sink.write("x", 1)) {
          std::lock_guard lock(mu_);
          dribble_left_ = true;
          cv_.notify_all();
          return false;
        }
        std::unique_lock lock(mu_);
        dribble_sent_ = true;
        cv_.notify_all();
        return !cv_.wait_for(lock, 20ms, [&] { return released_; });
      });
    });
    origin_port_ = origin_->bind_to_any_port("127.0.0.1");
    origin_thread_ = std::thread([this] { origin_->listen_after_bind(); });
    streamproxy::internal::SetOptions({.ca_file = tls_.cert});
    Start();
  }
  void TearDown() override {
    Release();
    Stop();
    origin_->stop();
    origin_thread_.join();
    streamproxy::internal::SetOptions({});
    ApiTest::TearDown();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string Origin(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(origin_port_) + std::string(path);
  }
  std::string FetchPath(std::string_view target) const {
    return "/stream/fetch?url=" + httplib::detail::encode_query_param(std::string(target));
  }

  testing::TlsFiles tls_;
  std::unique_ptr<httplib::SSLServer> origin_;
  int origin_port_ = 0;
  std::thread origin_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
  bool dribble_sent_ = false;
  bool dribble_left_ = false;
};

// Sends a GET for `target` on a connection of its own and leaves it open; the socket is returned.
int SendAndHold(int port, const std::string& target) {
  // Not inherited by a curl stand-in, which runs in this process's family.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

TEST_F(StreamRouteTest, PlaylistsComeBackRewrittenThroughTheProxy) {
  auto c = Client();
  auto res = c->Get(FetchPath(Origin("/live/index.m3u8")));
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  const std::string base = "http://127.0.0.1:" + std::to_string(port()) + "/stream/fetch?url=";
  const std::string live = "https%3A%2F%2F127.0.0.1%3A" + std::to_string(origin_port_) + "%2Flive%2F";
  EXPECT_EQ(res->body, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + base + live + "key.bin\"\n#EXTINF:4,\n" +
                           base + live + "seg%25201.ts\nhttp://plain.test/s2.ts\n");

  // A rewritten segment address fetches the segment.
  const std::string segment = res->body.substr(res->body.find("/stream/fetch?url=" + live + "seg"));
  res = c->Get(segment.substr(0, segment.find('\n')));
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "TSDATA");
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp2t");

  // Behind a TLS front end, on the address the display used.
  res = c->Get(FetchPath(Origin("/live/index.m3u8")),
               {{"X-Forwarded-Proto", " https , http"}, {"Host", "localhost:9443"}});
  ASSERT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("URI=\"https://localhost:9443/stream/fetch?url="), std::string::npos) << res->body;
}

TEST_F(StreamRouteTest, FailuresAreBadGatewayWithTheReason) {
  auto c = Client();
  const std::pair<std::string, std::string> cases[] = {
      {"/stream/fetch", "empty url"},
      {FetchPath("http://127.0.0.1/live/index.m3u8"), "only https streams are allowed"},
      {FetchPath("https:///x.m3u8"), "invalid url host"},
      {FetchPath(Origin("/missing.ts")), "upstream HTTP 404"},
  };
  for (const auto& [path, error] : cases) {
    auto res = c->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502) << path;
    EXPECT_EQ(res->body, "{\"error\":\"" + error + "\"}\n") << path;
  }
  auto res = c->Head(FetchPath(Origin("/live/index.m3u8")));
  EXPECT_EQ(res->status, 405);
}

TEST_F(StreamRouteTest, SlowRequestsNeverHoldUpAHeartbeat) {
  constexpr int kSlow = 20;
  std::vector<std::future<httplib::Result>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(
        std::async(std::launch::async, [this] { return Client()->Get(FetchPath(Origin("/slow.ts"))); }));
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return waiting_ == kSlow; }));
  }
  // The held fetches are let go only after the heartbeats, so a heartbeat that waited behind them
  // would not be answered before its client gives up.
  auto c = Client();
  c->set_read_timeout(10, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = c->Post("/display/heartbeat", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(c->Get("/state")->status, 200);
  }
  Release();
  for (auto& f : slow) {
    auto res = f.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "late");
  }
}

TEST_F(StreamRouteTest, AnAbandonedFetchIsCalledOff) {
  // A curl stand-in that says which process it is and then waits far longer than the test.
  const fs::path pid_file = root_ / "curl.pid";
  const fs::path fake = root_ / "fake-curl";
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '" << pid_file.string() << ".tmp' '"
        << pid_file.string() << "'\nexec sleep 60\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  streamproxy::internal::SetOptions(
      {.ca_file = tls_.cert, .curl_program = fake.string(), .skip_builtin = true});

  const int fd = SendAndHold(port(), FetchPath(Origin("/slow.ts")));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pid_file)) << "the fetch never started";
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);

  // The client gives up; the fetch it asked for ends with it.
  ::close(fd);
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(child, 0), 0) << "the fetch of an abandoned request still runs";
}

TEST_F(StreamRouteTest, AnAbandonedBuiltInFetchLetsGoOfTheOrigin) {
  const int fd = SendAndHold(port(), FetchPath(Origin("/dribble.ts")));
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return dribble_sent_; })) << "the fetch never started";
  // The client gives up; the fetch lets go of the origin with it, long before its own time-out.
  ::close(fd);
  EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return dribble_left_; }))
      << "the built-in fetch of an abandoned request still reads from the origin";
}

}  // namespace
}  // namespace orvek::server
