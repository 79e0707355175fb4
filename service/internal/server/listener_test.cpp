#include "server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/clock.h"

namespace orvek::server {
namespace {

using namespace std::chrono_literals;

TEST(HttpListenerTest, ServesHealthAndShutsDown) {
  HttpListener listener;
  Server api(Deps{});
  api.Handler(listener.http());
  ASSERT_TRUE(listener.Bind("127.0.0.1:0"));
  ASSERT_GT(listener.port(), 0);
  auto served = std::async(std::launch::async, [&] { return listener.Serve(); });

  httplib::Client client("127.0.0.1", listener.port());
  auto res = client.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  auto head = client.Head("/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  EXPECT_TRUE(listener.Shutdown(ctx));
  EXPECT_TRUE(served.get());
}

TEST(HttpListenerTest, TakenPortIsABindError) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  HttpListener listener;
  auto st = listener.Bind(where);
  ::close(sock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + where + ": bind: address already in use");
}

TEST(HttpListenerTest, MalformedAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "listen tcp localhost: address localhost: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"http://127.0.0.1:4700",
       "listen tcp http://127.0.0.1:4700: address http://127.0.0.1:4700: too many colons in address"},
      {"local host:4700", "listen tcp local host:4700: address local host:4700: invalid host"},
      {"127.0.0.1/8:4700", "listen tcp 127.0.0.1/8:4700: address 127.0.0.1/8:4700: invalid host"},
  };
  for (const auto& [addr, want] : cases) {
    HttpListener listener;
    auto st = listener.Bind(addr);
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().message(), want);
    // The same check, before anything is made: a wrong command line.
    auto checked = CheckListenAddress(addr);
    ASSERT_FALSE(checked) << addr;
    EXPECT_EQ("listen tcp " + std::string(addr) + ": " + checked.error().message(), want);
  }
  // Addresses that may be: the name is looked up only at the bind.
  for (const char* addr : {"127.0.0.1:4700", ":4700", "[::1]:0", "[fe80::1%eth0]:80",
                           "no-such-host.invalid:4700", "player_7.local:65535"}) {
    EXPECT_TRUE(CheckListenAddress(addr)) << addr;
  }
}

TEST(HttpListenerTest, ShutdownBeforeServeEndsServeAtOnce) {
  HttpListener listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1:0"));
  EXPECT_TRUE(listener.Shutdown(base::Background()));
  EXPECT_TRUE(listener.Serve());
}

TEST(HttpListenerTest, ShutdownWaitsForOpenRequestsUpToTheDeadline) {
  HttpListener listener;
  std::promise<void> entered;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  listener.http().Get("/slow", [&, released](const httplib::Request&, httplib::Response& res) {
    entered.set_value();
    released.wait();
    res.set_content("done", "text/plain");
  });
  ASSERT_TRUE(listener.Bind("127.0.0.1:0"));
  auto served = std::async(std::launch::async, [&] { return listener.Serve(); });
  auto reply = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", listener.port());
    return client.Get("/slow");
  });
  entered.get_future().wait();

  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto st = listener.Shutdown(short_ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");

  release->set_value();
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");  // the open request was finished, not cut
  EXPECT_TRUE(listener.Shutdown(base::Background()));
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace orvek::server
