#include "service_client.h"

#include <gtest/gtest.h>

#include "fake_service.h"
#include "http_client.h"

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

}  // namespace
}  // namespace orvek::display
