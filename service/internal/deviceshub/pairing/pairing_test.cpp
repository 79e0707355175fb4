#include "deviceshub/pairing/pairing.h"

#include <gtest/gtest.h>

#include "fakecloud/fakecloud.h"

namespace orvek::deviceshub::pairing {
namespace {

class PairingClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.Start()); }
  Client Hub() const {
    return Client{HTTP{.hub = New("dev", "example.test"), .override_base_url = cloud_.BaseURL()}};
  }
  fakecloud::FakeCloud cloud_;
};

TEST_F(PairingClientTest, CreateSession) {
  auto s = Hub().CreateSession(base::Background(), "dev-token");
  ASSERT_TRUE(s) << s.error().message();
  auto sessions = cloud_.PairingSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(s->id, sessions[0].id);
  EXPECT_EQ(s->secret, sessions[0].secret);
  EXPECT_EQ(sessions[0].device_token, "dev-token");
  auto req = cloud_.RequestsTo("POST", "/api/pairing/sessions").at(0);
  EXPECT_EQ(req.body, R"({"device_token":"dev-token"})");
  EXPECT_FALSE(req.HasHeader("Authorization"));

  struct Case {
    const char* name;
    fakecloud::Reply reply;
    std::string error;
  } cases[] = {
      {"200 instead of 201",
       {.status = 200, .body = R"({"session_id":"s","pairing_secret":"k"})"},
       "pairing create HTTP 200"},
      {"no secret",
       {.status = 201, .body = R"({"session_id":"s"})"},
       "pairing create: missing session fields"},
      {"empty reply", {.status = 201}, "pairing create: missing session fields"},
      {"hub error", {.status = 500, .body = " db down \n"}, "devices hub HTTP 500: db down"},
      {"device token echoed",
       {.status = 400, .body = "bad token dev-token"},
       "devices hub HTTP 400: bad token [redacted]"},
      {"wrong type",
       {.status = 201, .body = R"({"session_id":7,"pairing_secret":"k"})"},
       "decode reply: session_id: want a string, got number"},
  };
  for (const auto& c : cases) {
    cloud_.Script("POST", "/api/pairing/sessions", c.reply);
    auto got = Hub().CreateSession(base::Background(), "dev-token");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST_F(PairingClientTest, PollSession) {
  auto s = Hub().CreateSession(base::Background(), "dev-token");
  ASSERT_TRUE(s);
  auto poll = Hub().PollSession(base::Background(), s->id, s->secret);
  ASSERT_TRUE(poll) << poll.error().message();
  EXPECT_EQ(poll->status, "pending");
  EXPECT_FALSE(poll->completed);

  // The fake answers 404 for a wrong secret, as for an expired session.
  EXPECT_EQ(Hub().PollSession(base::Background(), s->id, "wrong").value().status, "expired");

  ASSERT_TRUE(
      cloud_.CompletePairing(s->id, R"({"project_domain":" d.test ","player_id":"p1","player_token":null})"));
  poll = Hub().PollSession(base::Background(), s->id, s->secret);
  ASSERT_TRUE(poll) << poll.error().message();
  EXPECT_EQ(poll->status, "completed");
  ASSERT_TRUE(poll->completed);
  EXPECT_EQ(*poll->completed, (Completed{.project_domain = " d.test ", .player_id = "p1"})) << "as sent";

  struct Case {
    const char* name;
    fakecloud::Reply reply;
    std::string status;
    bool payload;
    std::string error;
  } cases[] = {
      {"expired", {.status = 404, .body = "{}"}, "expired", false, ""},
      {"no status", {.status = 200, .body = "{}"}, "pending", false, ""},
      {"null reply", {.status = 200, .body = "null"}, "pending", false, ""},
      {"completed, nothing else",
       {.status = 200, .body = R"({"status":"completed"})"},
       "completed",
       true,
       ""},
      {"unknown status", {.status = 200, .body = R"({"status":" Cancelled "})"}, "Cancelled", false, ""},
      {"hub error echoing the secret",
       {.status = 502, .body = "bad k=SECRET"},
       "",
       false,
       "pairing poll HTTP 502: bad k=[redacted]"},
      {"not JSON", {.status = 200, .body = "<html>"}, "", false, ""},
      {"wrong type",
       {.status = 200, .body = R"({"status":"completed","player_id":42})"},
       "",
       false,
       "decode reply: player_id: want a string, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearJournal();
    cloud_.Script("GET", "/api/pairing/sessions/a%2Fb", c.reply);
    auto got = Hub().PollSession(base::Background(), "a/b", "SECRET");
    EXPECT_EQ(cloud_.Requests().at(0).query, "k=SECRET");
    if (c.status.empty()) {
      ASSERT_FALSE(got);
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error);
      }
      EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->completed.has_value(), c.payload);
  }

  // Ids and secrets stay one path segment and one query value.
  cloud_.ClearJournal();
  (void)Hub().PollSession(base::Background(), "../x?y", "a&b c");
  auto req = cloud_.Requests().at(0);
  EXPECT_EQ(req.path, "/api/pairing/sessions/..%2Fx%3Fy");
  EXPECT_EQ(req.query, "k=a%26b+c");
}

}  // namespace
}  // namespace orvek::deviceshub::pairing
