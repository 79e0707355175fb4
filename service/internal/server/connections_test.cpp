#include "server/connections.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/server.h"
#include "support/data_root.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;

int Connect(int port, const char* ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void Send(int fd, const std::string& data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// Reads until the server closes the connection, `until` occurs `times` times, or 10 s pass.
std::string ReadUntil(int fd, const std::string& until = "", int times = 1) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!until.empty()) {
      int found = 0;
      for (auto at = out.find(until); at != std::string::npos; at = out.find(until, at + 1)) ++found;
      if (found >= times) return out;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The local API behind a listener with limits of the test's choosing.
class ListenerTest : public ::testing::Test {
 protected:
  void Start(ConnectionLimits limits = {}) {
    server_ = std::make_unique<Server>(Deps{.display_hung = [] { return false; }});
    listener_ = std::make_unique<HttpListener>(limits);
    server_->Handler(listener_->http());
    ASSERT_TRUE(listener_->Bind("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)listener_->Serve(); });
  }
  void TearDown() override {
    if (!listener_) return;
    server_->CancelRequests();
    (void)listener_->Shutdown(base::Background());
    serving_.join();
  }
  int port() const { return listener_->port(); }

  TempDataRoot data_root_{"listener"};
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpListener> listener_;
  std::thread serving_;
};

TEST_F(ListenerTest, AClientStillSendingItsHeadHoldsNoWorker) {
  // One worker, and no head deadline that would free it in time.
  Start({.head_timeout = 60s, .max_workers = 1});
  // A client that sends one header line every 200 ms and never finishes; it is in the queue first.
  const int fd = Connect(port());
  Send(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    for (int i = 0; !stop && i < 100; ++i) {
      Send(fd, "X-Slow: " + std::to_string(i) + "\r\n");
      std::this_thread::sleep_for(200ms);
    }
  });
  // The only worker is free for a client that has sent its request.
  httplib::Client c("127.0.0.1", port());
  c.set_read_timeout(15, 0);
  auto res = c.Get("/healthz");
  stop = true;
  slow.join();
  ::close(fd);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST_F(ListenerTest, AHeadThatNeverEndsIsCutOff) {
  Start({.head_timeout = 300ms, .max_head_bytes = 8u << 10});
  int fd = Connect(port());
  Send(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(ReadUntil(fd), "") << "closed without an answer";
  ::close(fd);

  fd = Connect(port());
  Send(fd, "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(9u << 10, 'x') + "\r\n\r\n");
  EXPECT_EQ(ReadUntil(fd).substr(0, 12), "HTTP/1.1 431");
  ::close(fd);
}

TEST_F(ListenerTest, ABodyThatTricklesIsCutOff) {
  Start({.body_grace = 200ms, .body_min_bytes_per_second = 1000});
  int fd = Connect(port());
  Send(fd,
       "POST /display/pult-status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100000\r\n\r\n{");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; !stop && i < 100; ++i) {
      Send(fd, " ");
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string reply = ReadUntil(fd);
  stop = true;
  trickle.join();
  ::close(fd);
  // The body never completed: the request fails as unreadable rather than holding its worker.
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
}

TEST_F(ListenerTest, KeptAliveConnectionsServeOneRequestAfterAnother) {
  Start();
  int fd = Connect(port());
  for (int i = 0; i < 3; ++i) {
    Send(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string reply = ReadUntil(fd, "ok");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << i;
    EXPECT_NE(reply.find("Keep-Alive: timeout=5, max=100"), std::string::npos) << reply;
  }
  ::close(fd);
}

TEST(HttpListenerBindTest, OnlyLoopbackUnlessAllowed) {
  for (const char* addr : {":0", "0.0.0.0:0", "[::]:0"}) {
    HttpListener listener;
    auto st = listener.Bind(addr);
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().message(),
              std::string("listen tcp ") + addr +
                  ": not a loopback address (the local API listens on loopback only unless "
                  "-allow-non-loopback is given)");
  }
  for (const char* addr : {"127.0.0.1:0", "localhost:0", "127.0.0.2:0"}) {
    HttpListener listener;
    EXPECT_TRUE(listener.Bind(addr)) << addr;
  }
  HttpListener listener;
  EXPECT_TRUE(listener.Bind("0.0.0.0:0", true));
}

// A name that does not resolve is reported as such, never as a bind error. A label over 63
// characters fails inside the resolver, so no query leaves the machine.
TEST(HttpListenerBindTest, ANameThatDoesNotResolveSaysSo) {
  const std::string host = std::string(70, 'x') + ".invalid";
  for (bool allow : {false, true}) {
    HttpListener listener;
    auto st = listener.Bind(host + ":4700", allow);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("listen tcp " + host + ":4700: lookup " + host +
                                                 ": the name could not be resolved ("))
        << st.error().message();
    EXPECT_EQ(st.error().message().find("bind"), std::string::npos) << st.error().message();
  }
}

// This machine's first IPv4 address that is not loopback; empty when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(HttpListenerBindTest, TheHostRuleHoldsOnEveryAddressServed) {
  const std::string ip = NonLoopbackAddress();
  if (ip.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  TempDataRoot data_root("host-rule");
  Server server(Deps{.display_hung = [] { return false; }});
  HttpListener listener;
  server.Handler(listener.http());
  ASSERT_TRUE(listener.Bind("0.0.0.0:0", true));
  std::thread serving([&] { (void)listener.Serve(); });

  httplib::Client c(ip, listener.port());
  auto res = c.Post("/display/heartbeat", {{"Host", "evil.example"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid host\"}\n");
  // The address itself, as a browser on the network would name it, is this machine.
  res = c.Post("/display/heartbeat", {{"Host", ip + ":" + std::to_string(listener.port())}}, "{}",
               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);

  server.CancelRequests();
  (void)listener.Shutdown(base::Background());
  serving.join();
}

}  // namespace
}  // namespace orvek::server
