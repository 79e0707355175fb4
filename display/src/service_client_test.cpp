#include "service_client.h"

#include <future>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "http_client.h"
#include "support/black_hole.h"

namespace orvek::display {
namespace {

using testing::HttpFakeService;

TEST(HttpServiceClient, LayoutOnlyFromAUsable2xxAnswer) {
  HttpFakeService svc;
  ASSERT_TRUE(svc.ok());
  HttpServiceClient client(svc.base());
  struct Case {
    int status;
    const char* body;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{
           {200,
            "{\n  \"mode\": \"fixed\",\n  \"width\": 1280,\n  \"height\": 720,\n  \"localMode\": true\n}\n",
            true},
           {404, "404 page not found", false},
           {500, R"({"mode":"fixed"})", false},
           {200, R"({"mode":"fixed","width":1280.0})", false},
           {200, "not json", false},
       }) {
    svc.answer("GET", "/config/window-layout", {c.status, c.body});
    EXPECT_EQ(client.fetch_window_layout().has_value(), c.usable) << c.status << " " << c.body;
  }
  // An answer longer than the shell takes is no answer, however well it reads.
  const std::string padded =
      R"({"mode":"fixed","width":1280,"height":720,"localMode":true})" + std::string(kMaxAnswerBytes, ' ');
  svc.answer("GET", "/config/window-layout", {200, padded});
  EXPECT_FALSE(client.fetch_window_layout().has_value());
  auto raw = http_send({.method = "GET", .url = svc.base() + "/config/window-layout"});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "answer too large (over 1048576 bytes)");
  raw = http_send({.method = "GET", .url = svc.base() + "/config/window-layout", .read_body = false});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->status, 200);

  std::string gone_base;
  {
    HttpFakeService gone;
    gone_base = gone.base();
  }
  EXPECT_FALSE(HttpServiceClient(gone_base).fetch_window_layout());
}

TEST(HttpServiceClient, PostsPositionAndRestart) {
  HttpFakeService svc;
  ASSERT_TRUE(svc.ok());
  HttpServiceClient client(svc.base());
  svc.answer("POST", "/display/window-position", {400, R"({"error":"fixed window size not configured"})"});
  svc.answer("POST", "/display/restart", {202, ""});
  auto pos = client.post_window_position({-300, 200});
  EXPECT_TRUE(pos.answered);
  EXPECT_EQ(pos.status, 400);
  auto restart = client.post_display_restart();
  EXPECT_EQ(restart.status, 202);
  auto posts = svc.requests("POST", "/display/window-position");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"x":-300,"y":200})");
  EXPECT_EQ(posts[0].content_type, "application/json");
  auto restarts = svc.requests("POST", "/display/restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].size, 0u);
  EXPECT_EQ(restarts[0].content_type, "");

  std::string gone_base;
  {
    HttpFakeService gone;
    gone_base = gone.base();
  }
  EXPECT_FALSE(HttpServiceClient(gone_base).post_display_restart().answered);
}

// A service that took the request and never answers: each call gives up, as for a service that is
// down, instead of holding its caller for good (the set-up step keeps the window hidden meanwhile).
TEST(HttpServiceClient, ASilentServiceIsNoAnswer) {
  auto hole = std::make_unique<BlackHole>();
  HttpServiceClient client(hole->URL());
  auto layout = std::async(std::launch::async, [&] { return client.fetch_window_layout().has_value(); });
  auto position = std::async(std::launch::async, [&] {
    return client.post_window_position({1, 2}).answered;
  });
  auto restart = std::async(std::launch::async, [&] { return client.post_display_restart().answered; });
  // The wait only bounds a hang; closing the socket then ends calls that would wait for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool ended = true;
  for (auto* f : {&layout, &position, &restart})
    ended = f->wait_until(deadline) == std::future_status::ready && ended;
  hole.reset();
  ASSERT_TRUE(ended) << "a call waits for an answer that never comes";
  EXPECT_FALSE(layout.get());
  EXPECT_FALSE(position.get());
  EXPECT_FALSE(restart.get());
}

}  // namespace
}  // namespace orvek::display
