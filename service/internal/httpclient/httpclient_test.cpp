#include "httpclient/httpclient.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/free_port.h"

namespace orvek::httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback server that remembers the last request it saw.
class Peer {
 public:
  Peer() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      last_ = req;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Retry-After", "7");
      res.set_content("hi", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Delete("/thing", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Post("/form", [this](const httplib::Request&, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      std::vector<httplib::MultipartFormData> parts;
      reader(
          [&](const httplib::MultipartFormData& file) {
            parts.push_back(file);
            return true;
          },
          [&](const char* data, size_t n) {
            parts.back().content.append(data, n);
            return true;
          });
      std::lock_guard lock(mu_);
      parts_ = parts;
      res.status = 200;
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // About 32 MB a second: a client without a cap fills its memory slowly enough to be stopped.
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, ' ');
        if (offset > 0) std::this_thread::sleep_for(2ms);
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Promises 100 bytes, sends 10, then the connection ends.
      res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("0123456789", 10);
          return true;
        }
        return false;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<httplib::MultipartFormData> Parts() {
    std::lock_guard lock(mu_);
    return parts_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;
  std::vector<httplib::MultipartFormData> parts_;
};

TEST(Client, SendsOnlyTheHeadersItIsGiven) {
  Peer peer;
  Client client;
  auto res =
      client.Do(base::Background(),
                {.method = "GET", .url = peer.URL("/hello"), .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi");
  EXPECT_EQ(res->HeaderValue("retry-after"), "7");
  auto req = peer.Last();
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer t");
  for (const char* absent : {"Accept", "Expect", "Content-Type", "User-Agent"}) {
    EXPECT_FALSE(req.has_header(absent)) << absent;
  }

  // A body without a type goes out without one; with a type, exactly that type.
  res = client.Do(base::Background(), {.method = "POST", .url = peer.URL("/echo"), .body = "abc"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "abc");
  EXPECT_FALSE(peer.Last().has_header("Content-Type"));
  res = client.Do(base::Background(), {.method = "POST",
                                       .url = peer.URL("/echo"),
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = std::string(2 << 20, 'b'),
                                       .max_body_bytes = 4 << 20});  // the echo is as long
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), std::size_t{2 << 20});
  EXPECT_EQ(peer.Last().get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(peer.Last().has_header("Expect"));

  res = client.Do(base::Background(), {.method = "DELETE", .url = peer.URL("/thing")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(peer.Last().method, "DELETE");
}

TEST(Client, MultipartPartsInOrder) {
  Peer peer;
  Client client;
  auto res = client.Do(base::Background(), {.method = "POST",
                                            .url = peer.URL("/form"),
                                            .multipart = {{.name = "manifest", .data = "{\"a\":1}"},
                                                          {.name = "payload",
                                                           .data = std::string("\x1f\x8b\0\x01", 4),
                                                           .filename = "logs__b.ndjson.gz",
                                                           .content_type = "application/octet-stream"}}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(peer.Last().get_header_value("Content-Type").starts_with("multipart/form-data; boundary="));
  auto parts = peer.Parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "manifest");
  EXPECT_EQ(parts[0].content, "{\"a\":1}");
  EXPECT_EQ(parts[0].filename, "");
  EXPECT_EQ(parts[1].name, "payload");
  EXPECT_EQ(parts[1].filename, "logs__b.ndjson.gz");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].content, std::string("\x1f\x8b\0\x01", 4));
}

TEST(Client, TransportFailuresAreErrorsWithoutTheQuery) {
  // A port that nothing listens on: bind one and close it again.
  int port = FreeLoopbackPort();
  Client client;
  auto res = client.Do(base::Background(),
                       {.url = "http://127.0.0.1:" + std::to_string(port) + "/api/s/1?k=secret"});
  ASSERT_FALSE(res);
  const std::string& msg = res.error().message();
  EXPECT_TRUE(msg.starts_with("Get \"http://127.0.0.1:" + std::to_string(port) + "/api/s/1\": ")) << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos);
  EXPECT_EQ(res.error().http_status(), 0);
}

TEST(Client, TimeOutsAndCancellation) {
  Peer peer;
  Client client({.timeout = 300ms});
  auto res = client.Do(base::Background(), {.url = peer.URL("/slow")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kDeadlineExceeded)) << res.error().message();

  // A per-request time-out overrides the client's.
  Client patient({.timeout = 60s});
  res = patient.Do(base::Background(), {.url = peer.URL("/slow"), .timeout = 200ms});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kDeadlineExceeded));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  res = patient.Do(ctx, {.url = peer.URL("/slow")});
  canceler.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kCanceled)) << res.error().message();
  EXPECT_TRUE(res.error().message().ends_with(": context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);

  // An already canceled context sends nothing.
  res = patient.Do(ctx, {.url = peer.URL("/hello")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kCanceled));
}

TEST(Client, BodyLimitsSinksAndBrokenBodies) {
  Peer peer;
  auto res = Client({.max_body_bytes = 1000}).Do(base::Background(), {.url = peer.URL("/big")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().ends_with(": reply body too large (over 1000 bytes)")) << res.error().message();
  // A request may ask for a cap of its own, either way.
  res = Client({.max_body_bytes = 1000}).Do(base::Background(), {.url = peer.URL("/big"), .max_body_bytes = 100000});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body.size(), 100000u);
  res = Client().Do(base::Background(), {.url = peer.URL("/big"), .max_body_bytes = 99999});
  EXPECT_FALSE(res);

  // A client that names no cap still has one, also for a body that never ends and for a caller
  // that would take a broken body.
  for (bool partial : {false, true}) {
    res = Client().Do(base::Background(),
                      {.url = peer.URL("/endless"), .timeout = 5s, .partial_body_ok = partial});
    ASSERT_FALSE(res) << partial;
    EXPECT_EQ(res.error().message(),
              "Get \"" + peer.URL("/endless") + "\": reply body too large (over 1048576 bytes)");
  }

  std::size_t seen = 0;
  res = Client({.max_body_bytes = 1000})
            .Do(base::Background(), {.url = peer.URL("/big"), .body_sink = [&](std::string_view chunk) {
                                       seen += chunk.size();
                                       return true;
                                     }});
  ASSERT_TRUE(res);
  EXPECT_EQ(seen, 100000u);
  EXPECT_TRUE(res->body.empty());

  res = Client().Do(base::Background(), {.url = peer.URL("/cut")});
  EXPECT_FALSE(res);
  res = Client().Do(base::Background(), {.url = peer.URL("/cut"), .partial_body_ok = true});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0123456789");
  ASSERT_TRUE(res->read_error.has_value());
}

}  // namespace
}  // namespace orvek::httpclient
